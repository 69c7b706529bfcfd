#include "log/json.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "domain/utf8.h"

namespace veltrane::log {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\\ufffd";

void AppendUnicodeEscape(std::string& out, unsigned c) {
  out += "\\u";
  out += kHex[(c >> 12) & 0xF];
  out += kHex[(c >> 8) & 0xF];
  out += kHex[(c >> 4) & 0xF];
  out += kHex[c & 0xF];
}

// Bytes written as they are, without and with the HTML-safe escapes: one lookup per byte in the
// loops that copy runs.
using PlainTable = std::array<bool, 256>;
constexpr PlainTable MakePlainTable(bool html_safe) {
  PlainTable t{};
  for (unsigned c = 0x20; c < 0x80; ++c) {
    t[c] = c != '"' && c != '\\' && !(html_safe && (c == '<' || c == '>' || c == '&'));
  }
  return t;
}
constexpr PlainTable kPlain = MakePlainTable(false);
constexpr PlainTable kPlainHTMLSafe = MakePlainTable(true);

bool Plain(unsigned char c, bool html_safe) { return (html_safe ? kPlainHTMLSafe : kPlain)[c]; }

// The end of the run of plain bytes that starts at s[i].
size_t PlainRunEnd(std::string_view s, size_t i, bool html_safe) {
  const PlainTable& plain = html_safe ? kPlainHTMLSafe : kPlain;
  while (i < s.size() && plain[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// Appends the character at s[i], escaped as needed; returns the bytes of s it took.
size_t AppendCharacter(std::string& out, std::string_view s, size_t i, bool html_safe) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c >= 0x80) {
    uint32_t cp = 0;
    const size_t n = domain::DecodeRune(s, i, &cp);
    if (n == 0) {
      out += kReplacement;
      return 1;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (html_safe && n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, n);
    }
    return n;
  }
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (Plain(c, html_safe)) {
        out += static_cast<char>(c);
      } else {
        AppendUnicodeEscape(out, c);
      }
  }
  return 1;
}

// The escaping without a size limit: runs of plain bytes are copied at once.
void AppendUnbounded(std::string& out, std::string_view s, bool html_safe) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t run = PlainRunEnd(s, i, html_safe);
    out.append(s.data() + i, run - i);
    i = run;
    if (i < s.size()) i += AppendCharacter(out, s, i, html_safe);
  }
}

// Each input byte becomes at most this many output bytes.
constexpr size_t kMaxExpansion = 6;

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, JSONEscape opts) {
  const size_t mark_room = kTruncatedMark.size() + 2;
  if (opts.max_bytes == 0 ||
      (opts.max_bytes >= mark_room && s.size() <= (opts.max_bytes - mark_room) / kMaxExpansion)) {
    // No cut is possible: the fast path.
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    AppendUnbounded(out, s, opts.html_safe);
    out += '"';
    return;
  }
  const size_t start = out.size() + 1;  // after the opening quote
  const size_t mark = kTruncatedMark.size();
  // Room for the characters when all fit, and when the text is cut and marked.
  const size_t whole =
      opts.max_bytes == 0 ? SIZE_MAX : opts.max_bytes - std::min<size_t>(opts.max_bytes, 2);
  const size_t cut_room = opts.max_bytes > mark + 2 ? opts.max_bytes - mark - 2 : 0;
  out.reserve(out.size() + std::min(s.size(), whole) + 2);
  out += '"';
  size_t i = 0;
  size_t cut_at = out.size();  // the last character boundary within cut_room
  bool cut = false;
  while (i < s.size()) {
    const size_t len = out.size() - start;
    if (len <= cut_room) cut_at = out.size();
    if (len > whole) {
      cut = true;
      break;
    }
    const size_t run = PlainRunEnd(s, i, opts.html_safe);
    if (run == i) {
      i += AppendCharacter(out, s, i, opts.html_safe);
      continue;
    }
    // A run of plain bytes at once, as far as the byte-at-a-time loop would have gone: each byte
    // is a character boundary, and one byte past `whole` ends it at the next turn.
    const size_t m = std::min(run - i, whole - len + 1);
    if (len <= cut_room) cut_at = start + std::min(cut_room, len + m - 1);
    out.append(s.data() + i, m);
    i += m;
  }
  if (cut || out.size() - start > whole) {
    out.resize(cut_at);
    out += kTruncatedMark;
  }
  out += '"';
}

std::string JSONString(std::string_view s, JSONEscape opts) {
  std::string out;
  AppendJSONString(out, s, opts);
  return out;
}

}  // namespace veltrane::log
