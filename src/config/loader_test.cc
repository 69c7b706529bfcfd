/*
 * Checks which configuration files NewConfig accepts, what values they produce and how failures
 * are worded, and checks ParseDuration on plain strings. The fixture writes a YAML text to a
 * temporary file and passes its path to NewConfig; tests then compare fields or search the error
 * text. Override tests set environment variables before loading. Those variables and the temporary
 * path are shared by the whole process, so fixture tests must run one after another within it.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "config/config.h"

namespace veltrane::config {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    // This list has to name each variable a test sets with setenv. One left out would survive into
    // later tests and change what their files load as.
    for (const char* v : {"YAML_CONFIG_ENV", "YAML_CONFIG_KAFKA__ENABLED",
                          "YAML_CONFIG_LOGGER__LOG_LEVEL", "YAML_CONFIG_DLP__HOST"}) {
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    // Clears the variables again so that overrides do not outlive the test that set them.
    // GoogleTest also runs TearDown after a failed ASSERT, so an early exit is covered.
    SetUp();
    std::filesystem::remove(path_);
  }
  // Writes the text and loads it back through the public entry point, so file reading and the
  // extension check are exercised as well as decoding. A call replaces the previous file of the
  // same extension.
  Expected<Config> Load(const std::string& yaml, const std::string& ext = ".yaml") {
    // The process id keeps test processes running side by side from overwriting each other's file.
    path_ = std::filesystem::temp_directory_path() /
            ("veltrane-config-" + std::to_string(::getpid()) + ext);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before NewConfig opens it. A named stream would still hold the text in its buffer.
    std::ofstream(path_) << yaml;
    return NewConfig(path_.string());
  }
  std::filesystem::path path_;
};

// Loads many sections at once, mixing block and flow style and several spellings of booleans (yes,
// off, On, Y). The checks sample fields from the sections rather than compare the whole tree.
TEST_F(ConfigTest, FullTree) {
  auto c = Load(R"(
env: Dev
dlp:
  config_template_enabled: yes
  cloud_templates_enabled: off
  cloud_templates_cache_ttl: 1m30s
  cloud_templates_cache_max_entries: 300
  default_timeout: "250ms"
  host: 127.0.0.1
  port: 1344
  full_path: /dlp_full
  fast_path: /dlp_fast
  template: |
    REQMOD $icap_url$ ICAP/1.0
  secure_data: hello
  secure_test_enabled: true
  insecure_data: 4111 1111 1111 1111
  insecure_test_enabled: On
  tls_enabled: Y
  tls_verify: false
  colour: blue
grpc_server:
  address: "9090"
  start_timeout: 5s
  upload_idle_timeout: 45s
  drain_timeout: 3s
  max_in_flight: 64
  max_connection_age: 30m
  max_connection_age_grace: 10m
  max_connection_idle: 15m
  keepalive_min_ping_interval: 10s
  keepalive_permit_without_calls: true
  max_concurrent_streams: 100
  health: true
  reflection: yes
  tls: {enabled: true, ca: ca.pem, cert: c.pem, key: k.pem}
kafka:
  enabled: true
  writer:
    logging_enabled: true
    writer_config: {hosts: [a:9092, b:9092], topic: out, required_acks: all, batch_size: 100, batch_timeout: 1s}
    auth_config:
      enabled: true
      tls: {cert_ca: ca.pem, skip_verify: true, key_store: {enabled: true, location: ks.p12, password: pw}}
      sasl: {mechanism: plain, user_name: u, password: p}
  reader:
    reader_config: {hosts: [a:9092], topic: in, group: g, dial_timeout: 10s, max_wait: 100ms,
                    commit_interval: 0s, commit_timeout: 2s, handle_timeout: 3s, reader_type: group}
    max_in_flight: 500
    max_in_flight_bytes: 1048576
    session_timeout: 6s
    group_instance_id: veltrane@2
logger: {log_level: -1, udp_address: "127.0.0.1:5000", write_to_file: true, logs_file_path: /tmp/x.log}
metrics: {address: "9464"}
grpc_services:
  capi:
    host: api:443
    request_timeout: 2s
    ssl: {enabled: true, ca_key_path: ca, private_key_path: k, public_key_path: c, skip_tls_verify: true}
)");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_TRUE(c->IsDevEnv());
  EXPECT_TRUE(c->dlp.config_template_enabled);
  EXPECT_FALSE(c->dlp.cloud_templates_enabled);
  // Units add up: 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(c->dlp.cloud_templates_cache_ttl, seconds(90));
  EXPECT_EQ(c->dlp.cloud_templates_cache_max_entries, 300);
  EXPECT_EQ(c->dlp.icap.default_timeout, milliseconds(250));
  EXPECT_EQ(c->dlp.icap.port, 1344);
  // The "|" block style strips the indentation but keeps the final line break, hence the "\n"
  // here.
  EXPECT_EQ(c->dlp.icap.template_text, "REQMOD $icap_url$ ICAP/1.0\n");
  // Digits in groups separated by spaces stay text, with the spaces kept.
  EXPECT_EQ(c->dlp.icap.insecure_data, "4111 1111 1111 1111");
  EXPECT_TRUE(c->dlp.icap.insecure_test_enabled);
  EXPECT_TRUE(c->dlp.tls.enabled);
  EXPECT_EQ(c->grpc_server.address, "9090");
  EXPECT_EQ(c->grpc_server.mtls.key, "k.pem");
  EXPECT_EQ(c->grpc_server.upload_idle_timeout, seconds(45));
  EXPECT_EQ(c->grpc_server.drain_timeout, seconds(3));
  EXPECT_EQ(c->grpc_server.max_in_flight, 64);
  EXPECT_EQ(c->grpc_server.max_connection_age, std::chrono::minutes(30));
  EXPECT_EQ(c->grpc_server.max_connection_age_grace, std::chrono::minutes(10));
  EXPECT_EQ(c->grpc_server.max_connection_idle, std::chrono::minutes(15));
  EXPECT_EQ(c->grpc_server.keepalive_min_ping_interval, seconds(10));
  EXPECT_TRUE(c->grpc_server.keepalive_permit_without_calls);
  EXPECT_EQ(c->grpc_server.max_concurrent_streams, 100);
  EXPECT_EQ(c->metrics.address, "9464");
  EXPECT_TRUE(c->grpc_server.health);
  EXPECT_TRUE(c->grpc_server.reflection);
  EXPECT_EQ(c->kafka.writer.writer_config.hosts, (std::vector<std::string>{"a:9092", "b:9092"}));
  // The word "all" is stored as the number -1; ValueForms checks that a literal -1 gives the same
  // result.
  EXPECT_EQ(c->kafka.writer.writer_config.required_acks, -1);
  EXPECT_EQ(c->kafka.writer.auth_config.tls.key_store.password, "pw");
  // The key in the file is skip_verify, while the field is insecure_skip_verify.
  EXPECT_TRUE(c->kafka.writer.auth_config.tls.insecure_skip_verify);
  EXPECT_EQ(c->kafka.reader.reader_config.max_wait, milliseconds(100));
  EXPECT_EQ(c->kafka.reader.reader_config.reader_type, "group");
  EXPECT_EQ(c->kafka.reader.max_in_flight, 500);
  EXPECT_EQ(c->kafka.reader.max_in_flight_bytes, 1048576);
  EXPECT_EQ(c->kafka.reader.session_timeout, std::chrono::seconds(6));
  EXPECT_EQ(c->kafka.reader.group_instance_id, "veltrane@2");
  EXPECT_EQ(c->logger.level, -1);
  EXPECT_EQ(c->grpc_services.capi.ssl.public_key_path, "c");
  EXPECT_EQ(c->grpc_services.capi.request_timeout, seconds(2));
}

// An empty document is valid and leaves the fields checked here at zero, false or empty. This does
// not hold for the whole tree: AuditAndMonitorSections expects a digest and a queue size from a
// file that sets neither.
TEST_F(ConfigTest, EmptyFileIsAllZero) {
  auto c = Load("");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->env, "");
  EXPECT_EQ(c->dlp.icap.port, 0);
  EXPECT_EQ(c->dlp.icap.default_timeout, Duration(0));
  EXPECT_FALSE(c->kafka.enabled);
  EXPECT_TRUE(c->kafka.reader.reader_config.hosts.empty());
}

TEST_F(ConfigTest, DecodeFailures) {
  const char* kPrefix = "unable to decode into config struct, ";
  // Durations need a unit, so 30 fails both bare and quoted. Quoting also makes a value text,
  // which a port or a boolean refuses: "1344" and "yes" fail although their plain forms load.
  // Other rows give a list, map or scalar where another shape is needed, or repeat a key. The last
  // row has balanced brackets 5000 deep, and must come back as an ordinary error instead of
  // exhausting the stack.
  const std::string cases[] = {
      "dlp: {default_timeout: 30}",
      "dlp: {default_timeout: \"30\"}",
      "dlp: {default_timeout: 1.5}",
      "kafka: {writer: {writer_config: {required_acks: two}}}",
      "dlp: {port: \"1344\"}",
      "dlp: {port: 1.5}",
      "dlp: {tls_enabled: \"yes\"}",
      "dlp: {tls_enabled: maybe}",
      "dlp: [1, 2]",
      "kafka: {reader: {reader_config: {hosts: a:9092}}}",
      "dlp: {host: {a: b}}",
      "just a scalar",
      "dlp: {host: a\n  host: b}",
      "dlp: [unclosed",
      std::string(5000, '[') + std::string(5000, ']'),
  };
  for (const auto& yaml : cases) {
    auto c = Load(yaml);
    ASSERT_FALSE(c.has_value()) << yaml;
    // rfind with position 0 can match only at the start, so this tests that the message begins
    // with the prefix.
    EXPECT_EQ(c.error().Text().rfind(kPrefix, 0), 0u) << c.error().Text();
  }
  // The shared prefix alone would not tell a user what to correct, so this message must also list
  // the accepted words and quote the rejected one.
  auto acks = Load("kafka: {writer: {writer_config: {required_acks: two}}}");
  EXPECT_NE(acks.error().Text().find("required acks must be one of none, one, or all, not \"two\""),
            std::string::npos);
}

TEST_F(ConfigTest, AuditAndMonitorSections) {
  // Without an audit section the defaults apply: auditing off, sha256, and a queue of 8 << 20 =
  // 8388608 bytes.
  auto absent = Load("dlp: {port: 1344}");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->audit.enabled);
  EXPECT_EQ(absent->audit.digest, "sha256");
  EXPECT_EQ(absent->audit.max_queue, 8 << 20);
  EXPECT_FALSE(absent->monitor.all);

  auto c = Load(
      "audit: {enabled: true, path: \"-\", digest: none, max_queue: 512KiB}\n"
      "monitor: {all: false, organizations: [\"org-a\", org-b]}");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_TRUE(c->audit.enabled);
  EXPECT_EQ(c->audit.path, "-");
  EXPECT_EQ(c->audit.digest, "none");
  EXPECT_EQ(c->audit.max_queue, 512 << 10);
  EXPECT_EQ(c->monitor.organizations, (std::vector<std::string>{"org-a", "org-b"}));

  // Suffixes with an "i" are powers of two and the others powers of ten: 8MiB is 8 * 1048576 =
  // 8388608, while 3MB is 3000000. A bare number counts bytes. The 2GiB row widens to 64 bits
  // before shifting because 2 << 30 does not fit in a 32-bit int.
  const std::pair<const char*, int64_t> sizes[] = {{"1048576", 1 << 20},
                                                   {"8MiB", 8 << 20},
                                                   {"2GiB", int64_t{2} << 30},
                                                   {"3MB", 3000000},
                                                   {"100B", 100}};
  for (const auto& [text, bytes] : sizes) {
    auto s = Load(std::string("audit: {max_queue: ") + text + "}");
    ASSERT_TRUE(s.has_value()) << text;
    EXPECT_EQ(s->audit.max_queue, bytes) << text;
  }
  // Pairs a document with a fragment its error must contain. "0" is a readable size that fails the
  // range check, so its message differs from those of unreadable sizes. A space before the unit
  // and the unit TiB are refused, and 99999999999GiB is about 1.07e20 bytes, beyond the 64-bit
  // limit of about 9.2e18.
  const std::pair<const char*, const char*> bad[] = {
      {"audit: {digest: md5}", "audit.digest must be sha256 or none, not \"md5\""},
      {"audit: {max_queue: 0}", "audit.max_queue must be above 0"},
      {"audit: {max_queue: 8 MiB}", "into a size"},
      {"audit: {max_queue: 8TiB}", "into a size"},
      {"audit: {max_queue: 99999999999GiB}", "into a size"},
      {"audit: {enabled: true, path: \"\"}", "audit.path is empty"},
      {"monitor: {organizations: org-a}", "cannot unmarshal"},
      {"monitor: {all: sometimes}", "cannot unmarshal"},
  };
  for (const auto& [yaml, why] : bad) {
    auto r = Load(yaml);
    ASSERT_FALSE(r.has_value()) << yaml;
    EXPECT_NE(r.error().Text().find(why), std::string::npos) << r.error().Text();
  }
}

TEST_F(ConfigTest, PreviewForms) {
  // The words off and auto load as the named constants, while numbers and sizes load as byte
  // counts, so 1KiB gives 1024. Leaving the key out means the same as off.
  const std::pair<const char*, int64_t> good[] = {
      {"", kPreviewOff},   {"{preview: off}", kPreviewOff}, {"{preview: auto}", kPreviewAuto},
      {"{preview: 0}", 0}, {"{preview: 4096}", 4096},       {"{preview: 1KiB}", 1024},
  };
  for (const auto& [yaml, want] : good) {
    // An empty row stands for a section without keys and is written as "{}", so that the section
    // is still a map.
    auto c = Load(std::string("dlp_connections: ") + (*yaml ? yaml : "{}"));
    ASSERT_TRUE(c.has_value()) << yaml << ": " << c.error().Text();
    EXPECT_EQ(c->dlp_connections.preview, want) << yaml;
  }
  // "off" has no "on" as its opposite. 2MiB is a well-formed size but is refused here, whereas
  // 4096 is accepted.
  for (const char* yaml : {"{preview: on}", "{preview: -5}", "{preview: 2MiB}", "{preview: x}"}) {
    auto c = Load(std::string("dlp_connections: ") + yaml);
    ASSERT_FALSE(c.has_value()) << yaml;
  }
}

// Passwords from files: the content less one trailing line feed, in place of the password;
// a file that cannot be read fails the load naming the key and the path, never a secret.
TEST_F(ConfigTest, PasswordsFromFiles) {
  // A directory apart from path_, which TearDown does not remove; the test deletes it itself at
  // the end.
  const auto dir =
      std::filesystem::temp_directory_path() / ("veltrane-secrets-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "sasl") << "s3cret pass\n";
  // Ends in two line feeds to show that just one is removed and that inner line breaks are kept.
  std::ofstream(dir / "store") << "line one\nline two\n\n";
  auto c =
      Load(fmt::format("kafka:\n  reader:\n    auth_config:\n      sasl: {{password: old, "
                       "password_file: {0}/sasl}}\n"
                       "      tls: {{key_store: {{password_file: {0}/store}}}}\n"
                       "  writer:\n    auth_config:\n      sasl: {{password: kept}}\n",
                       dir.string()));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // The file's content wins over "password: old" given beside it.
  EXPECT_EQ(c->kafka.reader.auth_config.sasl.password, "s3cret pass");
  EXPECT_EQ(c->kafka.reader.auth_config.tls.key_store.password, "line one\nline two\n");
  EXPECT_EQ(c->kafka.writer.auth_config.sasl.password, "kept");
  // Kafka is not enabled in this document, yet the password file is still read and its absence
  // fails the load.
  auto missing =
      Load("kafka: {writer: {auth_config: {sasl: {password_file: /nonexistent/veltrane-pw}}}}\n");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("kafka.writer.auth_config.sasl.password_file"),
            std::string::npos)
      << missing.error().Text();
  EXPECT_NE(missing.error().Text().find("/nonexistent/veltrane-pw"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// A string field takes the written text of a number, so 42 becomes "42" and 1.5 stays "1.5", also
// inside a list. Integers may be hexadecimal: 0x10 is 16.
TEST_F(ConfigTest, ValueForms) {
  auto c = Load(
      "env: 42\n"
      "dlp: {default_timeout: 30s, port: 0x10, host: 1.5}\n"
      "kafka: {writer: {writer_config: {required_acks: -1, hosts: [1, b]}}}\n");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->env, "42");
  EXPECT_EQ(c->dlp.icap.default_timeout, seconds(30));
  EXPECT_EQ(c->dlp.icap.port, 16);
  EXPECT_EQ(c->dlp.icap.host, "1.5");
  EXPECT_EQ(c->kafka.writer.writer_config.required_acks, -1);
  EXPECT_EQ(c->kafka.writer.writer_config.hosts[0], "1");
  // Only the short form counts: "Dev" and "dev" are accepted elsewhere in these tests, but
  // "development" is not.
  EXPECT_FALSE(Load("env: development")->IsDevEnv());
}

TEST_F(ConfigTest, EnvironmentOverrides) {
  ::setenv("YAML_CONFIG_KAFKA__ENABLED", "false", 1);
  // A variable stays set until it is replaced or unset, so the order of the steps in this test
  // matters.
  EXPECT_FALSE(Load("kafka: {enabled: true}")->kafka.enabled);
  ::setenv("YAML_CONFIG_KAFKA__ENABLED", "", 1);
  // An empty variable counts as no override, so the file's value stands.
  EXPECT_TRUE(Load("kafka: {enabled: true}")->kafka.enabled);

  // Only keys present in the file are looked up.
  ::setenv("YAML_CONFIG_LOGGER__LOG_LEVEL", "-1", 1);
  EXPECT_EQ(Load("logger: {udp_address: ''}")->logger.level, 0);
  EXPECT_EQ(Load("logger: {log_level: 0}")->logger.level, -1);
  ::setenv("YAML_CONFIG_LOGGER__LOG_LEVEL", "0x10", 1);
  // Overrides accept hexadecimal too: 0x10 becomes 16.
  EXPECT_EQ(Load("logger: {log_level: 0}")->logger.level, 16);
  ::setenv("YAML_CONFIG_LOGGER__LOG_LEVEL", "debug", 1);
  // An override that cannot be converted fails the load instead of falling back to the file's 0.
  EXPECT_FALSE(Load("logger: {log_level: 0}").has_value());
  ::unsetenv("YAML_CONFIG_LOGGER__LOG_LEVEL");

  ::setenv("YAML_CONFIG_ENV", "dev", 1);
  EXPECT_TRUE(Load("env: prod")->IsDevEnv());

  // Keys below dlp are out of the override pass's reach.
  ::setenv("YAML_CONFIG_DLP__HOST", "other", 1);
  EXPECT_EQ(Load("dlp: {host: mine}")->dlp.icap.host, "mine");

  // kafka.enabled: yes decodes but fails the weak conversion; tls_enabled: yes is never re-read.
  EXPECT_FALSE(Load("kafka: {enabled: yes}").has_value());
  EXPECT_TRUE(Load("dlp: {tls_enabled: yes}")->dlp.tls.enabled);
}

// The shipped configuration sets every section, so each override has to find its key beside all
// the others (a walk that disturbed the tree after one look-up hid the later ones).
TEST_F(ConfigTest, OverridesOnTheShippedConfiguration) {
  // Reads the deployed file from the source tree, so changing its values can require changes to
  // the expectations below.
  std::ifstream in(std::string(VELTRANE_SOURCE_DIR) + "/deployments/envs/.env.yaml");
  std::stringstream buf;
  buf << in.rdbuf();
  std::string shipped = buf.str();
  // Searching for the section name and the key together avoids matching another section's
  // "enabled: false". The match is 23 characters long, and the replacement is padded with a space
  // to the same length. That space also lets a later row find this line by searching for "enabled:
  // true ".
  const auto enable = shipped.find("kafka:\n  enabled: false");
  ASSERT_NE(enable, std::string::npos);
  shipped.replace(enable, 23, "kafka:\n  enabled: true ");

  // One load of the shipped file with its own variables and at most one edit. When loads is false
  // the want fields are not checked. The last row deletes the log_level line, so its override of
  // -1 has no key to act on and the level stays 0.
  struct Row {
    std::map<std::string, std::string> env;
    std::string file_edit;  // "from=>to" applied to the file first, or empty
    bool loads;
    std::string want_env;
    bool want_kafka;
    int64_t want_level;
  } rows[] = {
      {{}, "", true, "dev", true, 0},
      {{{"YAML_CONFIG_KAFKA__ENABLED", "false"}}, "", true, "dev", false, 0},
      {{{"YAML_CONFIG_KAFKA__ENABLED", ""}}, "", true, "dev", true, 0},
      {{{"YAML_CONFIG_LOGGER__LOG_LEVEL", "2"}}, "", true, "dev", true, 2},
      {{{"YAML_CONFIG_LOGGER__LOG_LEVEL", "0x2"}}, "", true, "dev", true, 2},
      {{{"YAML_CONFIG_LOGGER__LOG_LEVEL", "debug"}}, "", false, "", false, 0},
      {{{"YAML_CONFIG_KAFKA__ENABLED", "maybe"}}, "", false, "", false, 0},
      {{{"YAML_CONFIG_ENV", "prod"},
        {"YAML_CONFIG_KAFKA__ENABLED", "0"},
        {"YAML_CONFIG_LOGGER__LOG_LEVEL", "-1"}},
       "",
       true,
       "prod",
       false,
       -1},
      {{{"YAML_CONFIG_DLP__HOST", "elsewhere"}}, "", true, "dev", true, 0},
      // Keys found whatever their case and wherever they stand in the file.
      {{{"YAML_CONFIG_KAFKA__ENABLED", "f"}}, "env: dev=>ENV: dev", true, "dev", false, 0},
      {{}, "enabled: true =>enabled: yes", false, "", false, 0},
      {{{"YAML_CONFIG_LOGGER__LOG_LEVEL", "-1"}}, "  log_level: 0\n=>", true, "dev", true, 0},
  };
  for (const auto& row : rows) {
    // Removes the previous row's variables; otherwise overrides would pile up from row to row.
    SetUp();
    for (const auto& [k, v] : row.env) ::setenv(k.c_str(), v.c_str(), 1);
    std::string yaml = shipped;
    if (!row.file_edit.empty()) {
      // Splits the edit at the arrow. For "env: dev=>ENV: dev" the arrow is at 8, so the first 8
      // characters are searched for and the text from position 10 replaces them. An empty right
      // side deletes the match.
      const auto arrow = row.file_edit.find("=>");
      const std::string from = row.file_edit.substr(0, arrow);
      const auto at = yaml.find(from);
      // An edit that matches nothing would leave the file as it was and test the wrong thing, so
      // it stops the test.
      ASSERT_NE(at, std::string::npos) << from;
      yaml.replace(at, from.size(), row.file_edit.substr(arrow + 2));
    }
    const std::string what = testing::PrintToString(row.env) + " " + row.file_edit;
    auto c = Load(yaml);
    ASSERT_EQ(c.has_value(), row.loads) << what << (c ? "" : c.error().Text());
    // A failed load holds an error and no Config, so the field checks must be skipped.
    if (!row.loads) continue;
    EXPECT_EQ(c->env, row.want_env) << what;
    EXPECT_EQ(c->kafka.enabled, row.want_kafka) << what;
    EXPECT_EQ(c->logger.level, row.want_level) << what;
    // The rest of the file is untouched by the override pass.
    EXPECT_EQ(c->dlp.icap.host, "127.0.0.1") << what;
    EXPECT_EQ(c->dlp.icap.port, 13440) << what;
    EXPECT_EQ(c->grpc_server.address, "50051") << what;
    EXPECT_EQ(c->grpc_services.capi.request_timeout, seconds(5)) << what;
    EXPECT_TRUE(c->dlp_connections.reuse) << what;
    EXPECT_EQ(c->dlp_connections.failure_limit, 10) << what;
    EXPECT_EQ(c->dlp_connections.failure_window, seconds(10)) << what;
    EXPECT_EQ(c->dlp_connections.revival_delay, seconds(30)) << what;
    EXPECT_EQ(c->dlp_connections.options_ttl, seconds(60)) << what;
  }
}

TEST_F(ConfigTest, FileAndExtensionFailures) {
  EXPECT_FALSE(NewConfig("/nonexistent/veltrane.yaml").has_value());
  // The content is valid, so only the missing extension can cause the refusal; .yml is accepted as
  // well as .yaml.
  auto c = Load("env: x", "");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "Unsupported Config Type \"\"");
  EXPECT_TRUE(Load("env: x", ".yml").has_value());
  // The document is kMaxConfigBytes + 15 bytes long, counting "env: ", and is otherwise valid
  // YAML.
  auto big = Load("env: " + std::string(kMaxConfigBytes + 10, 'x'));
  ASSERT_FALSE(big.has_value());
}

// Needs neither files nor variables, so it does without the fixture.
TEST(ParseDuration, Forms) {
  // ns is the expected count in nanoseconds, or nullopt where parsing must fail. A sign covers the
  // whole value: -1.5h is -5400 seconds. Zero may stand without a unit, but 30 may not, and days
  // are not a unit. 9999999999h is about 3.6e22 ns, too large for 64 bits.
  struct Case {
    std::string in;
    std::optional<int64_t> ns;
  } cases[] = {
      {"250ms", 250'000'000},
      {"1m30s", 90'000'000'000},
      {"-1.5h", -5'400'000'000'000},
      {"0", 0},
      {"1us", 1000},
      {"2h45m", 9'900'000'000'000},
      {"30", std::nullopt},
      {"", std::nullopt},
      {"1d", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"9999999999h", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    // Tests whether a value is expected, not whether it is nonzero, so the "0" row still takes
    // this branch.
    if (c.ns) {
      ASSERT_TRUE(d.has_value()) << c.in;
      EXPECT_EQ(d->count(), *c.ns) << c.in;
    } else {
      EXPECT_FALSE(d.has_value()) << c.in;
    }
  }
}

}  // namespace
}  // namespace veltrane::config
