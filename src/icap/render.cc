// Rendering an inspection request into the bytes of an ICAP REQMOD request.
//
// The template is filled in two stages. The first replaces every placeholder: %name% with the
// request's metadata, $name$ with the fixed keys. Three fixed keys ($body$, $body_length$,
// $icap_encapsulated$) stay as markers for the second stage, which fills them once the heads and
// the body part are known. The content itself is never copied: it is streamed into the middle of
// the one body chunk.
#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>
#include <optional>
#include <span>
#include <vector>

#include "domain/utf8.h"
#include "icap/icap.h"

namespace veltrane::icap {
namespace {

// The position of the content comes from FirstStage::body_markers, not from a search for this
// text, so a metadata value in the body part that happens to contain "$body$" goes out as it is.
constexpr std::string_view kBodyMarker = "$body$";
// Filled in the HTTP head only; the same text in the ICAP head or in the body part is left as it
// stands.
constexpr std::string_view kBodyLengthMarker = "$body_length$";
// Filled in the ICAP head only, since its value depends on the size of the finished HTTP head.
constexpr std::string_view kEncapsulatedMarker = "$icap_encapsulated$";
constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kEmptyLine = "\r\n\r\n";
constexpr std::string_view kChatMessageName = "chatmessage";
constexpr std::string_view kAllow = "204";

constexpr std::string_view kErrNoBodyKey = "no body key found";
constexpr std::string_view kErrMoreThanOneBodyKey = "more than one body key";
constexpr std::string_view kErrExpectedICAPAndHTTP = "expected icap and http";
constexpr std::string_view kErrBrokenICAPHead = "broken icap head";
constexpr std::string_view kErrBrokenHeader = "broken header";

Error InvalidTemplate(std::string_view detail) {
  return Error(fmt::format("{}: {}", kErrInvalidTemplate, detail), ErrorKind::kInvalidTemplate);
}

// Upper case is not part of a name, so "$Body$" is not a placeholder and stays in the text as
// written.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// One value put in place of a placeholder, remembered so that the heads can be checked after the
// split: a value there must not change the request's structure.
struct Insertion {
  // An offset into FirstStage::text rather than a pointer, because that string may move while
  // later parts are appended.
  size_t pos;
  size_t len;
  std::string_view placeholder;  // in the template, which outlives the rendering
};

// What the first stage hands to Render: the text with its values in place, and the positions
// Render needs to tell template from inserted data, which can't be read back from the text itself.
struct FirstStage {
  std::string text;
  std::vector<Insertion> values;
  std::vector<size_t> body_markers;  // positions of the real $body$ placeholders
  // With several unknown keys the last one is kept, and Render refuses the request on it.
  std::optional<std::string> unknown_key;
};

// The line (without CR LF) must be "REQMOD", a target without spaces, "ICAP/1.0" (any character
// in place of the dot).
bool IsICAPRequestLine(std::string_view line) {
  constexpr std::string_view kMethod = "REQMOD ";
  // The shortest line that passes is 17 characters: 7 for "REQMOD ", 1 for the target and 9 for "
  // ICAP/1.0". The check also keeps the fixed offsets into the tail below within the line.
  if (line.size() < kMethod.size() + 10 || !line.starts_with(kMethod)) return false;
  const std::string_view tail = line.substr(line.size() - 9);
  // The tail is 9 characters: the space at 0, "ICAP/1" at 1 to 6, the free character at 7 and "0"
  // at 8.
  if (tail[0] != ' ' || !tail.substr(1).starts_with("ICAP/1") || tail[8] != '0') return false;
  const std::string_view target = line.substr(kMethod.size(), line.size() - kMethod.size() - 9);
  return !target.empty() && target.find(' ') == std::string_view::npos;
}

bool AllDigits(std::string_view s) {
  // An empty run is refused, so "HTTP/1." and "HTTP/.1" are not versions.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Method letters, a target without spaces, "HTTP/" digits "." digits.
bool IsHTTPRequestLine(std::string_view line) {
  // For "POST /x HTTP/1.1" the spaces are at 4 and 7, and the version's numbers are "1.1". A third
  // space would fall into the version and fail the digit check. Render uses the answer to decide
  // whether there is an HTTP head at all, so a false here is not an error by itself.
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return false;
  for (size_t i = 0; i < sp1; ++i) {
    if (!std::isalpha(static_cast<unsigned char>(line[i]))) return false;
  }
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  const std::string_view version = line.substr(sp2 + 1);
  if (!version.starts_with("HTTP/")) return false;
  const std::string_view nums = version.substr(5);
  const size_t dot = nums.find('.');
  return dot != std::string_view::npos && AllDigits(nums.substr(0, dot)) &&
         AllDigits(nums.substr(dot + 1));
}

// The result has at least one element, even for empty input, so callers may use front() without a
// check. The elements are views of s, which must outlive them.
std::vector<std::string_view> SplitCrLf(std::string_view s) {
  std::vector<std::string_view> out;
  out.reserve(16);  // a head's usual lines, in one allocation
  size_t start = 0;
  while (true) {
    const size_t at = s.find(kCrLf, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + kCrLf.size();
  }
}

// Goes through s once and doesn't look for `from` inside text it has just put in. `from` must not
// be empty, or the search would stay at the same place forever.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// The host of a URL without port and brackets. Spaces and other bytes a strict parser refuses
// (but browsers send) are percent-encoded first; control characters are refused.
Expected<std::string> URLHost(std::string_view url) {
  // A reference without a host, the empty string included, is accepted and gives an empty host.
  auto parsed = boost::urls::parse_uri_reference(url);
  if (parsed) return std::string(parsed->host_address());
  std::string escaped;
  for (unsigned char c : url) {
    // Reached only for a URL the strict parser has already refused.
    if (c < 0x20 || c == 0x7f) {
      return Fail(fmt::format("parse \"{}\": net/url: invalid control character in URL", url));
    }
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}' || c >= 0x80) {
      // Encoded byte by byte: a space becomes %20, and "é" in UTF-8 becomes %C3%A9. A "%" is left
      // alone, so sequences that are escaped already are not escaped twice.
      escaped += fmt::format("%{:02X}", c);
    } else {
      escaped += static_cast<char>(c);
    }
  }
  auto again = boost::urls::parse_uri_reference(escaped);
  // The error is that of the first parse, which speaks of the URL as the caller gave it and not of
  // the escaped copy.
  if (!again) return Fail(fmt::format("parse \"{}\": {}", url, parsed.error().message()));
  return std::string(again->host_address());
}

// Borrows everything from Render's arguments and locals, so it must not be kept beyond the
// rendering of the placeholders.
struct FixedValues {
  const domain::Request& req;
  std::string_view icap_url;
  std::string_view host_name;
  std::string_view server_ip;
  std::string_view http_host;
};

// The fixed keys, in the order of kFixedKeys.
enum Fixed {
  kICAPURL,
  kICAPHost,
  kICAPAllow,
  kServerIP,
  kHTTPMethod,
  kHTTPURL,
  kHTTPHost,
  kContentType,
  kFileName,
  kFileContentDisposition,
  kTextContentDisposition,
};
// CompileTemplate stores a key's index here as the part's number and AppendFixedValue switches on
// it: "server_ip" is 3, as is kServerIP. A key added or moved in one list must be added or moved
// in the other, or the values change places.
constexpr std::string_view kFixedKeys[] = {"icap_url",
                                           "icap_host",
                                           "icap_allow",
                                           "server_ip",
                                           "http_method",
                                           "http_url",
                                           "http_host",
                                           "content_type",
                                           "file_name",
                                           "file_content_disposition",
                                           "text_content_disposition"};

// Appends to the text directly and may append nothing; the caller learns the value's length from
// how much the text has grown.
void AppendFixedValue(int key, const FixedValues& v, std::string& out) {
  switch (key) {
    case kICAPURL:
      out += v.icap_url;
      break;
    case kICAPHost:
      out += v.host_name;
      break;
    case kICAPAllow:
      out += kAllow;
      break;
    case kServerIP:
      out += v.server_ip;
      break;
    case kHTTPMethod:
      out += v.req.method;
      break;
    case kHTTPURL:
      out += v.req.url;
      break;
    case kHTTPHost:
      out += v.http_host;
      break;
    case kContentType:
      out += v.req.content_type;
      break;
    case kFileName:
      out += v.req.file_name;
      break;
    case kFileContentDisposition:
      // For a text request, or a file without a name, the value is empty. A header that consists
      // of this placeholder alone is then dropped by ParseHeaders, so one template can carry both
      // the file's and the text's disposition.
      if (v.req.type == domain::RequestType::kFile && !v.req.file_name.empty()) {
        out += ContentDisposition(v.req.file_name);
      }
      break;
    case kTextContentDisposition: {
      // The same for every text: made once.
      static const std::string kTextDisposition = ContentDisposition(kChatMessageName);
      if (v.req.type == domain::RequestType::kText) out += kTextDisposition;
      break;
    }
    default:
      break;
  }
}

FirstStage RenderPlaceholders(std::span<const TemplatePart> parts, size_t template_size,
                              const FixedValues& fixed) {
  FirstStage out;
  out.text.reserve(template_size + 256);
  out.values.reserve(16);
  for (const TemplatePart& p : parts) {
    switch (p.kind) {
      case TemplatePart::Kind::kText:
        out.text += p.text;
        break;
      case TemplatePart::Kind::kMetadata:
        // Metadata the request does not have renders as nothing and is no error, unlike an unknown
        // fixed key.
        if (auto it = fixed.req.metadata.find(p.name); it != fixed.req.metadata.end()) {
          // The position is the text's size before the value is appended, so this has to come
          // first.
          out.values.push_back({out.text.size(), it->second.size(), p.text});
          out.text += it->second;
        }
        break;
      case TemplatePart::Kind::kBody:
        out.body_markers.push_back(out.text.size());
        out.text += kBodyMarker;
        break;
      case TemplatePart::Kind::kFixed: {
        const size_t at = out.text.size();
        AppendFixedValue(p.fixed, fixed, out.text);
        out.values.push_back({at, out.text.size() - at, p.text});
        break;
      }
      case TemplatePart::Kind::kUnknown:
        out.unknown_key = std::string(p.name);
        break;
    }
  }
  return out;
}

// A value inside a head may not add lines, end the head, or smuggle in a second-stage marker.
Status CheckHeadValues(const FirstStage& r, size_t body_part_start) {
  // Runs after the split, on values already in the text. A value that brings its own empty line
  // can move the split, but it starts before the place where the body part begins, and so it is
  // still checked here. Values that start in the body part may hold line breaks.
  for (const auto& v : r.values) {
    if (v.pos >= body_part_start) continue;
    const std::string_view value = std::string_view(r.text).substr(v.pos, v.len);
    const bool breaks = std::any_of(value.begin(), value.end(),
                                    [](char c) { return c == '\r' || c == '\n' || c == '\0'; }) ||
                        value.find(kBodyMarker) != std::string_view::npos ||
                        value.find(kBodyLengthMarker) != std::string_view::npos ||
                        value.find(kEncapsulatedMarker) != std::string_view::npos;
    if (breaks) {
      return Fail(InvalidTemplate(fmt::format(
          "value of {} holds a line break, NUL or template marker inside a head", v.placeholder)));
    }
  }
  return {};
}

// The extension of a file name, in lower case ("" without one).
std::string Extension(std::string_view file_name) {
  // "report.tar.GZ" gives "gz"; "report." gives nothing, and neither does "v1.2/readme", where the
  // last dot belongs to a directory.
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == file_name.size() ||
      file_name.find('/', dot) != std::string_view::npos) {
    return {};
  }
  std::string ext(file_name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

// Splits the template once, so that each rendering only walks the parts. The parts hold views of
// tmpl, which must outlive them and stay unchanged. Nothing is refused here: a missing or repeated
// body key and unknown keys are reported by Render.
std::vector<TemplatePart> CompileTemplate(std::string_view tmpl) {
  std::vector<TemplatePart> parts;
  // Literal runs that follow each other in the template become one.
  auto text = [&](std::string_view run) {
    // Runs are views, so two are joined by widening the first one, which is right only when the
    // second begins exactly where the first ends.
    if (!parts.empty() && parts.back().kind == TemplatePart::Kind::kText &&
        parts.back().text.data() + parts.back().text.size() == run.data()) {
      parts.back().text =
          std::string_view(parts.back().text.data(), parts.back().text.size() + run.size());
    } else {
      parts.push_back({TemplatePart::Kind::kText, run, {}, 0});
    }
  };
  size_t i = 0;
  while (i < tmpl.size()) {
    const char delim = tmpl[i];
    if (delim != '$' && delim != '%') {
      size_t end = i + 1;
      while (end < tmpl.size() && tmpl[end] != '$' && tmpl[end] != '%') ++end;
      text(tmpl.substr(i, end - i));
      i = end;
      continue;
    }
    size_t j = i + 1;
    while (j < tmpl.size() && IsNameChar(tmpl[j])) ++j;
    // Only the delimiter itself becomes text and the scan goes on right behind it, so what follows
    // can still open a placeholder: in "%a$body$" the "%" and the "a" are text and "$body$" is
    // found.
    if (j == i + 1 || j >= tmpl.size() || tmpl[j] != delim) {
      text(tmpl.substr(i, 1));  // not a placeholder: the text stays
      ++i;
      continue;
    }
    const std::string_view name = tmpl.substr(i + 1, j - i - 1);
    const std::string_view placeholder = tmpl.substr(i, j - i + 1);
    i = j + 1;
    if (delim == '%') {
      // Every well-formed %name% is accepted; whether the request has such metadata shows only
      // when it is rendered.
      parts.push_back({TemplatePart::Kind::kMetadata, placeholder, name, 0});
    } else if (name == "body") {
      parts.push_back({TemplatePart::Kind::kBody, placeholder, name, 0});
    } else if (name == "body_length" || name == "icap_encapsulated") {
      text(placeholder);  // filled by the second stage
    } else if (const auto* key = std::find(std::begin(kFixedKeys), std::end(kFixedKeys), name);
               key != std::end(kFixedKeys)) {
      parts.push_back({TemplatePart::Kind::kFixed, placeholder, name,
                       static_cast<int>(key - std::begin(kFixedKeys))});
    } else {
      parts.push_back({TemplatePart::Kind::kUnknown, placeholder, name, 0});
    }
  }
  return parts;
}

// Takes a head split into lines, the request line first, and returns the header lines alone, each
// closed by CR LF. The request line is left to the caller, as is the empty line that ends the
// head.
Expected<std::string> ParseHeaders(std::span<const std::string_view> lines) {
  std::string out;
  size_t total = 0;
  for (const std::string_view line : lines) total += line.size() + kCrLf.size();
  out.reserve(total);
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return Fail(Error(fmt::format("{}: {}: {}", kErrInvalidTemplate, kErrBrokenHeader, line),
                        ErrorKind::kInvalidTemplate));
    }
    // A header without a value is left out, so a line such as "X-User: %user%" disappears when the
    // request has no such metadata.
    if (domain::TrimSpace(line.substr(colon + 1)).empty()) continue;
    out.append(line);
    out.append(kCrLf);
  }
  return out;
}

// Gives the name twice, in an ASCII form and in full as UTF-8: "é.txt" becomes filename="_.txt"
// and filename*=UTF-8''%C3%A9.txt. Both are percent-encoded, so a quote in the name turns into %22
// and does not end the quoted string.
std::string ContentDisposition(std::string_view name) {
  // Every character outside ASCII (an invalid byte counts as one) becomes "_".
  std::string ascii;
  for (size_t i = 0; i < name.size();) {
    uint32_t cp = 0;
    const size_t n = domain::DecodeRune(name, i, &cp);
    ascii += n == 1 ? name[i] : '_';
    // A width of 0 still moves on by one byte, so the loop ends on every input.
    i += n == 0 ? 1 : n;
  }
  auto escape = [](std::string_view s) {
    static constexpr std::string_view kKeep = "-_.~$&+:=@";
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", escape(ascii),
                     escape(name));
}

// Remembers the host of the last URL only, which saves the parsing when requests for one URL
// follow each other.
Expected<std::string> Client::HTTPHost(std::string_view url) const {
  {
    std::lock_guard lock(http_host_mu_);
    // An empty last URL means nothing is remembered yet, so an empty url is parsed each time.
    if (!last_http_url_.empty() && url == last_http_url_) return last_http_host_;
  }
  // Parsed without the lock, so other renderings are not held up. Two threads may parse the same
  // URL; that costs time but does no harm, because the URL and its host are replaced together
  // under the lock. A failed parse leaves the remembered pair as it was.
  auto host = URLHost(url);
  if (!host) return host;
  std::lock_guard lock(http_host_mu_);
  last_http_url_ = std::string(url);
  last_http_host_ = *host;
  return host;
}

// Uses up req: its content is moved into the result and its content_length grows by the template's
// part of the body, so the same request can't be rendered a second time. On entry content_length
// must be the size of the content alone.
Expected<icapclient::Request> Client::Render(const Context& ctx, domain::Request& req) const {
  const bool full = req.mode == domain::kModeFull;
  const std::string& url = full ? full_check_url_ : fast_check_url_;
  // Checked once, when the client was made: the URLs do not change.
  if (const Status& checked = full ? full_url_checked_ : fast_url_checked_; !checked) {
    return std::unexpected(Error::Wrap("creating icap request", checked.error()));
  }
  Expected<icapclient::Request> out(std::in_place);
  out->url = url;
  out->ctx = ctx;

  auto server_ip = host_.server_ip();
  if (!server_ip)
    return std::unexpected(Error::Wrap("getting interface addresses", server_ip.error()));
  const std::string host_name = host_.host_name();
  auto http_host = HTTPHost(req.url);
  if (!http_host) return std::unexpected(Error::Wrap("parsing http url", http_host.error()));

  FirstStage r = RenderPlaceholders(parts_, template_.bytes.size(),
                                    FixedValues{req, url, host_name, *server_ip, *http_host});
  // Comes before the body checks, so that a misspelt "$boddy$" is reported by its name and not as
  // a missing body key.
  if (r.unknown_key) {
    return Fail(Error(fmt::format("{}: {}", kErrUnknownTemplateFixedKey, *r.unknown_key),
                      ErrorKind::kUnknownTemplateFixedKey));
  }
  if (r.body_markers.empty()) return Fail(InvalidTemplate(kErrNoBodyKey));
  if (r.body_markers.size() > 1) return Fail(InvalidTemplate(kErrMoreThanOneBodyKey));
  const size_t body_at = r.body_markers.front();
  const std::string_view text = r.text;

  // The first empty line ends the ICAP head, so the template must have one even when no HTTP head
  // follows.
  const size_t icap_end = text.find(kEmptyLine);
  if (icap_end == std::string_view::npos) return Fail(InvalidTemplate(kErrExpectedICAPAndHTTP));
  const std::string_view icap_head = text.substr(0, icap_end);
  const size_t rest_start = icap_end + kEmptyLine.size();
  const std::string_view rest = text.substr(rest_start);

  std::string_view http_head;
  size_t body_part_start = rest_start;
  const std::string_view first_line = rest.substr(0, rest.find(kCrLf));
  // The HTTP head is optional: if the first line is no HTTP request line, everything after the
  // ICAP head is the body part.
  if (IsHTTPRequestLine(first_line)) {
    const size_t http_end = rest.find(kEmptyLine);
    if (http_end == std::string_view::npos) {
      return Fail(InvalidTemplate("http head is not followed by an empty line"));
    }
    http_head = rest.substr(0, http_end);
    // http_end counts from the start of rest, not of text. With an ICAP head of 100 bytes rest
    // starts at 104, and an HTTP head of 60 bytes puts the body part at 104 + 60 + 4 = 168.
    body_part_start = rest_start + http_end + kEmptyLine.size();
  }
  // This also guarantees that body_at - body_part_start below does not wrap around.
  if (body_at < body_part_start) return Fail(InvalidTemplate("body key inside a head"));
  if (auto st = CheckHeadValues(r, body_part_start); !st) return std::unexpected(st.error());

  // The body part around the content: prefix, content, suffix, all in one chunk.
  const std::string_view prefix = text.substr(body_part_start, body_at - body_part_start);
  const std::string_view suffix = text.substr(body_at + kBodyMarker.size());
  // From here on the length is that of the whole body: a prefix of 120, content of 1000 and a
  // suffix of 30 make 1150. It has to be done before $body_length$ is filled in and before the
  // chunk is sized.
  req.content_length += static_cast<int64_t>(prefix.size() + suffix.size());

  // What goes out, for telling an echo of it from a modification: the request line's method and
  // target, and the body (prefix, content, suffix) digested as it is written.
  auto sent = std::make_shared<icapclient::SentRequest>();
  std::string http_text;
  if (!http_head.empty()) {
    // Kept in a variable of its own, as the lines are views of it.
    const std::string filled =
        ReplaceAll(http_head, kBodyLengthMarker, std::to_string(req.content_length));
    const auto lines = SplitCrLf(filled);
    auto headers = ParseHeaders(lines);
    if (!headers) return std::unexpected(Error::Wrap("parsing http headers", headers.error()));
    http_text.reserve(lines.front().size() + headers->size() + 2 * kCrLf.size());
    // Starts with a CR LF and leaves out the empty line after the headers. Both are two bytes, so
    // http_text.size() equals the HTTP head with its closing empty line: for "POST /x HTTP/1.1"
    // and "Host: a" that is 2 + 18 + 9 = 29, the offset at which the body begins.
    http_text.append(kCrLf).append(lines.front()).append(kCrLf).append(*headers);
    const std::string_view line = lines.front();
    // IsHTTPRequestLine has accepted this line, so both spaces exist. In "POST /x HTTP/1.1" they
    // are at 4 and 7, which gives the target "/x".
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 + 1);
    sent->method = std::string(line.substr(0, sp1));
    sent->target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  }

  // Only possible once http_text is complete; for the 29 bytes of the example above the value is
  // "req-hdr=0, req-body=29".
  const std::string icap_filled = ReplaceAll(
      icap_head, kEncapsulatedMarker, "req-hdr=0, req-body=" + std::to_string(http_text.size()));
  const auto icap_lines = SplitCrLf(icap_filled);
  // Only the form of the line is checked. Its target is not used: out->url was set from the
  // client's own URL.
  if (!IsICAPRequestLine(icap_lines.front())) {
    return Fail(InvalidTemplate(fmt::format("{}: {}", kErrBrokenICAPHead, icap_lines.front())));
  }
  auto icap_headers = ParseHeaders(icap_lines);
  if (!icap_headers)
    return std::unexpected(Error::Wrap("parsing icap headers", icap_headers.error()));

  std::vector<std::unique_ptr<domain::ContentStream>> body;
  // Prefix and suffix are copied, because they are views of the rendered text, which ends with
  // this call, while the streams live on in the result.
  body.push_back(std::make_unique<domain::MemoryStream>(std::string(prefix)));
  if (req.content) body.push_back(std::move(req.content));
  body.push_back(std::make_unique<domain::MemoryStream>(std::string(suffix)));

  // A template that asks the server to close makes a connection that is not kept.
  for (const std::string_view l : icap_lines) {
    // The request line is looked at as well but can't match, since its text before the first colon
    // starts with "REQMOD". Only a value that is "close" as a whole counts, not a list that
    // contains it.
    const size_t colon = l.find(':');
    if (colon != std::string_view::npos &&
        domain::EqualFold(domain::TrimSpace(l.substr(0, colon)), "connection") &&
        domain::EqualFold(domain::TrimSpace(l.substr(colon + 1)), "close")) {
      out->close = true;
    }
  }
  out->replayable = req.type == domain::RequestType::kText;
  // The bytes on the wire when sent whole: the chunk's size line and the last chunk around it.
  char hex[16];
  // Only the number of digits is needed. A body of 1150 bytes is 47e, three digits.
  const auto hex_digits = std::to_chars(hex, hex + sizeof hex, req.content_length, 16).ptr - hex;
  constexpr std::string_view kChunkEnd = "\r\n0\r\n\r\n";
  // The two CR LF are the empty line after the HTTP headers and the end of the chunk's size line.
  // For the body of 1150 bytes the framing is 4 + 3 + 7 = 14 bytes on top of the heads and the
  // body. Computed before the moves below, after which the sizes of the two strings can't be
  // relied on.
  out->length = static_cast<int64_t>(icap_headers->size() + http_text.size() + 2 * kCrLf.size() +
                                     static_cast<size_t>(hex_digits) + kChunkEnd.size()) +
                req.content_length;
  out->content = std::make_unique<domain::MemoryStream>(std::move(*icap_headers));
  out->encapsulated = std::move(http_text);
  // The stream shares `sent` with the result, so the body's digest is complete only after the body
  // has been read to its end. `sent` is copied here and moved into the result afterwards; the
  // other way round the stream would get a null pointer.
  out->body = std::make_unique<icapclient::DigestingStream>(
      std::make_unique<domain::MultiReadCloser>(std::move(body)), sent);
  out->body_length = req.content_length;
  if (req.type == domain::RequestType::kFile) out->extension = Extension(req.file_name);
  out->sent = std::move(sent);
  return out;
}

}  // namespace veltrane::icap
