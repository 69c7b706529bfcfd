/*
 * Builds loggers and turns each record into one JSON line for the configured outputs. With, Named
 * and LoggerBuilder make children that share the parent's Core and carry their own name and
 * already encoded fields, so Log only appends those bytes after the message. Log filters by level,
 * stamps the time, bounds the line and writes it to the outputs in turn. NewLogger sets the
 * outputs up and gives up at the first that fails; PlainLog needs no logger at all.
 */
#include "log/logger.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "log/json.h"
#include "log/outputs.h"

namespace veltrane::log {

struct Core {
  // Changed by a reload while records are written: read relaxed, as a record written at the
  // old level around the change is harmless.
  mutable std::atomic<int8_t> level{0};
  // Stays true in a default-made logger, which has no clock: Enabled then turns records away
  // before Log could call the empty function.
  bool discard = true;
  std::vector<std::unique_ptr<Output>> outputs;
  // Not owned: it points at an object held by `outputs`, so it lives as long as the core.
  FdOutput* standard_output = nullptr;  // among outputs, when the log writes there
  std::function<std::chrono::system_clock::time_point()> clock;
  std::function<void()> on_fatal;
  bool utc = false;
  std::string caller_override;
};

namespace {

constexpr std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "[DEBUG]";
    case Level::kInfo:
      return "[INFO]";
    case Level::kWarn:
      return "[WARN]";
    case Level::kError:
      return "[ERROR]";
    case Level::kDPanic:
      return "[DPANIC]";
    case Level::kPanic:
      return "[PANIC]";
    case Level::kFatal:
      return "[FATAL]";
  }
  return "[UNKNOWN]";
}

// "[2026-12-15 12:06:32.120+01:00]", or "...Z]" when the offset is zero. The calendar part is
// worked out once a second per thread: records come many to a second.
std::string FormatTime(std::chrono::system_clock::time_point tp, bool utc) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  // Division rounds toward zero, so a time before 1970 leaves a negative rest: -1 ms gives secs 0
  // and millis -1, corrected here to secs -1 and millis 999.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  struct Second {
    std::time_t secs = 0;
    bool utc = false;
    bool set = false;
    std::string date;  // "[2026-12-15 12:06:32"
    std::string zone;  // "Z]" or "+01:00]"
  };
  thread_local Second cached;
  // `utc` is part of the key because one thread may write for loggers with and without it within
  // the same second.
  if (!cached.set || cached.secs != secs || cached.utc != utc) {
    std::tm tm{};
    if (utc) {
      gmtime_r(&secs, &tm);
    } else {
      localtime_r(&secs, &tm);
    }
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    cached.date = "[";
    cached.date.append(buf, n);
    // A local zone at offset zero prints "Z]" too. An offset of -12600 s becomes "-03:30]": the
    // sign is taken off first, so both divisions work on 12600.
    const long off = utc ? 0 : tm.tm_gmtoff;
    if (off == 0) {
      cached.zone = "Z]";
    } else {
      const long a = off < 0 ? -off : off;
      cached.zone = fmt::format("{}{:02d}:{:02d}]", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    }
    cached.secs = secs;
    cached.utc = utc;
    cached.set = true;
  }
  std::string out;
  out.reserve(cached.date.size() + 4 + cached.zone.size());
  out += cached.date;
  out += '.';
  out += static_cast<char>('0' + millis / 100);
  out += static_cast<char>('0' + millis / 10 % 10);
  out += static_cast<char>('0' + millis % 10);
  out += cached.zone;
  return out;
}

// The file's directory and name: "/src/app/app.cc" -> "app/app.cc".
std::string_view ShortCaller(std::string_view path) {
  // A path with fewer than two slashes comes back whole. The test for 0 also keeps `last - 1` from
  // wrapping round to npos, which would make the second search cover the whole path again.
  const size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return path;
  const size_t prev = path.rfind('/', last - 1);
  return prev == std::string_view::npos ? path : path.substr(prev + 1);
}

// A text field's value: cut at kMaxFieldBytes, however the field is made.
constexpr JSONEscape kFieldValue{.max_bytes = kMaxFieldBytes};

// ",\"key\":", the part of a field before its value.
void AppendKey(std::string& out, std::string_view key) {
  // The leading comma lets encoded fields be joined by plain appending; it stays valid JSON
  // because the level, time and message come before them in the line.
  out += ',';
  AppendJSONString(out, key);
  out += ':';
}

void AppendField(std::string& out, const Field& f) {
  AppendKey(out, f.key);
  out += f.json;
}

}  // namespace

Field String(std::string_view key, std::string_view value) {
  return {std::string(key), JSONString(value, kFieldValue)};
}
Field Int(std::string_view key, int64_t value) { return {std::string(key), std::to_string(value)}; }
Field Bool(std::string_view key, bool value) {
  return {std::string(key), value ? "true" : "false"};
}
Field Float(std::string_view key, double value) {
  // JSON has no numbers for NaN and the infinities, so they go out as quoted strings.
  if (std::isnan(value)) return {std::string(key), "\"NaN\""};
  if (std::isinf(value)) return {std::string(key), value > 0 ? "\"+Inf\"" : "\"-Inf\""};
  return {std::string(key), fmt::format("{}", value)};
}
Field Duration(std::string_view key, std::chrono::nanoseconds value) {
  return Float(key, std::chrono::duration<double>(value).count());
}
Field Err(const Error& err) { return NamedErr("error", err); }
Field NamedErr(std::string_view key, const Error& err) { return String(key, err.Text()); }
// `json` enters the line unchecked and without the per-field cut, so malformed text here spoils
// the whole record.
Field Raw(std::string_view key, std::string json) { return {std::string(key), std::move(json)}; }

EncodedFields::EncodedFields(std::initializer_list<Field> fields) {
  for (const auto& f : fields) AppendField(json_, f);
}

// Starts from a copy of the parent, so its fields come first. `reserve` is the number of bytes
// expected to be added, to spare the string from growing step by step.
LoggerBuilder::LoggerBuilder(const Logger& parent, size_t reserve) : logger_(parent) {
  logger_.fields_json_.reserve(logger_.fields_json_.size() + reserve);
}

LoggerBuilder& LoggerBuilder::String(std::string_view key, std::string_view value) {
  AppendKey(logger_.fields_json_, key);
  AppendJSONString(logger_.fields_json_, value, kFieldValue);
  return *this;
}

LoggerBuilder& LoggerBuilder::Add(const EncodedFields& fields) {
  logger_.fields_json_ += fields.json_;
  return *this;
}

Logger::Logger() : core_(std::make_shared<Core>()) {}

Logger::Logger(Options opts) {
  auto core = std::make_shared<Core>();
  // Only the low 8 bits count, read as signed: 255 becomes -1 (debug) and 256 becomes 0 (info).
  core->level = static_cast<int8_t>(static_cast<uint8_t>(opts.level & 0xFF));
  core->discard = false;
  core->outputs = std::move(opts.outputs);
  for (const auto& out : core->outputs) {
    if (auto* fd = dynamic_cast<FdOutput*>(out.get()); fd != nullptr && fd->fd() == STDOUT_FILENO) {
      core->standard_output = fd;
    }
  }
  core->clock =
      opts.clock ? std::move(opts.clock) : [] { return std::chrono::system_clock::now(); };
  core->on_fatal = std::move(opts.on_fatal);
  core->utc = opts.utc;
  core->caller_override = std::move(opts.caller_override);
  core_ = std::move(core);
}

// Keys are not compared with those already there: one given twice appears twice in the line.
Logger Logger::With(std::initializer_list<Field> fields) const {
  Logger child = *this;
  for (const auto& f : fields) AppendField(child.fields_json_, f);
  return child;
}

Logger Logger::With(const std::vector<Field>& fields) const {
  Logger child = *this;
  for (const auto& f : fields) AppendField(child.fields_json_, f);
  return child;
}

Logger Logger::Named(std::string_view name) const {
  Logger child = *this;
  if (name.empty()) return child;
  child.name_ = child.name_.empty() ? std::string(name) : child.name_ + "." + std::string(name);
  return child;
}

bool Logger::Enabled(Level level) const {
  return !core_->discard &&
         static_cast<int8_t>(level) >= core_->level.load(std::memory_order_relaxed);
}

// The level decides only whether the record is written: the throw for kPanic and the exit for
// kFatal at the end happen even when it is filtered out.
void Logger::Log(Level level, const Msg& msg, std::initializer_list<Field> fields) const {
  if (Enabled(level)) {
    const auto now = core_->clock();
    const std::string ts = FormatTime(now, core_->utc);
    std::string line;
    line.reserve(256 + msg.text.size() + fields_json_.size());
    line += "{\"level\":\"";
    line += LevelName(level);
    line += "\",\"ts\":\"";
    line += ts;
    line += '"';
    if (!name_.empty()) {
      line += ",\"logger\":";
      AppendJSONString(line, "[" + name_ + "]");
    }
    line += ",\"caller\":";
    if (core_->caller_override.empty()) {
      fmt::memory_buffer caller;  // on the stack: no allocation per record
      fmt::format_to(std::back_inserter(caller), "[{}:{}]", ShortCaller(msg.loc.file_name()),
                     msg.loc.line());
      AppendJSONString(line, std::string_view(caller.data(), caller.size()));
    } else {
      AppendJSONString(line, core_->caller_override);
    }
    line += ",\"msg\":";
    AppendJSONString(line, msg.text, {.max_bytes = kMaxMessageBytes});
    // Marked before the logger's own fields, so a cut drops those as well as the call's. With a
    // head of 300 bytes and 70000 bytes of fields, the line goes back to 300 and gains
    // record_truncated_bytes with 70000. The 2 added in the test is the closing brace and line
    // feed.
    const size_t head = line.size();
    line += fields_json_;
    for (const auto& f : fields) AppendField(line, f);
    if (line.size() + 2 > kMaxRecordBytes) {
      // Too many fields for one datagram: keep the head of the record and say what was dropped.
      const size_t dropped = line.size() - head;
      line.resize(head);
      AppendField(line, Int(kRecordTruncatedKey, static_cast<int64_t>(dropped)));
    }
    line += "}\n";
    for (const auto& out : core_->outputs) {
      if (auto st = out->Write(line); !st) {
        // A failed output never keeps the record from the others.
        std::string note = fmt::format("{} write error: {}\n", ts, st.error().Text());
        // Straight to standard error rather than through the logger, which could fail the same way
        // again; the result is dropped because nowhere is left to report it.
        [[maybe_unused]] auto n = ::write(2, note.data(), note.size());
      }
    }
  }
  if (level == Level::kPanic) throw std::runtime_error(std::string(msg.text));
  if (level == Level::kFatal) {
    Flush();
    if (core_->on_fatal) {
      core_->on_fatal();
    }
    // _Exit runs no destructors or atexit handlers, so text still buffered in stdio streams is
    // pushed out first.
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

void Logger::Fatal(Msg msg, std::initializer_list<Field> fields) const {
  Log(Level::kFatal, msg, fields);
  std::_Exit(1);  // not reached: Log ends the process
}

// Const because `level` is mutable inside the shared const core: the change reaches parent,
// children and siblings alike. A moved-from logger has no core and is left alone.
void Logger::SetLevel(int64_t level) const {
  if (core_) {
    core_->level.store(static_cast<int8_t>(static_cast<uint8_t>(level & 0xFF)),
                       std::memory_order_relaxed);
  }
}

Status Logger::WithStandardOutput(const std::function<Status(int fd)>& write) const {
  // Goes through the very output that writes the log's lines; when the log has none there, no
  // lines need keeping apart and `write` runs directly.
  if (core_ && core_->standard_output != nullptr) return core_->standard_output->Locked(write);
  return write(STDOUT_FILENO);
}

void Logger::Reopen() const {
  if (!core_) return;
  for (const auto& out : core_->outputs) out->Reopen();
}

// An error return destroys `opts` and with it the outputs made so far. The file path matters only
// when `write_to_file` is on.
Expected<Logger> NewLogger(const LoggerConfig& cfg) {
  Logger::Options opts;
  opts.level = cfg.level;
  opts.outputs.push_back(std::make_unique<FdOutput>(STDOUT_FILENO));
  if (!cfg.udp_address.empty()) {
    auto udp = UDPOutput::Dial(cfg.udp_address);
    if (!udp) return std::unexpected(udp.error());
    opts.outputs.push_back(std::move(*udp));
  }
  if (cfg.write_to_file) {
    if (cfg.logs_file_path.empty()) return Fail(std::string(kErrEmptyLogsFilePath));
    auto file = FileWriter::New(cfg.logs_file_path);
    if (!file) return std::unexpected(file.error());
    opts.outputs.push_back(std::move(*file));
  }
  return Logger(std::move(opts));
}

Expected<Logger> InitLogger(int64_t level, std::string_view udp_address, bool write_to_file,
                            std::string_view logs_file_path) {
  auto logger =
      NewLogger({level, std::string(udp_address), write_to_file, std::string(logs_file_path)});
  if (!logger) return logger;
  // Encoded before whatever later children add, so service_name leads their fields.
  return logger->With({String("service_name", kServiceName)});
}

void PlainLog(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(buf, n);
  line += message;
  // The line ends in a line feed whether or not the message brought one, and goes out in a single
  // write.
  if (line.empty() || line.back() != '\n') line += '\n';
  [[maybe_unused]] auto w = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace veltrane::log
