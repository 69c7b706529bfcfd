// Structured JSON-lines logger. A logger is a cheap value: an immutable core shared by all of its
// children (level, outputs, clock) plus its own name and fields. Every record is encoded once into
// one line and written to each output with a single write, so lines never interleave.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.h"

namespace veltrane::log {

enum class Level : int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5,
};

// Bounds of one record: a text field's encoded value, the message, and the whole line, which must
// fit one UDP datagram to reach the collector. Texts from outside (block pages, errors quoting
// answers, caller URLs and metadata) can be any size.
inline constexpr size_t kMaxFieldBytes = 4 << 10;
inline constexpr size_t kMaxMessageBytes = 8 << 10;
inline constexpr size_t kMaxRecordBytes = 64000;
inline constexpr std::string_view kRecordTruncatedKey = "record_truncated_bytes";

// One key with its value already encoded as JSON.
struct Field {
  std::string key;
  std::string json;
};

// Values longer than kMaxFieldBytes (encoded) are cut and marked.
Field String(std::string_view key, std::string_view value);
Field Int(std::string_view key, int64_t value);
Field Bool(std::string_view key, bool value);
Field Float(std::string_view key, double value);
// Durations print as a floating-point number of seconds.
Field Duration(std::string_view key, std::chrono::nanoseconds value);
// An error under the key "error".
Field Err(const Error& err);
Field NamedErr(std::string_view key, const Error& err);
// A value that is already valid JSON (an object, say).
Field Raw(std::string_view key, std::string json);

// A destination of encoded lines.
class Output {
 public:
  virtual ~Output() = default;
  // Writes one whole record (line feed included).
  virtual Status Write(std::string_view line) = 0;
  // Opens its file again before the next write (after a rotation); others have none.
  virtual void Reopen() {}
};

// A message together with the place that logged it.
struct Msg {
  template <typename S>
  requires std::convertible_to<const S&, std::string_view> Msg(
      const S& s, std::source_location where = std::source_location::current())
      : text(s), loc(where) {}
  std::string_view text;
  std::source_location loc;
};

struct Core;

// Fields encoded once for loggers made many times with them (a server's per-call loggers).
class EncodedFields {
 public:
  EncodedFields(std::initializer_list<Field> fields);

 private:
  friend class LoggerBuilder;
  std::string json_;
};

class Logger {
 public:
  // A logger that discards every record.
  Logger();

  struct Options {
    int64_t level = 0;  // taken as a signed 8-bit number
    std::vector<std::unique_ptr<Output>> outputs;
    // For tests: a fixed clock, a fixed zone, and what a fatal record does at the end.
    std::function<std::chrono::system_clock::time_point()> clock;
    std::function<void()> on_fatal;
    bool utc = false;
    std::string caller_override;
  };
  explicit Logger(Options opts);

  Logger With(std::initializer_list<Field> fields) const;
  Logger With(const std::vector<Field>& fields) const;
  // A name added to a named logger is joined to it with ".".
  Logger Named(std::string_view name) const;

  bool Enabled(Level level) const;

  void Debug(Msg msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kDebug, msg, fields);
  }
  void Info(Msg msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kInfo, msg, fields);
  }
  void Warn(Msg msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kWarn, msg, fields);
  }
  void Error(Msg msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kError, msg, fields);
  }
  void DPanic(Msg msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kDPanic, msg, fields);
  }
  // Writes the record, then throws std::runtime_error with the message.
  void Panic(Msg msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kPanic, msg, fields);
  }
  // Writes the record (if enabled), flushes every output and ends the process with status 1.
  [[noreturn]] void Fatal(Msg msg, std::initializer_list<Field> fields = {}) const;

  // The format-string form: fmt syntax ("{}") with the arguments.
  template <typename... Args>
  void Logf(Level level, Msg format, Args&&... args) const {
    if (!Enabled(level) && level < Level::kPanic) return;
    std::string text;
    try {
      text = fmt::vformat(format.text, fmt::make_format_args(args...));
    } catch (const std::exception&) {
      text = std::string(format.text);
    }
    Log(level, Msg(text, format.loc), {});
  }
  template <typename... Args>
  void Errorf(Msg format, Args&&... args) const {
    Logf(Level::kError, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Infof(Msg format, Args&&... args) const {
    Logf(Level::kInfo, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnf(Msg format, Args&&... args) const {
    Logf(Level::kWarn, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debugf(Msg format, Args&&... args) const {
    Logf(Level::kDebug, format, std::forward<Args>(args)...);
  }

  void Log(Level level, const Msg& msg, std::initializer_list<Field> fields) const;
  // Every output writes at once; kept so that callers say where the log must be complete.
  void Flush() const {}
  // Every output with a file opens it again before its next write.
  void Reopen() const;
  // Runs `write` on standard output while none of this log's lines is being written there:
  // another writer of standard output (the decision records) never interleaves with the log.
  Status WithStandardOutput(const std::function<Status(int fd)>& write) const;
  // The level of this logger and every one made from it (a reload); as the configuration's
  // log_level.
  void SetLevel(int64_t level) const;

 private:
  friend class LoggerBuilder;
  std::shared_ptr<const Core> core_;
  std::string name_;
  std::string fields_json_;  // ",\"k\":v" for each field of With, oldest first
};

// A child logger whose fields are encoded straight into it, with no Field made per value: for
// loggers made per call. The fields come in the order they are added.
class LoggerBuilder {
 public:
  explicit LoggerBuilder(const Logger& parent, size_t reserve = 0);
  // Encoded as String() encodes it.
  LoggerBuilder& String(std::string_view key, std::string_view value);
  LoggerBuilder& Add(const EncodedFields& fields);
  // Once: the builder is empty afterwards.
  Logger Build() { return std::move(logger_); }

 private:
  Logger logger_;
};

// The process logger's settings, in the order the logger section lists them.
struct LoggerConfig {
  int64_t level = 0;
  std::string udp_address;
  bool write_to_file = false;
  std::string logs_file_path;
};

inline constexpr std::string_view kErrEmptyLogsFilePath = "empty logs file path";
inline constexpr std::string_view kServiceName = "veltrane";

// Standard output, then the UDP collector (when an address is set), then the file (when on).
Expected<Logger> NewLogger(const LoggerConfig& cfg);
// NewLogger with the field service_name on every record.
Expected<Logger> InitLogger(int64_t level, std::string_view udp_address, bool write_to_file,
                            std::string_view logs_file_path);

// The plain process logger used before the structured one exists: a local date and time as
// year/month/day hours:minutes:seconds, a blank, the message, on standard error.
void PlainLog(std::string_view message);

}  // namespace veltrane::log
