#include "audit/decision.h"

#include <fmt/format.h>

#include <ctime>

#include "log/json.h"

namespace veltrane::audit {
namespace {

void Key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

void Text(std::string& out, std::string_view key, std::string_view value,
          log::JSONEscape opts = {}) {
  Key(out, key);
  log::AppendJSONString(out, value, opts);
  out += ',';
}

void Millis(std::string& out, std::string_view key, Clock::duration d) {
  Key(out, key);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  fmt::format_to(std::back_inserter(out), "{:.3f}", static_cast<double>(us < 0 ? 0 : us) / 1000);
}

// UTC with milliseconds: "2026-12-16T19:50:01.123Z".
void Time(std::string& out, std::chrono::system_clock::time_point tp) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  fmt::format_to(std::back_inserter(out), "\"time\":\"{}.{:03d}Z\",", std::string_view(buf, n),
                 static_cast<int>(ms % 1000));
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
  if (d.partition >= 0) {
    Text(out, "topic", d.topic);
    fmt::format_to(std::back_inserter(out), "\"partition\":{},\"offset\":{},", d.partition,
                   d.offset);
  }
  Text(out, "organization", d.organization);
  Text(out, "mode", d.mode);
  Text(out, "user", d.user);
  Text(out, "client_ip", d.client_ip);
  if (!d.file_name.empty()) Text(out, "file_name", d.file_name);
  if (!d.mime_type.empty()) Text(out, "mime_type", d.mime_type);
  fmt::format_to(std::back_inserter(out), "\"content_bytes\":{},", d.content_bytes);
  if (!d.content_sha256.empty()) Text(out, "content_sha256", d.content_sha256);
  Text(out, "outcome", d.outcome);
  Text(out, "status", d.status);
  if (!d.reason.empty()) {
    Text(out, "reason", d.reason, log::JSONEscape{.max_bytes = kMaxReasonBytes});
  }
  fmt::format_to(std::back_inserter(out), "\"monitor\":{},", d.monitor);
  if (d.monitor) Text(out, "enforced_outcome", d.enforced_outcome);

  Key(out, "dlp");
  out += '{';
  Text(out, "address", d.dlp.address);
  fmt::format_to(std::back_inserter(out), "\"icap_status\":{},", d.dlp.icap_status);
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
    out += '}';
  }
  out += "]},";

  const auto started = d.started == Clock::time_point{} ? d.arrived : d.started;
  Key(out, "timing_ms");
  out += '{';
  Millis(out, "queue", started - d.arrived);
  out += ',';
  Millis(out, "connect", d.dlp.connect);
  out += ',';
  Millis(out, "dlp", d.dlp.dlp);
  out += ',';
  Millis(out, "total", steady_now - d.arrived);
  out += "}}\n";
  return out;
}

}  // namespace veltrane::audit
