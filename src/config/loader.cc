// Loading of the configuration file. The only file that includes yaml-cpp (a heavy header).
//
// Two passes, as operators know them from the service's earlier releases:
//  1. the file is decoded strictly by key into the records;
//  2. an override pass re-reads three leaves (env, kafka.enabled, logger.log_level) from the file
//     with weak type conversion, letting a set, non-empty YAML_CONFIG_* variable win.
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "config/config.h"
#include "domain/domain.h"
#include "log/logger.h"

namespace veltrane::config {
namespace {

// Goes in front of the errors NewConfig returns from the first pass, whether the text failed to
// parse or a value did not fit its field.
constexpr std::string_view kErrDecode = "unable to decode into config struct, ";
// Appears just in the log line for a failed override; the error handed back to the caller in that
// case does not carry it.
constexpr std::string_view kErrUnmarshall = "unable to unmarshall the config ";

// Thrown only inside this file and turned into an Error before returning.
struct DecodeError {
  std::string text;
};

// Wraps text in double quotes for messages, putting a backslash before quotes and backslashes.
// Other characters, line feeds included, go through unchanged.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// yaml-cpp gives an untagged plain scalar the tag "?" and a quoted one "!", so this tells 8080
// from "8080". The type checks below rest on it.
bool IsPlain(const YAML::Node& n) { return n.Tag() == "?"; }

// Besides a real null node, a plain scalar spelled as a null counts. A quoted "" or "null" is text
// and does not. The decoders return early on null, so a key with no value keeps the field's
// present content.
bool IsNullNode(const YAML::Node& n) {
  if (n.IsNull()) return true;
  if (!n.IsScalar() || !IsPlain(n)) return false;
  const std::string& s = n.Scalar();
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// yaml-cpp counts lines from zero, while messages count from one.
int Line(const YAML::Node& n) { return n.Mark().line + 1; }

[[noreturn]] void Mismatch(const YAML::Node& n, std::string_view type) {
  std::string what = n.IsMap() ? "!!map" : n.IsSequence() ? "!!seq" : "`" + n.Scalar() + "`";
  throw DecodeError{fmt::format("line {}: cannot unmarshal {} into {}", Line(n), what, type)};
}

// Integer text with Go's base prefixes: 0x, 0o, 0b, or a leading 0 for octal; "_" between digits.
std::optional<int64_t> ParseGoInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int base = 10;
  // A lone "0" must stay out of this branch: stripping its zero would leave no digits, and the
  // text would be refused.
  if (s.size() > 1 && s[0] == '0') {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x')
      base = 16, s.remove_prefix(2);
    else if (p == 'o')
      base = 8, s.remove_prefix(2);
    else if (p == 'b')
      base = 2, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
  }
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // An underscore needs a digit character on both sides. It may not open or close what remains
      // after the prefix, nor stand next to another one, so "1__0", "10_" and "0x_1" are refused.
      if (i == 0 || i + 1 == s.size() || s[i + 1] == '_') return std::nullopt;
      continue;
    }
    digits += s[i];
  }
  if (digits.empty()) return std::nullopt;
  // The magnitude is read unsigned, so that 9223372036854775808, which is valid just with a minus
  // sign, can be held before the sign is applied. Both conditions below are needed: from_chars
  // stops quietly at the first foreign character, and the pointer test catches what is left over.
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  if (neg) {
    // Negative numbers reach one further than positive ones. Subtracting from zero in unsigned
    // arithmetic wraps and is well defined, whereas negating the smallest int64_t as a signed
    // value would overflow.
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

bool IsPlainInt(const YAML::Node& n) { return IsPlain(n) && ParseGoInt(n.Scalar()).has_value(); }

// True for plain text that YAML would take as a number with a fraction or exponent, and for
// integers too. "1.5" and "1e3" qualify; "30s" does not, since strtod stops before the s, and that
// leaves it free to be a duration.
bool IsPlainFloat(const YAML::Node& n) {
  if (!IsPlain(n)) return false;
  const std::string& s = n.Scalar();
  if (s == ".inf" || s == "-.inf" || s == "+.inf" || s == ".nan" || s == ".Inf" || s == ".NaN")
    return true;
  // strtod also takes words such as "inf" and "nan", so at least one digit is demanded here. The
  // test for x and p further down rules out its hexadecimal floats.
  if (s.empty() || s.find_first_of("0123456789") == std::string::npos) return false;
  char* end = nullptr;
  errno = 0;
  std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && s.find_first_of("xXpP") == std::string::npos;
}

// The wide set of YAML 1.1 spellings, matched exactly: "Yes" is known and "yES" is not. The
// override pass does not use it and goes by PlainCoreBool and ParseBoolWeak.
std::optional<bool> YAMLBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "y",  "Y", "yes",
                                               "Yes",  "YES",  "on",   "On", "ON"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "n",   "N",  "no",
                                                "No",    "NO",    "off",   "Off", "OFF"};
  if (std::ranges::find(kTrue, s) != std::end(kTrue)) return true;
  if (std::ranges::find(kFalse, s) != std::end(kFalse)) return false;
  return std::nullopt;
}

// Scalars resolved as YAML booleans when they are plain (the core schema's forms only).
std::optional<bool> PlainCoreBool(const YAML::Node& n) {
  if (!n.IsScalar() || !IsPlain(n)) return std::nullopt;
  const std::string& s = n.Scalar();
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Takes the scalar as written, quoted or not, so a plain 007 stays "007" here. A null leaves out
// as it was.
void DecodeText(const YAML::Node& n, std::string& out) {
  if (IsNullNode(n)) return;
  if (!n.IsScalar()) Mismatch(n, "string");
  out = n.Scalar();
}

// Quoted text is refused even when it spells a boolean: "true" in quotes is a string to YAML.
void DecodeBool(const YAML::Node& n, bool& out) {
  if (IsNullNode(n)) return;
  if (!n.IsScalar() || !IsPlain(n)) Mismatch(n, "bool");
  auto b = YAMLBool(n.Scalar());
  if (!b) Mismatch(n, "bool");
  out = *b;
}

// The value must be plain, so a quoted "8080" is an error. The check also proves that the second
// ParseGoInt call yields a value, which makes the dereference valid.
void DecodeInt(const YAML::Node& n, int64_t& out) {
  if (IsNullNode(n)) return;
  if (!n.IsScalar() || !IsPlainInt(n)) Mismatch(n, "int64");
  out = *ParseGoInt(n.Scalar());
}

// Accepts text such as 1h30m, plain or quoted. A plain 0 is refused as an integer, while a quoted
// "0" reaches ParseDuration and gives zero. For PlainCoreBool it is the presence of a result that
// counts, so false is turned away just as true is.
void DecodeDuration(const YAML::Node& n, Duration& out) {
  if (IsNullNode(n)) return;
  // A plain number is an integer or float to YAML, never a duration.
  if (!n.IsScalar() || IsPlainInt(n) || IsPlainFloat(n) || PlainCoreBool(n)) {
    Mismatch(n, "time.Duration");
  }
  auto d = ParseDuration(n.Scalar());
  if (!d) {
    throw DecodeError{fmt::format("line {}: cannot unmarshal `{}` into time.Duration: {}", Line(n),
                                  n.Scalar(), d.error().Text())};
  }
  out = *d;
}

void DecodeTextList(const YAML::Node& n, std::vector<std::string>& out) {
  if (IsNullNode(n)) return;
  if (!n.IsSequence()) Mismatch(n, "[]string");
  // A list in the file replaces the one already in the field instead of adding to it. An empty
  // sequence therefore empties it, whereas a null above leaves it alone.
  out.clear();
  for (const auto& item : n) {
    // A fresh string for each item means a null item is stored as an empty string: [a, ~] gives
    // "a" and "".
    std::string s;
    DecodeText(item, s);
    out.push_back(std::move(s));
  }
}

// Works on the scalar's text without regard to quoting, so both the words and the numbers are
// accepted plain or quoted. "all" is stored as -1.
void DecodeAcks(const YAML::Node& n, int64_t& out) {
  if (IsNullNode(n)) return;
  if (!n.IsScalar()) Mismatch(n, "kafka.RequiredAcks");
  const std::string& s = n.Scalar();
  if (s == "none" || s == "0")
    out = 0;
  else if (s == "one" || s == "1")
    out = 1;
  else if (s == "all" || s == "-1")
    out = -1;
  else {
    throw DecodeError{fmt::format("line {}: required acks must be one of none, one, or all, not {}",
                                  Line(n), Quote(s))};
  }
}

// A byte size: a plain integer, or a number with a unit (B, KiB, MiB, GiB, KB, MB, GB).
void DecodeSize(const YAML::Node& n, int64_t& out) {
  if (IsNullNode(n)) return;
  if (!n.IsScalar()) Mismatch(n, "size");
  // Plain integers take every form ParseGoInt knows, including a minus sign, so callers that need
  // a lower bound must check it themselves, as DecodePreview and the audit queue do.
  if (IsPlainInt(n)) {
    out = *ParseGoInt(n.Scalar());
    return;
  }
  const std::string& s = n.Scalar();
  // Splits the text at the first non-digit: "64KiB" has two digits and the unit "KiB", giving 64 *
  // 1024 = 65536. The unit must match to the letter, so "64 KiB" with a space and "64kib" fail,
  // and so does a quoted "64", whose unit is empty.
  size_t digits = 0;
  while (digits < s.size() && std::isdigit(static_cast<unsigned char>(s[digits]))) ++digits;
  static constexpr std::pair<std::string_view, int64_t> kUnits[] = {
      {"B", 1},     {"KiB", 1 << 10}, {"MiB", 1 << 20},  {"GiB", int64_t{1} << 30},
      {"KB", 1000}, {"MB", 1000000},  {"GB", 1000000000}};
  const std::string_view unit = std::string_view(s).substr(digits);
  const auto* u = std::ranges::find_if(kUnits, [&](const auto& x) { return x.first == unit; });
  int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + digits, value);
  // The order of these tests matters: the unit must be known to exist before its factor is read.
  // Dividing the limit by the factor finds an overflow before the multiplication below could cause
  // one.
  if (digits == 0 || ec != std::errc() || u == std::end(kUnits) || value > INT64_MAX / u->second) {
    throw DecodeError{fmt::format(
        "line {}: cannot unmarshal `{}` into a size (bytes, or a number with B, KiB, MiB or GiB)",
        Line(n), s)};
  }
  out = value * u->second;
}

// "off", "auto" or a size up to kMaxPreviewBytes.
void DecodePreview(const YAML::Node& n, int64_t& out) {
  if (IsNullNode(n)) return;
  if (n.IsScalar() && n.Scalar() == kPreviewOffText) {
    out = kPreviewOff;
    return;
  }
  if (n.IsScalar() && n.Scalar() == kPreviewAutoText) {
    out = kPreviewAuto;
    return;
  }
  // The size goes into a local first, so out changes just when the range check has passed. That
  // check is also what stops a plain negative number, which DecodeSize lets through.
  int64_t bytes = 0;
  DecodeSize(n, bytes);
  if (bytes < 0 || bytes > kMaxPreviewBytes) {
    throw DecodeError{fmt::format(
        "line {}: dlp_connections.preview must be off, auto or a size from 0 to {} bytes", Line(n),
        kMaxPreviewBytes)};
  }
  out = bytes;
}

// Walks a mapping: each known key is handed to its decoder; unknown keys are ignored.
using FieldDecoder = std::function<void(const YAML::Node&)>;
// One expected key and the action for its value. The decoders capture the target objects by
// reference, which holds because the lists are built in the DecodeMap call and used before it
// returns.
struct Key {
  std::string_view name;
  FieldDecoder decode;
};

// The walk follows the file, so decoders run in the order the keys are written there and not in
// the order of the list. Keys missing from the file trigger nothing and leave their fields at
// their defaults. A null section does the same, while a scalar or sequence in its place is an
// error.
void DecodeMap(const YAML::Node& n, std::initializer_list<Key> keys) {
  if (IsNullNode(n)) return;
  if (!n.IsMap()) Mismatch(n, "struct");
  // Duplicates are looked for among the names of this one mapping, unknown names included. The
  // comparison is by exact spelling: "env" and "Env" are two keys here, and the second is ignored
  // as unknown, though Leaf will later match it.
  std::vector<std::string> seen;
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const std::string& name = kv.first.Scalar();
    if (std::ranges::find(seen, name) != seen.end()) {
      throw DecodeError{
          fmt::format("line {}: mapping key {} already defined", Line(kv.first), Quote(name))};
    }
    seen.push_back(name);
    for (const auto& k : keys) {
      if (k.name == name) k.decode(kv.second);
    }
  }
}

// These helpers build a Key whose lambda writes straight into obj.field. The key is the spelling
// in the file and the field is the C++ member, and the two may differ, as with tls_enabled and
// enabled. obj is evaluated inside the lambda, so it must name something that outlives the
// DecodeMap call.
#define TEXT(obj, key, field)                                   \
  Key {                                                         \
    key, [&](const YAML::Node& v) { DecodeText(v, obj.field); } \
  }
#define BOOL(obj, key, field)                                   \
  Key {                                                         \
    key, [&](const YAML::Node& v) { DecodeBool(v, obj.field); } \
  }
#define INT(obj, key, field)                                   \
  Key {                                                        \
    key, [&](const YAML::Node& v) { DecodeInt(v, obj.field); } \
  }
#define DUR(obj, key, field)                                        \
  Key {                                                             \
    key, [&](const YAML::Node& v) { DecodeDuration(v, obj.field); } \
  }

// Shared by the Kafka reader and writer, whose auth_config sections have the same shape. The
// password_file entries are stored here merely as paths; ReadSecretFiles opens them after both
// passes are done.
void DecodeAuth(const YAML::Node& n, AuthConfig& a) {
  DecodeMap(
      n, {
             BOOL(a, "enabled", enabled),
             Key{"tls",
                 [&](const YAML::Node& t) {
                   DecodeMap(
                       t, {TEXT(a.tls, "cert_ca", cert_ca),
                           BOOL(a.tls, "skip_verify", insecure_skip_verify),
                           TEXT(a.tls, "cert_file", cert_file), TEXT(a.tls, "key_file", key_file),
                           Key{"key_store", [&](const YAML::Node& k) {
                                 auto& ks = a.tls.key_store;
                                 DecodeMap(k, {BOOL(ks, "enabled", enabled),
                                               TEXT(ks, "location", location),
                                               TEXT(ks, "password", password),
                                               TEXT(ks, "password_file", password_file)});
                               }}});
                 }},
             Key{"sasl",
                 [&](const YAML::Node& s) {
                   DecodeMap(
                       s, {TEXT(a.sasl, "mechanism", mechanism),
                           TEXT(a.sasl, "user_name", user_name), TEXT(a.sasl, "password", password),
                           TEXT(a.sasl, "password_file", password_file)});
                 }},
         });
}

// Describes the file's layout as nested key lists: a nested section is a Key whose decoder calls
// DecodeMap again on its own node. To add a setting, list it at its level here; without that, its
// key is ignored silently.
void DecodeConfig(const YAML::Node& root, Config& c) {
  auto& d = c.dlp;
  auto& k = c.kafka;
  DecodeMap(
      root,
      {
          TEXT(c, "env", env),
          Key{"dlp",
              [&](const YAML::Node& n) {
                // The file keeps this section flat, while the record splits it: keys from one
                // mapping land in d, d.icap and d.tls.
                DecodeMap(
                    n,
                    {BOOL(d, "config_template_enabled", config_template_enabled),
                     BOOL(d, "cloud_templates_enabled", cloud_templates_enabled),
                     DUR(d, "cloud_templates_cache_ttl", cloud_templates_cache_ttl),
                     INT(d, "cloud_templates_cache_max_entries", cloud_templates_cache_max_entries),
                     DUR(d.icap, "default_timeout", default_timeout), TEXT(d.icap, "host", host),
                     INT(d.icap, "port", port), TEXT(d.icap, "full_path", full_path),
                     TEXT(d.icap, "fast_path", fast_path), TEXT(d.icap, "template", template_text),
                     TEXT(d.icap, "secure_data", secure_data),
                     BOOL(d.icap, "secure_test_enabled", secure_test_enabled),
                     TEXT(d.icap, "insecure_data", insecure_data),
                     BOOL(d.icap, "insecure_test_enabled", insecure_test_enabled),
                     BOOL(d.tls, "tls_enabled", enabled), BOOL(d.tls, "tls_verify", verify)});
              }},
          Key{"grpc_server",
              [&](const YAML::Node& n) {
                auto& g = c.grpc_server;
                // max_in_flight_bytes and upload_min_rate are read as plain integers, so a value
                // with a unit such as 64MiB is refused here, unlike the audit queue's size.
                DecodeMap(
                    n,
                    {TEXT(g, "address", address), DUR(g, "start_timeout", start_timeout),
                     DUR(g, "upload_idle_timeout", upload_idle_timeout),
                     INT(g, "upload_min_rate", upload_min_rate),
                     DUR(g, "upload_rate_period", upload_rate_period),
                     DUR(g, "drain_timeout", drain_timeout), INT(g, "max_in_flight", max_in_flight),
                     INT(g, "max_in_flight_bytes", max_in_flight_bytes),
                     DUR(g, "max_connection_age", max_connection_age),
                     DUR(g, "max_connection_age_grace", max_connection_age_grace),
                     DUR(g, "max_connection_idle", max_connection_idle),
                     DUR(g, "keepalive_min_ping_interval", keepalive_min_ping_interval),
                     BOOL(g, "keepalive_permit_without_calls", keepalive_permit_without_calls),
                     INT(g, "max_concurrent_streams", max_concurrent_streams),
                     BOOL(g, "health", health), BOOL(g, "reflection", reflection),
                     Key{"tls", [&](const YAML::Node& t) {
                           DecodeMap(t, {BOOL(g.mtls, "enabled", enabled), TEXT(g.mtls, "ca", ca),
                                         TEXT(g.mtls, "cert", cert), TEXT(g.mtls, "key", key)});
                         }}});
              }},
          Key{"kafka",
              [&](const YAML::Node& n) {
                DecodeMap(
                    n,
                    {
                        BOOL(k, "enabled", enabled),
                        Key{"writer",
                            [&](const YAML::Node& w) {
                              // The wc reference is taken outside the inner lambdas, which capture
                              // it. It refers into c, so what they write ends up in the caller's
                              // Config.
                              auto& wc = k.writer.writer_config;
                              DecodeMap(w, {BOOL(k.writer, "logging_enabled", logging_enabled),
                                            Key{"writer_config",
                                                [&](const YAML::Node& x) {
                                                  DecodeMap(
                                                      x, {Key{"hosts",
                                                              [&](const YAML::Node& v) {
                                                                DecodeTextList(v, wc.hosts);
                                                              }},
                                                          TEXT(wc, "topic", topic),
                                                          Key{"required_acks",
                                                              [&](const YAML::Node& v) {
                                                                DecodeAcks(v, wc.required_acks);
                                                              }},
                                                          INT(wc, "batch_size", batch_size),
                                                          DUR(wc, "batch_timeout", batch_timeout)});
                                                }},
                                            Key{"auth_config", [&](const YAML::Node& a) {
                                                  DecodeAuth(a, k.writer.auth_config);
                                                }}});
                            }},
                        Key{"reader",
                            [&](const YAML::Node& r) {
                              auto& rc = k.reader.reader_config;
                              // reader_config fills the nested record, while the keys beside it,
                              // such as session_timeout, belong to the reader itself. A key put at
                              // the wrong level is not reported, just ignored.
                              DecodeMap(
                                  r, {Key{"reader_config",
                                          [&](const YAML::Node& x) {
                                            DecodeMap(
                                                x,
                                                {Key{"hosts",
                                                     [&](const YAML::Node& v) {
                                                       DecodeTextList(v, rc.hosts);
                                                     }},
                                                 TEXT(rc, "topic", topic), TEXT(rc, "group", group),
                                                 DUR(rc, "dial_timeout", dial_timeout),
                                                 DUR(rc, "max_wait", max_wait),
                                                 DUR(rc, "commit_interval", commit_interval),
                                                 DUR(rc, "commit_timeout", commit_timeout),
                                                 DUR(rc, "handle_timeout", handle_timeout),
                                                 TEXT(rc, "reader_type", reader_type)});
                                          }},
                                      BOOL(k.reader, "logging_enabled", logging_enabled),
                                      INT(k.reader, "max_in_flight", max_in_flight),
                                      INT(k.reader, "max_in_flight_bytes", max_in_flight_bytes),
                                      DUR(k.reader, "session_timeout", session_timeout),
                                      TEXT(k.reader, "group_instance_id", group_instance_id),
                                      Key{"auth_config", [&](const YAML::Node& a) {
                                            DecodeAuth(a, k.reader.auth_config);
                                          }}});
                            }},
                    });
              }},
          Key{"dlp_connections",
              [&](const YAML::Node& n) {
                // This d hides the outer one, which refers to c.dlp; within this section it means
                // the connection settings.
                auto& d = c.dlp_connections;
                DecodeMap(
                    n,
                    {BOOL(d, "reuse", reuse), INT(d, "max_per_endpoint", max_per_endpoint),
                     DUR(d, "queue_timeout", queue_timeout), DUR(d, "idle_timeout", idle_timeout),
                     INT(d, "max_requests", max_requests), INT(d, "failure_limit", failure_limit),
                     DUR(d, "failure_window", failure_window),
                     DUR(d, "revival_delay", revival_delay), DUR(d, "options_ttl", options_ttl),
                     TEXT(d, "tls_ca_file", tls_ca_file),
                     Key{"tls_pins", [&](const YAML::Node& v) { DecodeTextList(v, d.tls_pins); }},
                     Key{"preview", [&](const YAML::Node& v) { DecodePreview(v, d.preview); }}});
              }},
          Key{"metrics",
              [&](const YAML::Node& n) { DecodeMap(n, {TEXT(c.metrics, "address", address)}); }},
          Key{"audit",
              [&](const YAML::Node& n) {
                auto& a = c.audit;
                DecodeMap(n, {BOOL(a, "enabled", enabled), TEXT(a, "path", path),
                              Key{"digest",
                                  [&](const YAML::Node& v) {
                                    DecodeText(v, a.digest);
                                    // The check looks at the stored field and not at the node, so
                                    // after a null value it judges the digest that was there
                                    // before.
                                    if (a.digest != kDigestSHA256 && a.digest != kDigestNone) {
                                      throw DecodeError{fmt::format(
                                          "line {}: audit.digest must be sha256 or none, not {}",
                                          Line(v), Quote(a.digest))};
                                    }
                                  }},
                              Key{"max_queue", [&](const YAML::Node& v) {
                                    DecodeSize(v, a.max_queue);
                                    // DecodeSize allows zero and negative plain integers, so the
                                    // lower bound is set here. As with the digest, a null value
                                    // leads to a check of the number already stored.
                                    if (a.max_queue <= 0) {
                                      throw DecodeError{fmt::format(
                                          "line {}: audit.max_queue must be above 0", Line(v))};
                                    }
                                  }}});
                // Has to wait until the whole section is read, since enabled and path may come in
                // either order. It runs whenever the file has an audit key, even with a null
                // value, and then judges the fields as they stand.
                if (a.enabled && a.path.empty()) {
                  throw DecodeError{fmt::format(
                      "line {}: audit.path is empty (\"-\" is standard output)", Line(n))};
                }
              }},
          Key{"monitor",
              [&](const YAML::Node& n) {
                auto& m = c.monitor;
                DecodeMap(n, {BOOL(m, "all", all), Key{"organizations", [&](const YAML::Node& v) {
                                                         DecodeTextList(v, m.organizations);
                                                       }}});
              }},
          Key{"logger",
              [&](const YAML::Node& n) {
                auto& l = c.logger;
                DecodeMap(n, {INT(l, "log_level", level), TEXT(l, "udp_address", udp_address),
                              BOOL(l, "write_to_file", write_to_file),
                              TEXT(l, "logs_file_path", logs_file_path)});
              }},
          Key{"grpc_services",
              [&](const YAML::Node& n) {
                DecodeMap(
                    n,
                    {Key{"capi", [&](const YAML::Node& s) {
                           auto& g = c.grpc_services.capi;
                           DecodeMap(
                               s,
                               {TEXT(g, "host", host), DUR(g, "request_timeout", request_timeout),
                                Key{"ssl", [&](const YAML::Node& x) {
                                      DecodeMap(x,
                                                {BOOL(g.ssl, "enabled", enabled),
                                                 TEXT(g.ssl, "ca_key_path", ca_key_path),
                                                 TEXT(g.ssl, "private_key_path", private_key_path),
                                                 TEXT(g.ssl, "public_key_path", public_key_path),
                                                 BOOL(g.ssl, "skip_tls_verify", skip_tls_verify)});
                                    }}});
                         }}});
              }},
      });
}

#undef TEXT
#undef BOOL
#undef INT
#undef DUR

// --- the override pass -------------------------------------------------------------------------

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The leaf at a lower-case key path, matching the file's keys ignoring case (the last one wins).
// yaml-cpp's Node::operator= writes through to the node a handle already refers to, so a walk
// must rebind its handles with reset() (and emplace() into the optional); assigning would
// rewrite the loaded tree under the walk.
std::optional<YAML::Node> Leaf(const YAML::Node& root,
                               std::initializer_list<std::string_view> path) {
  YAML::Node cur;
  cur.reset(root);
  for (auto part : path) {
    // A parent that is missing, null or a scalar ends the search with no leaf, and the override
    // functions then leave their field alone.
    if (!cur.IsMap()) return std::nullopt;
    std::optional<YAML::Node> next;
    for (const auto& kv : cur) {
      // No stop at the first match: emplace replaces the earlier hit. With "env: a" followed by
      // "ENV: b" the result is b, although the first pass read a. The path parts must be given in
      // lower case, because just the file's side is folded.
      if (kv.first.IsScalar() && Lower(kv.first.Scalar()) == part) next.emplace(kv.second);
    }
    // The environment is consulted after a leaf is found, so a variable has no effect when the
    // file does not contain its key.
    if (!next) return std::nullopt;
    cur.reset(*next);
  }
  // A null value still counts as a leaf; the callers turn it into an empty string, false or 0.
  if (cur.IsMap() || cur.IsSequence()) return std::nullopt;
  return cur;
}

// The environment's value for a known leaf, when set and not empty.
std::optional<std::string> EnvFor(std::initializer_list<std::string_view> path) {
  std::string name(kEnvPrefix);
  name += '_';
  bool first = true;
  for (auto p : path) {
    if (!first) name += "__";
    first = false;
    for (char c : p) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// A different set from YAMLBool: 1, 0, t and f are in, while yes, no, on and off are out. A plain
// "kafka.enabled" value of yes thus decodes in the first pass and is refused in the second.
std::optional<bool> ParseBoolWeak(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

// Weak conversion to text changes what the first pass stored: a plain true becomes "1", a plain
// 0x10 becomes "16", and a null clears the field where DecodeText had kept the default. Quoted
// scalars keep their text. An environment value is taken as it is, without conversion.
Status OverrideText(const YAML::Node& root, std::initializer_list<std::string_view> path,
                    std::string& out) {
  auto leaf = Leaf(root, path);
  if (!leaf) return {};
  if (auto env = EnvFor(path)) {
    out = *env;
  } else if (IsNullNode(*leaf)) {
    out.clear();
  } else if (auto b = PlainCoreBool(*leaf)) {
    out = *b ? "1" : "0";
  } else if (IsPlainInt(*leaf)) {
    out = std::to_string(*ParseGoInt(leaf->Scalar()));
  } else {
    out = leaf->Scalar();
  }
  return {};
}

// Tries the environment first, then the plain forms of the leaf, and leaves the remaining text to
// ParseBoolWeak. A null sets false, even where the field's default or the first pass had true.
Status OverrideBool(const YAML::Node& root, std::initializer_list<std::string_view> path,
                    std::string_view field, bool& out) {
  auto leaf = Leaf(root, path);
  if (!leaf) return {};
  auto env = EnvFor(path);
  if (!env && IsNullNode(*leaf)) {
    out = false;
    return {};
  }
  if (!env) {
    if (auto b = PlainCoreBool(*leaf)) {
      out = *b;
      return {};
    }
    if (IsPlainInt(*leaf)) {
      out = *ParseGoInt(leaf->Scalar()) != 0;
      return {};
    }
  }
  const std::string text = env ? *env : leaf->Scalar();
  // EnvFor does not return empty text and a plain empty scalar is null, so what arrives here is a
  // quoted "". It counts as false.
  if (text.empty()) {
    out = false;
    return {};
  }
  auto b = ParseBoolWeak(text);
  if (!b) {
    return Fail(fmt::format(
        "1 error(s) decoding:\n\n* cannot parse '{}' as bool: strconv.ParseBool: parsing {}: "
        "invalid syntax",
        field, Quote(text)));
  }
  out = *b;
  return {};
}

// Mirrors OverrideBool for numbers: null and a quoted "" give 0, and a plain true or false gives 1
// or 0. Environment text goes through ParseGoInt, so "0x2" is accepted as 2. A number outside
// int64_t gets the same message as malformed text.
Status OverrideInt(const YAML::Node& root, std::initializer_list<std::string_view> path,
                   std::string_view field, int64_t& out) {
  auto leaf = Leaf(root, path);
  if (!leaf) return {};
  auto env = EnvFor(path);
  if (!env) {
    if (IsNullNode(*leaf)) {
      out = 0;
      return {};
    }
    if (auto b = PlainCoreBool(*leaf)) {
      out = *b ? 1 : 0;
      return {};
    }
  }
  const std::string text = env ? *env : leaf->Scalar();
  if (text.empty()) {
    out = 0;
    return {};
  }
  auto v = ParseGoInt(text);
  if (!v) {
    return Fail(fmt::format(
        "1 error(s) decoding:\n\n* cannot parse '{}' as int: strconv.ParseInt: parsing {}: "
        "invalid syntax",
        field, Quote(text)));
  }
  out = *v;
  return {};
}

// Must run after DecodeConfig, whose values it overwrites. A root that is not a map, as for an
// empty file, skips the environment too. The first failure ends the pass with earlier fields
// already changed, which does no harm because NewConfig then discards the record.
Status ApplyOverrides(const YAML::Node& root, Config& c) {
  if (!root.IsMap()) return {};
  if (auto st = OverrideText(root, {"env"}, c.env); !st) return st;
  if (auto st = OverrideBool(root, {"kafka", "enabled"}, "Kafka.Enabled", c.kafka.enabled); !st)
    return st;
  return OverrideInt(root, {"logger", "log_level"}, "LOGGER.LOG_LEVEL", c.logger.level);
}

// Reads the file as raw bytes, and serves both the configuration and the password files, so one
// size limit covers both.
Expected<std::string> ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string data;
  char buf[64 * 1024];
  while (true) {
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n > 0) data.append(buf, n);
    // Checked after each block, so an oversized or endless file is given up once the limit is
    // passed, with at most one 64 KiB block held beyond it.
    if (data.size() > kMaxConfigBytes) {
      std::fclose(f);
      return Fail(fmt::format("read {}: file larger than {} bytes", path, kMaxConfigBytes));
    }
    // A short block means either end of file or a read error; ferror below tells them apart.
    if (n < sizeof buf) break;
  }
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may itself change errno.
  const int err = errno;
  std::fclose(f);
  if (failed) return Fail(fmt::format("read {}: {}", path, std::strerror(err)));
  return data;
}

}  // namespace

bool Config::IsDevEnv() const { return domain::EqualFold(env, "dev"); }

// Sums number and unit pairs in nanoseconds: "1h30m" is 3600e9 + 30 * 60e9 = 5400e9. A sign may
// stand just at the front and covers the whole sum. Pairs may repeat a unit or come in any order.
Expected<Duration> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one value that needs no unit, with or without a sign. "0.0" does not match and
  // ends in the missing unit error.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    // Records that a digit was seen on either side of the point, so ".5s" and "1.s" pass while
    // ".s" is refused.
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      value = value * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        value += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return invalid();
    // The unit runs up to the next digit or point. A sign or space in the middle becomes part of
    // it, so "1h -30m" fails with the unknown unit "h -".
    size_t u = i;
    while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') ++u;
    const std::string_view unit = s.substr(i, u - i);
    long double mult = 0;
    // Microseconds have three spellings: "us", and in UTF-8 the micro sign U+00B5 or the Greek
    // letter mu U+03BC before the s.
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1e3L;
    else if (unit == "ms")
      mult = 1e6L;
    else if (unit == "s")
      mult = 1e9L;
    else if (unit == "m")
      mult = 60e9L;
    else if (unit == "h")
      mult = 3600e9L;
    else if (unit.empty())
      return Fail("time: missing unit in duration " + Quote(orig));
    else
      return Fail("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig));
    total += value * mult;
    // Tested after each pair and before the conversion below, because turning a floating value
    // beyond the range of int64_t into an integer has no defined result.
    if (total > static_cast<long double>(INT64_MAX)) return invalid();
    s.remove_prefix(u);
  }
  // Fractions of a nanosecond are rounded to the nearest whole one, so "1.6ns" becomes 2.
  const auto ns = static_cast<int64_t>(std::llround(total));
  return Duration(neg ? -ns : ns);
}

namespace {

// Passwords handed over as files (systemd's LoadCredential=, an orchestrator's secret volume):
// the file's content, less one trailing line feed, is the password. Only the path is ever said.
Status ReadSecretFile(std::string_view key, const std::string& path, std::string& password) {
  if (path.empty()) return {};
  auto text = ReadFile(path);
  if (!text) return Fail(fmt::format("{}: {}", key, text.error().Text()));
  // Editors and echo tend to end a file with a line feed. Just one is dropped, so a password that
  // really ends in one can be stored by adding a second; a carriage return stays.
  if (text->ends_with('\n')) text->pop_back();
  password = std::move(*text);
  return {};
}

// Does not look at the enabled flags: a password_file set in a section that is switched off must
// still be readable, or loading fails. The first failure ends the loop.
Status ReadSecretFiles(Config& cfg) {
  // The pairs hold pointers into cfg, so the loop copies the pointers and the passwords are
  // written to the caller's record.
  for (auto [name, auth] : {std::pair{"kafka.reader", &cfg.kafka.reader.auth_config},
                            std::pair{"kafka.writer", &cfg.kafka.writer.auth_config}}) {
    auto& ks = auth->tls.key_store;
    if (auto st = ReadSecretFile(fmt::format("{}.auth_config.tls.key_store.password_file", name),
                                 ks.password_file, ks.password);
        !st) {
      return st;
    }
    if (auto st = ReadSecretFile(fmt::format("{}.auth_config.sasl.password_file", name),
                                 auth->sasl.password_file, auth->sasl.password);
        !st) {
      return st;
    }
  }
  return {};
}

}  // namespace

// Read, decode, override, then fetch the passwords; each step needs the one before it. The Config
// is handed out just when all of them succeed, so a caller does not see a half-filled one. Read
// and decode errors are returned without logging, while a bad extension or failed override is
// logged as well.
Expected<Config> NewConfig(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return std::unexpected(data.error());

  YAML::Node root;  // empty handle: the first assignment binds it
  Config cfg;
  // DecodeError is not a std::exception and needs its own handler. YAML::Exception is one, so its
  // handler must come before the general one or it would not be reached.
  try {
    root = YAML::Load(*data);
    DecodeConfig(root, cfg);
  } catch (const DecodeError& e) {
    return Fail(std::string(kErrDecode) + "yaml: unmarshal errors:\n  " + e.text);
  } catch (const YAML::Exception& e) {
    return Fail(std::string(kErrDecode) + "yaml: " + e.what());
  } catch (const std::exception& e) {
    return Fail(std::string(kErrDecode) + e.what());
  }

  // The override reader picks its parser by the file name's extension.
  const auto slash = path.rfind('/');
  // The directory part is cut off first, so a dot in it is not mistaken for an extension: for
  // "/etc/app.d/config" the extension is empty and the file is refused.
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = base.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : base.substr(dot + 1);
  // The comparison is case-sensitive, so "config.YAML" is refused. As decoding has already run, a
  // file with both a bad extension and bad content reports the content.
  if (ext != "yaml" && ext != "yml") {
    Error err("Unsupported Config Type " + Quote(ext));
    log::PlainLog(fmt::format("conf [{}] read err: {}", path, err.Text()));
    return Fail(std::move(err));
  }

  if (auto st = ApplyOverrides(root, cfg); !st) {
    log::PlainLog(std::string(kErrUnmarshall) + st.error().Text());
    return std::unexpected(st.error());
  }
  // Comes last because the paths it opens are themselves settings from the decoded file.
  if (auto st = ReadSecretFiles(cfg); !st) return std::unexpected(st.error());
  return cfg;
}

}  // namespace veltrane::config
