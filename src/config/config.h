// The configuration tree: plain records mirroring the YAML keys. A key the file leaves out keeps
// its type's zero value; nothing has a default in code. Read-only after loading.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.h"

namespace veltrane::config {

using Duration = std::chrono::nanoseconds;

// dlp.tls_enabled, dlp.tls_verify
struct TLS {
  bool enabled = false;
  bool verify = false;

  bool operator==(const TLS&) const = default;
};

// Keys inlined directly under dlp.
struct ICAP {
  Duration default_timeout{};
  std::string host;
  int64_t port = 0;
  std::string full_path;
  std::string fast_path;
  std::string template_text;  // key "template"
  std::string secure_data;
  bool secure_test_enabled = false;
  std::string insecure_data;
  bool insecure_test_enabled = false;

  bool operator==(const ICAP&) const = default;
};

struct ICAPConfig {
  bool config_template_enabled = false;
  bool cloud_templates_enabled = false;
  Duration cloud_templates_cache_ttl{};
  int64_t cloud_templates_cache_max_entries = 0;  // organizations cached at most; 0: the default
  ICAP icap;
  TLS tls;

  bool operator==(const ICAPConfig&) const = default;
};

struct MTLSConfig {
  bool enabled = false;
  std::string ca;
  std::string cert;
  std::string key;

  bool operator==(const MTLSConfig&) const = default;
};

struct ServerGRPCConfig {
  std::string address;
  Duration start_timeout{};
  // An InspectFile upload that sends nothing for this long ends (0: kDefaultUploadIdleTimeout).
  Duration upload_idle_timeout{};
  // An upload sending fewer bytes a second than this over a period (of time spent waiting for
  // it) ends (0: kDefaultUploadMinRate, kDefaultUploadRatePeriod).
  int64_t upload_min_rate = 0;
  Duration upload_rate_period{};
  // How long a stop may take to finish the work taken (0: kDefaultDrainTimeout).
  Duration drain_timeout{};
  // Inspections running at once; a call past it gets RESOURCE_EXHAUSTED (0: kDefaultMaxInFlight).
  int64_t max_in_flight = 0;
  // Upload bytes held at once; past it new uploads are refused and running ones wait before
  // their next read (0: kDefaultMaxInFlightBytes).
  int64_t max_in_flight_bytes = 0;
  // The connection policy; zero keeps gRPC's default. A connection older than max_connection_age
  // (gRPC adds +-10% jitter) is told to go away and given max_connection_age_grace to finish
  // its calls; one idle for max_connection_idle is closed; clients may ping no more often than
  // keepalive_min_ping_interval, and without calls only with keepalive_permit_without_calls.
  Duration max_connection_age{};
  Duration max_connection_age_grace{};
  Duration max_connection_idle{};
  Duration keepalive_min_ping_interval{};
  bool keepalive_permit_without_calls = false;
  int64_t max_concurrent_streams = 0;  // per connection
  bool health = false;                 // grpc.health.v1.Health
  bool reflection = false;             // server reflection
  MTLSConfig mtls;                     // key "tls"

  bool operator==(const ServerGRPCConfig&) const = default;
};

struct KeyStore {
  bool enabled = false;
  std::string location;
  std::string password;
  std::string password_file;  // when set, its content (less one trailing line feed) is `password`

  bool operator==(const KeyStore&) const = default;
};

struct AuthTLSConfig {
  std::string cert_ca;
  bool insecure_skip_verify = false;  // key "skip_verify"
  KeyStore key_store;
  // A client certificate (and its chain) and key as PEM files, used when the key store is off;
  // the key may be encrypted with the key store's password.
  std::string cert_file;
  std::string key_file;

  bool operator==(const AuthTLSConfig&) const = default;
};

struct SASLConfig {
  std::string mechanism;
  std::string user_name;
  std::string password;
  std::string password_file;  // when set, its content (less one trailing line feed) is `password`

  bool operator==(const SASLConfig&) const = default;
};

struct AuthConfig {
  bool enabled = false;
  AuthTLSConfig tls;
  SASLConfig sasl;

  bool operator==(const AuthConfig&) const = default;
};

struct WriterConfig {
  std::vector<std::string> hosts;
  std::string topic;
  int64_t required_acks = 0;  // none 0, one 1, all -1
  int64_t batch_size = 0;
  Duration batch_timeout{};

  bool operator==(const WriterConfig&) const = default;
};

struct KafkaWriter {
  bool logging_enabled = false;
  WriterConfig writer_config;
  AuthConfig auth_config;

  bool operator==(const KafkaWriter&) const = default;
};

struct ReaderConfig {
  std::vector<std::string> hosts;
  std::string topic;
  std::string group;
  Duration dial_timeout{};
  Duration max_wait{};
  Duration commit_interval{};
  Duration commit_timeout{};
  Duration handle_timeout{};
  std::string reader_type;

  bool operator==(const ReaderConfig&) const = default;
};

struct KafkaReader {
  ReaderConfig reader_config;
  bool logging_enabled = false;
  // Records (and their bytes) being inspected or waiting for their result's delivery at once;
  // 0: the defaults of the flow.
  int64_t max_in_flight = 0;
  int64_t max_in_flight_bytes = 0;
  // How long the group waits for a silent member before its partitions go to the others; 0: 30s.
  Duration session_timeout{};
  // A fixed member id for a group reader (static membership): a member that comes back under it
  // within the session timeout gets its partitions again without a rebalance. Empty: off.
  std::string group_instance_id;
  AuthConfig auth_config;

  bool operator==(const KafkaReader&) const = default;
};

struct Kafka {
  bool enabled = false;
  KafkaWriter writer;
  KafkaReader reader;

  bool operator==(const Kafka&) const = default;
};

struct Logger {
  int64_t level = 0;  // key "log_level"
  std::string udp_address;
  bool write_to_file = false;
  std::string logs_file_path;

  bool operator==(const Logger&) const = default;
};

struct SSLConfig {
  bool enabled = false;
  std::string ca_key_path;
  std::string private_key_path;
  std::string public_key_path;
  bool skip_tls_verify = false;

  bool operator==(const SSLConfig&) const = default;
};

struct GRPCService {
  std::string host;
  Duration request_timeout{};
  SSLConfig ssl;

  bool operator==(const GRPCService&) const = default;
};

struct GRPCServices {
  GRPCService capi;

  bool operator==(const GRPCServices&) const = default;
};

struct MetricsConfig {
  std::string address;  // a port, like grpc_server.address; empty: no metrics

  bool operator==(const MetricsConfig&) const = default;
};

// The connections to each DLP endpoint (the local one and every organization's).
inline constexpr int64_t kPreviewOff = -1;
inline constexpr int64_t kPreviewAuto = -2;
inline constexpr std::string_view kPreviewOffText = "off";
inline constexpr std::string_view kPreviewAutoText = "auto";
// Most bytes a fixed preview may hold: it is written before any answer, as one chunk.
inline constexpr int64_t kMaxPreviewBytes = 1 << 20;

struct DLPConnections {
  bool reuse = false;              // keep connections for later exchanges
  int64_t max_per_endpoint = 256;  // connections open to one endpoint at once
  Duration queue_timeout = std::chrono::seconds(1);
  Duration idle_timeout = std::chrono::seconds(30);
  int64_t max_requests = 100;  // exchanges per connection; 0: no limit
  // The health of each address of a DLP endpoint's name.
  int64_t failure_limit = 10;  // failures within failure_window (or in a row) suspend it
  Duration failure_window = std::chrono::seconds(10);
  Duration revival_delay = std::chrono::seconds(30);  // a suspended one is probed this often
  Duration options_ttl = std::chrono::seconds(60);    // an OPTIONS answer without Options-TTL
  // TLS towards DLP servers: a PEM bundle of CAs used instead of the system's roots when
  // verification is on, and SHA-256 pins of the servers' public keys ("sha256/BASE64").
  std::string tls_ca_file;
  std::vector<std::string> tls_pins;
  // ICAP preview of the content: kPreviewOff, kPreviewAuto (the size the server's OPTIONS answer
  // asks for), or a byte count. Only a server that advertises previews gets one.
  int64_t preview = kPreviewOff;

  bool operator==(const DLPConnections&) const = default;
};

// The decision record, apart from the service log.
inline constexpr std::string_view kDigestSHA256 = "sha256";
inline constexpr std::string_view kDigestNone = "none";
struct AuditConfig {
  bool enabled = false;
  std::string path = "/var/log/veltrane/decisions.jsonl";  // "-": standard output
  std::string digest = std::string(kDigestSHA256);         // sha256 | none
  int64_t max_queue = 8 << 20;  // bytes of records waiting for the disk ("8MiB" in the file)

  bool operator==(const AuditConfig&) const = default;
};

// Organizations inspected without being blocked.
struct MonitorConfig {
  bool all = false;
  std::vector<std::string> organizations;

  bool operator==(const MonitorConfig&) const = default;
};

struct Config {
  std::string env;
  MetricsConfig metrics;
  ICAPConfig dlp;
  ServerGRPCConfig grpc_server;
  Kafka kafka;
  Logger logger;
  GRPCServices grpc_services;
  DLPConnections dlp_connections;
  AuditConfig audit;
  MonitorConfig monitor;

  // True when env is "dev" in any case.
  bool IsDevEnv() const;

  bool operator==(const Config&) const = default;
};

inline constexpr std::string_view kDefaultConfigPath = "./deployments/envs/.env.yaml";
inline constexpr std::string_view kEnvPrefix = "YAML_CONFIG";
// Larger files are refused before parsing: a configuration is a few KiB.
inline constexpr size_t kMaxConfigBytes = 4 << 20;

// Loads the file at path, then applies the environment overrides.
Expected<Config> NewConfig(const std::string& path);

// A Go-style duration text: "250ms", "1m30s", "-1.5h", "0". A bare number other than 0 is refused.
Expected<Duration> ParseDuration(std::string_view text);

}  // namespace veltrane::config
