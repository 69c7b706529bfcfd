// The ICAP protocol client: one exchange per connection at a time (take a connection from the
// endpoint's pool, write the request as it is read from its stream, read the answer by its
// framing, give the connection back or close it). Safe to share between threads: each exchange
// holds its connection alone.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "icap/client/conn.h"
#include "icap/client/message.h"
#include "icap/pool/members.h"
#include "icap/pool/pool.h"

namespace veltrane::icapclient {

using Duration = std::chrono::nanoseconds;

inline constexpr std::string_view kErrNoSocketDriver = "not set socket driver";
inline constexpr std::string_view kErrDial = "could not dial icap client";
inline constexpr std::string_view kErrOptionsStatus = "OPTIONS answered with status";
inline constexpr std::string_view kErrLoadKeyPair = "could not load client key pair";
inline constexpr std::string_view kErrNoOpenConnection = "no open connection to close";
inline constexpr Duration kDefaultTimeout = std::chrono::seconds(15);
// Size of the buffer the request is streamed through: the first part, then the rest.
inline constexpr size_t kFirstWriteBufferBytes = 4 << 10;
inline constexpr size_t kWriteBufferBytes = 64 << 10;
// A request up to this size may go out on a kept connection: it is kept while written, so that
// it can be sent again on a new connection when the kept one turns out closed. Larger requests
// (uploads) take a new connection.
inline constexpr int64_t kReplayBytes = 256 << 10;

// How an endpoint's connections are managed, and what they report.
struct ConnectionOptions {
  icappool::Settings pool;
  std::shared_ptr<const icappool::Hooks> hooks;
  // The service's calls, shared among all endpoints (unset: no share to keep).
  std::shared_ptr<icappool::Shares> shares;
  // Where the OPTIONS probes and idle sweeps of all endpoints run (unset: a thread each).
  std::shared_ptr<icappool::Probers> probers;
  std::function<void(bool resumed)> handshake;  // after each TLS handshake
  // A private CA and key pins for the TLS connections (unset: the system's roots, no pins).
  std::shared_ptr<const Trust> trust;
  icappool::HealthSettings health;
  log::Logger logger;  // suspensions and revivals of the endpoint's addresses
};

// The one rule for handing a connection to another exchange after `resp`: the final answer was
// read to the end of its framing with no interim answer before it, nothing waits behind it (in
// what was read, in the socket or in the TLS layer), and neither side asked to close. Anything
// else would let a later caller read what belongs to this exchange.
bool Reusable(const Response& resp, bool request_close, Conn& conn);

// The OPTIONS request to a service: the header the server reads its limits from.
std::string OptionsRequest(std::string_view host, int64_t port, std::string_view path);
// What an OPTIONS answer says (nothing unless it is a 200).
icappool::ServerOptions ParseOptions(const Response& resp);

struct TLSConfig {
  bool enabled = false;
  bool verify = false;
  std::string cert;  // PEM "CERTIFICATE"
  std::string key;   // PEM "RSA PRIVATE KEY"
};

// Where and how to connect. Zero timeouts take the client's timeout.
class Driver {
 public:
  // `options_path`: the service asked for the server's OPTIONS.
  Driver(std::string host, int64_t port, std::shared_ptr<const TLSConfig> tls,
         ConnectionOptions options = {}, std::string options_path = "/");

  const std::string& Host() const { return host_; }
  int64_t Port() const { return port_; }

  Duration dialer_timeout{};
  Duration read_timeout{};
  Duration write_timeout{};

  // Dials within `dial` (to `address` when given, else to the host's addresses in turn); the
  // connection then bounds each write wait by `write` and the answer by `read`, counted from the
  // last request byte written.
  Expected<std::unique_ptr<Conn>> Connect(const Context& ctx, Duration dial, Duration read,
                                          Duration write,
                                          const AddressBook::Address* address = nullptr) const;
  // A connection to a healthy address of the host (a kept one when `may_reuse`), with the same
  // bounds.
  Expected<icappool::Lease> Acquire(const Context& ctx, bool may_reuse, Duration dial,
                                    Duration read, Duration write) const;
  // What the exchange on a lease from `where` came to: an answer, or a failure.
  void Answered(const icappool::Endpoint* where) const { members_->Answered(where); }
  void Failed(const Context& ctx, const icappool::Endpoint* where, const Error& err) const {
    members_->Failed(ctx, where, err);
  }
  bool Reuse() const { return members_->Reuse(); }
  // "ip:port" of the address a lease came from.
  static std::string AddressOf(const icappool::Endpoint* where) {
    return where != nullptr ? where->Label() : std::string();
  }
  const ConnectionOptions& Options() const { return options_; }
  // Bounds the OPTIONS exchanges (the client's timeout).
  void SetProbeTimeout(Duration d) { probe_timeout_ = d; }

 private:
  Expected<SSL_CTX*> TLSContext() const;
  Expected<icappool::ServerOptions> Probe(icappool::Lease& lease) const;

  std::string host_;
  int64_t port_;
  std::string addr_;  // "host:port", for look-ups and errors
  std::shared_ptr<const TLSConfig> tls_;
  // The host is resolved once per client, not per exchange.
  mutable AddressBook addresses_;
  ConnectionOptions options_;
  // The sessions of this endpoint: a new connection resumes one instead of a full handshake.
  // One cache per server address (a session is good only with its issuer).
  mutable SessionCache sessions_;
  SessionCache& SessionsFor(const AddressBook::Address* address) const;
  mutable std::mutex sessions_mu_;
  mutable std::map<std::string, std::unique_ptr<SessionCache>> sessions_by_address_;
  // Built once, on the first TLS dial: loading keys and trust roots per exchange is wasted work.
  mutable std::once_flag tls_once_;
  mutable Expected<SSLCtxPtr> tls_ctx_ = Fail("tls context not built");
  std::string options_path_;
  Duration probe_timeout_ = kDefaultTimeout;
  // Last: its prober uses the rest, and is destroyed (stopped) first.
  std::unique_ptr<icappool::Members> members_;
};

class Client {
 public:
  explicit Client(std::unique_ptr<Driver> driver = nullptr, Duration timeout = Duration(0));

  void SetDriver(std::unique_ptr<Driver> driver) {
    driver_ = std::move(driver);
    if (driver_) driver_->SetProbeTimeout(Timeout());
  }
  Duration Timeout() const { return timeout_ == Duration(0) ? kDefaultTimeout : timeout_; }

  // One complete exchange. The request's content is read to its end and closed.
  Expected<Response> Do(Request req) const;

 private:
  std::unique_ptr<Driver> driver_;
  Duration timeout_;
};

}  // namespace veltrane::icapclient
