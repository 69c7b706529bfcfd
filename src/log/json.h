// Small JSON string encoding shared by the log encoder and the Kafka result records: no library
// writes exactly these forms.
#pragma once

#include <string>
#include <string_view>

namespace veltrane::log {

struct JSONEscape {
  // Also escape <, > and & (as \u003c, \u003e, \u0026) and U+2028, U+2029, as Go's encoder does.
  bool html_safe = false;
  // When not 0, the encoded string (quotes included) takes at most this many bytes: it is cut at
  // a character boundary and ends with kTruncatedMark.
  size_t max_bytes = 0;
};

inline constexpr std::string_view kTruncatedMark = "...(truncated)";

// Appends s as a quoted JSON string; invalid UTF-8 bytes become U+FFFD.
void AppendJSONString(std::string& out, std::string_view s, JSONEscape opts = {});

std::string JSONString(std::string_view s, JSONEscape opts = {});

// A JSON array of the texts in `items`, in order.
template <typename Range>
std::string JSONArray(const Range& items) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    AppendJSONString(out, item);
  }
  return out + "]";
}

}  // namespace veltrane::log
