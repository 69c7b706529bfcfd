/*
 * Turns text from outside into the domain's records. The constructors trim what they check with
 * TrimSpace, test it in a fixed order and return the first failure with a kind callers can test.
 * Both request constructors go through CheckRequest and then NewRequestOf; a text is measured and
 * wrapped in a MemoryStream, while a file brings its own stream and declared length. No state is
 * kept between calls.
 */
#include "domain/domain.h"

#include <cctype>
#include <cstdint>

#include "domain/utf8.h"

namespace veltrane::domain {
namespace {

// The ASCII spaces: tab, line feed, vertical tab, form feed, carriage return, space.
bool IsASCIISpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// U+2000 to U+200A is one run, hence the range test in the default case. The zero width space
// U+200B lies just past it and is not trimmed.
bool IsUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

Request NewRequestOf(RequestType type, std::string_view method, std::string_view url, Mode mode,
                     std::unique_ptr<ContentStream> content, int64_t length,
                     std::string_view content_type, std::string file_name) {
  // Checks nothing itself, so CheckRequest must have passed first. The views are copied into
  // strings here, which lets the request outlive the caller's buffers.
  Request r;
  r.type = type;
  r.method = std::string(method);
  r.url = std::string(url);
  r.mode = std::move(mode);
  r.content = std::move(content);
  r.content_length = length;
  r.content_type = std::string(content_type);
  r.file_name = std::move(file_name);
  return r;
}

// The checks shared by both request constructors, in their order.
Status CheckRequest(std::string_view& method, std::string_view& url, std::string_view& content_type,
                    int64_t length) {
  // The views are references, so the trimmed forms go back to the caller, which builds the request
  // from them.
  method = TrimSpace(method);
  if (method.empty()) return Fail(std::string(kErrEmptyHTTPMethod), ErrorKind::kEmptyHTTPMethod);
  url = TrimSpace(url);
  if (url.empty()) return Fail(std::string(kErrEmptyHTTPURL), ErrorKind::kEmptyHTTPURL);
  content_type = TrimSpace(content_type);
  if (content_type.empty()) {
    return Fail(std::string(kErrEmptyContentType), ErrorKind::kEmptyContentType);
  }
  // Zero is refused too, which is how an empty text fails.
  if (length <= 0) {
    return Fail(std::string(kErrInvalidContentLength), ErrorKind::kInvalidContentLength);
  }
  return {};
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast is needed: std::tolower is undefined for negative values other than EOF, and bytes
    // from 0x80 up may be negative as plain char.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view ToString(RequestType t) { return t == RequestType::kFile ? "file" : "text"; }

std::string_view TrimSpace(std::string_view s) {
  // Most ends are ASCII: those are told without decoding a code point.
  size_t start = 0;
  while (start < s.size()) {
    const auto c = static_cast<unsigned char>(s[start]);
    if (c < 0x80) {
      if (!IsASCIISpace(c)) break;
      ++start;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = DecodeRune(s, start, &cp);
    // Stopping on n == 0 also keeps the loop finite, since start would not advance.
    if (n == 0 || !IsUnicodeSpace(cp)) break;
    start += n;
  }
  size_t end = s.size();
  // For input that is all spaces start already equals end, so this loop is skipped and the result
  // is empty.
  while (end > start) {
    const auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!IsASCIISpace(c)) break;
      --end;
      continue;
    }
    // Step back to the start of the last code point.
    size_t k = end - 1;
    while (k > start && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    uint32_t cp = 0;
    const size_t n = DecodeRune(s, k, &cp);
    // For "x\xE3\x80\x80" end is 4 and k steps back to 1; U+3000 decodes with n = 3, 1 + 3 == 4,
    // and end becomes 1. A stray continuation byte after a complete space makes k + n fall short
    // of end, and trimming stops.
    if (n == 0 || k + n != end || !IsUnicodeSpace(cp)) break;
    end = k;
  }
  // Still a view into the caller's bytes, which must outlive it.
  return s.substr(start, end - start);
}

std::string CrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char prev = 0;
  for (char c : text) {
    // A lone CR stays as it is; in "\n\n" the second LF follows an LF, so it gets its own CR.
    if (c == '\n' && prev != '\r') out += '\r';
    out += c;
    prev = c;
  }
  return out;
}

Expected<OrganizationID> NewOrganizationID(std::string_view id) {
  id = TrimSpace(id);
  if (id.empty())
    return Fail(std::string(kErrEmptyOrganizationID), ErrorKind::kEmptyOrganizationID);
  return OrganizationID(std::string(id));
}

Expected<Template> NewTemplate(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return Fail(std::string(kErrEmptyTemplate), ErrorKind::kEmptyTemplate);
  // Trimming came first, so line ends at the tail are gone: "a\nb\n" becomes "a\r\nb".
  return Template{CrLf(text)};
}

Expected<Settings> NewSettings(std::string_view host, int64_t port, std::string_view full_path,
                               std::string_view fast_path, std::shared_ptr<const TLS> tls,
                               Template tmpl) {
  host = TrimSpace(host);
  if (host.empty()) return Fail(std::string(kErrEmptyHost), ErrorKind::kEmptyHost);
  if (port < 1 || port > 65535) {
    return Fail(std::string(kErrInvalidPort) + ": " + std::to_string(port),
                ErrorKind::kInvalidPort);
  }
  full_path = TrimSpace(full_path);
  if (full_path.empty()) {
    return Fail(std::string(kErrEmptyFullCheckPath), ErrorKind::kEmptyFullCheckPath);
  }
  fast_path = TrimSpace(fast_path);
  if (fast_path.empty()) {
    return Fail(std::string(kErrEmptyFastCheckPath), ErrorKind::kEmptyFastCheckPath);
  }
  // The order is that of the fields in Settings, template before tls, the reverse of the
  // parameters. tls is passed on unchecked.
  return Settings{std::string(host), port,          std::string(full_path), std::string(fast_path),
                  std::move(tmpl),   std::move(tls)};
}

Expected<Request> NewTextRequest(std::string_view method, std::string_view url, Mode mode,
                                 std::string text) {
  std::string_view content_type = kTextContentType;
  // Measured before the text is moved into the stream, as its size cannot be relied on afterwards.
  const auto length = static_cast<int64_t>(text.size());
  if (auto st = CheckRequest(method, url, content_type, length); !st) {
    return std::unexpected(st.error());
  }
  return NewRequestOf(RequestType::kText, method, url, std::move(mode),
                      std::make_unique<MemoryStream>(std::move(text)), length, content_type, "");
}

Expected<Request> NewFileRequest(std::string_view method, std::string_view url, Mode mode,
                                 std::unique_ptr<ContentStream>& content, int64_t content_length,
                                 std::string_view content_type, std::string file_name) {
  if (auto st = CheckRequest(method, url, content_type, content_length); !st) {
    return std::unexpected(st.error());
  }
  // The stream is taken only once the checks have passed, leaving the caller's pointer null. The
  // declared length is not compared with what the stream holds.
  return NewRequestOf(RequestType::kFile, method, url, std::move(mode), std::move(content),
                      content_length, content_type, std::move(file_name));
}

}  // namespace veltrane::domain
