/*
 * Turns a finished decision into one line of JSON by appending straight to a single string, with
 * no document tree between. Encode fixes the order of the fields, and the small helpers each
 * append one key, value or both. Commas are placed by hand: Text and Time end with one, while Key,
 * Int and Millis leave it to the caller. So each object must close after a member that leaves no
 * comma, which is why moving or adding a field means checking its neighbours.
 */
#include "audit/decision.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>

#include "log/json.h"

namespace veltrane::audit {
namespace {

// "key": in one append; the keys are short names of this file's own.
void Key(std::string& out, std::string_view key) {
  char buf[64];
  // The 3 covers two quotes and the colon, so a key of up to 61 bytes goes through the buffer.
  // Keys are copied unescaped and must need no escaping.
  if (key.size() + 3 > sizeof buf) {
    out.append("\"").append(key).append("\":");
    return;
  }
  buf[0] = '"';
  std::memcpy(buf + 1, key.data(), key.size());
  buf[key.size() + 1] = '"';
  buf[key.size() + 2] = ':';
  out.append(buf, key.size() + 3);
}

void Text(std::string& out, std::string_view key, std::string_view value,
          log::JSONEscape opts = {}) {
  Key(out, key);
  log::AppendJSONString(out, value, opts);
  out += ',';
}

void Int(std::string& out, int64_t v) {
  // The longest int64_t, its minimum, takes 20 characters, so the conversion always fits and the
  // error code needs no check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Milliseconds with three decimals, from whole microseconds: no floating-point formatting.
void Millis(std::string& out, std::string_view key, Clock::duration d) {
  Key(out, key);
  // A negative duration counts as zero; otherwise the remainder below would be negative and give
  // characters that are not digits.
  const int64_t us =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  Int(out, us / 1000);
  // For 12045 µs, 12 is already written and the remainder 45 gives ".045", so leading zeros
  // survive.
  const int frac = static_cast<int>(us % 1000);
  const char digits[4] = {'.', static_cast<char>('0' + frac / 100),
                          static_cast<char>('0' + frac / 10 % 10),
                          static_cast<char>('0' + frac % 10)};
  out.append(digits, 4);
}

// UTC with milliseconds: "2026-12-16T19:50:01.123Z". The text of the second is kept per thread:
// records come many to a second.
void Time(std::string& out, std::chrono::system_clock::time_point tp) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  thread_local std::time_t cached_secs = -1;
  thread_local char cached[24];
  thread_local size_t cached_len = 0;
  // Only the part down to the second is cached; the milliseconds are appended fresh for each
  // record.
  if (secs != cached_secs) {
    std::tm tm{};
    gmtime_r(&secs, &tm);
    cached_len = std::strftime(cached, sizeof cached, "%Y-%m-%dT%H:%M:%S", &tm);
    cached_secs = secs;
  }
  out += "\"time\":\"";
  out.append(cached, cached_len);
  const int frac = static_cast<int>(ms % 1000);
  const char digits[7] = {'.',
                          static_cast<char>('0' + frac / 100),
                          static_cast<char>('0' + frac / 10 % 10),
                          static_cast<char>('0' + frac % 10),
                          'Z',
                          '"',
                          ','};
  out.append(digits, 7);
}

}  // namespace

std::string Encode(const Decision& d, std::chrono::system_clock::time_point now,
                   Clock::time_point steady_now) {
  std::string out;
  out.reserve(768);
  out += '{';
  Time(out, now);
  Text(out, "request_id", d.request_id);
  Text(out, "front_end", d.front_end);
  Text(out, "call", d.call);
  // Partition stays at -1 unless a Kafka record set it, and then none of the three fields appears.
  if (d.partition >= 0) {
    Text(out, "topic", d.topic);
    Key(out, "partition");
    Int(out, d.partition);
    out += ',';
    Key(out, "offset");
    Int(out, d.offset);
    out += ',';
  }
  Text(out, "organization", d.organization);
  Text(out, "mode", d.mode);
  Text(out, "user", d.user);
  Text(out, "client_ip", d.client_ip);
  if (!d.file_name.empty()) Text(out, "file_name", d.file_name);
  if (!d.mime_type.empty()) Text(out, "mime_type", d.mime_type);
  Key(out, "content_bytes");
  Int(out, d.content_bytes);
  out += ',';
  if (!d.content_sha256.empty()) Text(out, "content_sha256", d.content_sha256);
  Text(out, "outcome", d.outcome);
  Text(out, "status", d.status);
  if (!d.reason.empty()) {
    Text(out, "reason", d.reason, log::JSONEscape{.max_bytes = kMaxReasonBytes});
  }
  out += d.monitor ? "\"monitor\":true," : "\"monitor\":false,";
  if (d.monitor) Text(out, "enforced_outcome", d.enforced_outcome);

  Key(out, "dlp");
  out += '{';
  Text(out, "address", d.dlp.address);
  Key(out, "icap_status");
  Int(out, d.dlp.icap_status);
  out += ',';
  Text(out, "istag", d.dlp.istag);
  Key(out, "attempts");
  out += '[';
  for (size_t i = 0; i < d.dlp.attempts.size(); ++i) {
    const Attempt& a = d.dlp.attempts[i];
    if (i > 0) out += ',';
    out += '{';
    Text(out, "address", a.address);
    Text(out, "outcome", a.outcome);
    Millis(out, "ms", a.took);
    // The attempt ends with Millis, so no comma stands before the brace.
    out += '}';
  }
  out += "]},";

  // Work that never began has no start time; using the arrival instead makes the queue time 0.000.
  const auto started = d.started == Clock::time_point{} ? d.arrived : d.started;
  Key(out, "timing_ms");
  out += '{';
  Millis(out, "queue", started - d.arrived);
  out += ',';
  Millis(out, "connect", d.dlp.connect);
  out += ',';
  Millis(out, "dlp", d.dlp.dlp);
  out += ',';
  // Counted from arrival, so it includes the queue time.
  Millis(out, "total", steady_now - d.arrived);
  out += "}}\n";
  return out;
}

}  // namespace veltrane::audit
