#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/http.hpp>
#include <charconv>

#include "domain/domain.h"
#include "icap/client/message.h"

namespace veltrane::icapclient {
namespace {

namespace http = boost::beast::http;

constexpr size_t kMaxLineBytes = 4096;

Error IOError(const Error& e) { return Error::Wrap(kErrReadingSocket, e); }
Error FormatError(std::string text) {
  return Error::Wrap(kErrConvertingResponse, Error(std::move(text)));
}

// Buffers what the source delivers; hands out heads, lines and exact byte counts.
class Reader {
 public:
  explicit Reader(ByteSource& src) : src_(src) {}

  // Reads more bytes; false at end of stream. The whole answer is bounded, whatever its framing
  // says (many tiny chunks, long chunk extensions).
  Expected<bool> Fill() {
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    if (total_ >= kMaxAnswerBytes) {
      return std::unexpected(
          FormatError(fmt::format("ICAP answer larger than {} bytes", kMaxAnswerBytes)));
    }
    char tmp[4 * 1024];
    auto n = src_.ReadSome(std::span<char>(tmp, std::min(sizeof tmp, kMaxAnswerBytes - total_)));
    if (!n) return std::unexpected(IOError(n.error()));
    buf_.append(tmp, *n);
    total_ += *n;
    return *n > 0;
  }

  // Up to and including the first empty line.
  Expected<std::string> ReadHead(size_t max) {
    size_t scanned = 0;
    while (true) {
      const std::string_view v = Available();
      for (size_t i = scanned; i < v.size(); ++i) {
        if (v[i] != '\n') continue;
        const bool blank =
            (i >= 1 && v[i - 1] == '\n') || (i >= 2 && v[i - 1] == '\r' && v[i - 2] == '\n');
        if (blank && i + 1 > max) break;
        if (blank) return Take(i + 1);
      }
      scanned = v.size();
      if (v.size() > max) {
        return std::unexpected(FormatError(fmt::format("ICAP head larger than {} bytes", max)));
      }
      auto more = Fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(IOError(Error(v.empty() ? "EOF" : "unexpected EOF")));
    }
  }

  // One line, with its line end.
  Expected<std::string> ReadLine(size_t max) {
    size_t scanned = 0;
    while (true) {
      const std::string_view v = Available();
      if (auto nl = v.find('\n', scanned); nl != std::string_view::npos) return Take(nl + 1);
      scanned = v.size();
      if (v.size() > max) return std::unexpected(FormatError("line too long"));
      auto more = Fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(IOError(Error("unexpected EOF")));
    }
  }

  // Whatever is buffered, up to n bytes.
  std::string TakeBuffered(size_t n) { return Take(std::min(n, Available().size())); }
  // Takes an empty line when one is already buffered; never reads.
  bool BufferedLine() {
    const std::string_view v = Available();
    const size_t len = v.starts_with("\r\n") ? 2 : v.starts_with("\n") ? 1 : 0;
    if (len == 0) return false;
    Take(len);
    return true;
  }

  // Passes the next n bytes to `sink` as they arrive, without holding them: they do not count
  // against the answer's bound.
  template <typename Sink>
  Status Stream(size_t n, Sink sink) {
    while (n > 0) {
      if (Available().empty()) {
        auto more = Fill();
        if (!more) return std::unexpected(more.error());
        if (!*more) return Fail(IOError(Error("unexpected EOF")));
      }
      const std::string_view part = Available().substr(0, n);
      sink(part);
      pos_ += part.size();
      total_ -= part.size();
      n -= part.size();
    }
    return {};
  }

  Expected<std::string> ReadExact(size_t n) {
    while (Available().size() < n) {
      auto more = Fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(IOError(Error("unexpected EOF")));
    }
    return Take(n);
  }

  // Bytes read and not yet taken.
  std::string_view Available() const { return std::string_view(buf_).substr(pos_); }

 private:
  std::string Take(size_t n) {
    std::string out = buf_.substr(pos_, n);
    pos_ += n;
    return out;
  }

  ByteSource& src_;
  std::string buf_;
  size_t pos_ = 0;
  size_t total_ = 0;  // bytes read from the source
};

std::vector<std::string_view> SplitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t sp = s.find(' ', start);
    if (sp == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, sp - start));
    start = sp + 1;
  }
}

std::string_view StripLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The status line: "ICAP/1.0", a space, the code, a space, the reason phrase.
Status ParseStatusLine(std::string_view line, Response& resp) {
  const auto fields = SplitSpaces(line);
  if (fields.size() < 3 || fields[0] != "ICAP/1.0") {
    return Fail(Error::Wrap(kErrConvertingResponse,
                            Error(std::string(kErrInvalidTCPMessage) + std::string(line))));
  }
  int code = 0;
  std::string_view digits = fields[1];
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    return Fail(
        FormatError(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", fields[1])));
  }
  std::string reason;
  for (size_t i = 2; i < fields.size(); ++i) {
    if (i > 2) reason += ' ';
    reason += fields[i];
  }
  resp.status_code = code;
  resp.status = std::string(domain::TrimSpace(reason));
  return {};
}

void AddHeaderLine(std::string_view line, Header& header) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    header[std::string(line)].push_back("");
    return;
  }
  const std::string_view value = domain::TrimSpace(StripLineEnd(line.substr(colon + 1)));
  header[CanonicalHeaderKey(line.substr(0, colon))].push_back(std::string(value));
}

struct Section {
  std::string name;
  size_t offset = 0;
};

// "req-hdr=0, res-hdr=0, res-body=123"
Expected<std::vector<Section>> ParseEncapsulated(std::string_view value) {
  std::vector<Section> out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    const std::string_view item = domain::TrimSpace(value.substr(start, comma - start));
    const size_t eq = item.find('=');
    const std::string_view name = eq == std::string_view::npos ? item : item.substr(0, eq);
    const std::string_view num = eq == std::string_view::npos ? "" : item.substr(eq + 1);
    size_t off = 0;
    auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), off);
    const bool known = name == "req-hdr" || name == "res-hdr" || name == "req-body" ||
                       name == "res-body" || name == "null-body" || name == "opt-body";
    if (!known || num.empty() || ec != std::errc() || ptr != num.data() + num.size() ||
        (!out.empty() && off < out.back().offset)) {
      return Fail(FormatError(fmt::format("invalid Encapsulated header: {}", value)));
    }
    out.push_back({std::string(name), off});
    start = comma + 1;
  }
  if (out.back().name.find("body") == std::string::npos) {
    return Fail(FormatError(fmt::format("invalid Encapsulated header: {}", value)));
  }
  // A response body is framed by its response head: without one, its status (block or pass)
  // is unknown. A request body alone is the echo of a request sent without an HTTP head.
  if (out.back().name == "res-body" &&
      std::ranges::none_of(out, [](const Section& s) { return s.name == "res-hdr"; })) {
    return Fail(FormatError(fmt::format("invalid Encapsulated header: {}", value)));
  }
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i].name.find("body") != std::string::npos) {
      return Fail(FormatError(fmt::format("invalid Encapsulated header: {}", value)));
    }
  }
  return out;
}

template <typename Parser>
Status ParseHead(Parser& p, std::string_view head, std::string_view what) {
  p.eager(false);
  p.skip(true);
  boost::beast::error_code ec;
  p.put(boost::asio::buffer(head.data(), head.size()), ec);
  if (ec || !p.is_header_done()) {
    return Fail(FormatError(fmt::format("malformed HTTP {}: {}", what,
                                        ec ? ec.message() : std::string("incomplete header"))));
  }
  return {};
}

template <typename Fields>
std::vector<std::pair<std::string, std::string>> CopyFields(const Fields& fields) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : fields)
    out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

// The size on a chunk's size line; extensions after ";" are ignored.
Expected<size_t> ChunkSize(std::string_view line) {
  std::string_view size_text = StripLineEnd(line);
  size_text = domain::TrimSpace(size_text.substr(0, size_text.find(';')));
  size_t size = 0;
  auto [ptr, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
  if (size_text.empty() || ec != std::errc() || ptr != size_text.data() + size_text.size()) {
    return Fail(FormatError(fmt::format("invalid chunk size line: {}", size_text)));
  }
  return size;
}

// The ICAP-chunked body of an encapsulated response. A failure here is recorded in the response
// rather than failing the exchange: the part read is still the block page. True when the body
// was read to the end of its framing.
bool ReadChunkedBody(Reader& r, HTTPResponse& resp) {
  while (true) {
    auto line = r.ReadLine(kMaxLineBytes);
    if (!line) {
      resp.body_error = line.error();
      return false;
    }
    auto chunk = ChunkSize(*line);
    if (!chunk) {
      resp.body_error = chunk.error();
      return false;
    }
    const size_t size = *chunk;
    if (size == 0) {
      // Trailer lines up to the empty line; what they say is not used.
      for (int i = 0; i < 64; ++i) {
        auto trailer = r.ReadLine(kMaxLineBytes);
        if (!trailer) return false;
        if (StripLineEnd(*trailer).empty()) return true;
      }
      return false;
    }
    // Compared with what is left of the limit: a sum could wrap around.
    if (size > kMaxBodyBytes - resp.body.size()) {
      resp.body_error =
          FormatError(fmt::format("encapsulated body larger than {} bytes", kMaxBodyBytes));
      auto part = r.ReadExact(kMaxBodyBytes - resp.body.size());
      if (part) resp.body += *part;
      return false;
    }
    auto data = r.ReadExact(size);
    if (!data) {
      resp.body += r.TakeBuffered(size);
      resp.body_error = data.error();
      return false;
    }
    resp.body += *data;
    auto end = r.ReadLine(kMaxLineBytes);
    if (!end) {
      resp.body_error = end.error();
      return false;
    }
    if (!StripLineEnd(*end).empty()) {
      resp.body_error = FormatError("missing line end after chunk data");
      return false;
    }
  }
}

// The ICAP-chunked body of an echoed request, digested as it is read and never held. An echo
// longer than `max` bytes cannot be what was sent: reading stops there. `whole` tells whether the
// framing was read to its end: the empty line after the last chunk is waited for only when the
// connection is to be kept (`to_the_end`), so that a server that leaves it out does not turn a
// verdict into a timeout otherwise.
Status ReadEchoedBody(Reader& r, int64_t max, Response& resp, bool to_the_end, bool* whole) {
  BodyDigest digest;
  if (!digest.Valid()) return Fail(FormatError(std::string(kErrNoDigest)));
  while (true) {
    auto line = r.ReadLine(kMaxLineBytes);
    if (!line) return std::unexpected(line.error());
    auto chunk = ChunkSize(*line);
    if (!chunk) return std::unexpected(chunk.error());
    const uint64_t size = *chunk;
    if (size == 0) {
      *whole = r.BufferedLine();
      for (int i = 0; i < 64 && !*whole && to_the_end; ++i) {
        auto trailer = r.ReadLine(kMaxLineBytes);
        if (!trailer) break;
        *whole = StripLineEnd(*trailer).empty();
      }
      break;
    }
    if (size > static_cast<uint64_t>(std::max<int64_t>(0, max - digest.Bytes()))) {
      // Longer than what was sent: counted as such, not read on.
      resp.echoed_body_bytes = max + 1;
      resp.echoed_body = digest.Final();
      *whole = false;
      return {};
    }
    if (auto st = r.Stream(size, [&](std::string_view part) { digest.Update(part); }); !st) {
      return st;
    }
    auto end = r.ReadLine(kMaxLineBytes);
    if (!end) return std::unexpected(end.error());
    if (!StripLineEnd(*end).empty()) {
      return Fail(FormatError("missing line end after chunk data"));
    }
  }
  resp.echoed_body_bytes = digest.Bytes();
  resp.echoed_body = digest.Final();
  return {};
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) ||
                    kTokenExtra.find(c) != std::string_view::npos;
    if (!ok) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

namespace {

// The head of the final answer (interim 1xx answers read past): status line and header lines.
// `to_a_preview`: a 100 Continue is the answer itself, returned as it is.
Expected<Response> ReadFinalHead(Reader& r, bool to_a_preview = false) {
  Response resp;
  // Interim answers (100 Continue, to a preview or unasked) carry no verdict: the final answer
  // follows on the same connection, within the same deadline. A server that sends nothing but
  // interim answers fails the exchange.
  for (int interim = 0;; ++interim) {
    auto head = r.ReadHead(kMaxHeaderBytes);
    if (!head) return std::unexpected(head.error());
    resp = Response{};
    std::string_view rest = *head;
    bool first = true;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl + 1);
      rest.remove_prefix(line.size());
      if (first) {
        if (auto st = ParseStatusLine(line, resp); !st) return std::unexpected(st.error());
        first = false;
        continue;
      }
      if (StripLineEnd(line).empty()) continue;
      AddHeaderLine(line, resp.header);
    }
    if (resp.status_code < 100 || resp.status_code > 199 ||
        (to_a_preview && interim == 0 && resp.status_code == 100)) {
      resp.interim = interim;
      return resp;
    }
    if (interim >= kMaxInterimAnswers) {
      return Fail(FormatError(fmt::format("more than {} interim answers", kMaxInterimAnswers)));
    }
  }
}

}  // namespace

Expected<Response> ReadOptionsResponse(ByteSource& src) {
  Reader r(src);
  auto resp = ReadFinalHead(r);
  if (!resp) return resp;
  auto enc = resp->header.find("Encapsulated");
  // No Encapsulated header: no body (servers leave it out of OPTIONS answers; RFC 3507's errata
  // reads it so). An opt-body is read past and dropped, within the answer's bounds. What follows
  // the head never fails the answer, whose status has spoken: a body that cannot be read only
  // keeps the connection from being used again.
  const auto body_read = [&]() -> bool {
    if (enc == resp->header.end() || enc->second.empty()) return true;
    auto sections = ParseEncapsulated(enc->second.front());
    if (!sections || sections->back().offset > kMaxHeaderBytes) return false;
    if (!r.ReadExact(sections->back().offset)) return false;
    if (sections->back().name == "null-body") return true;
    HTTPResponse dropped;
    return ReadChunkedBody(r, dropped) && !dropped.body_error;
  };
  const bool whole = body_read();
  resp->whole = whole && r.Available().empty();
  return resp;
}

namespace {

// The rest of an answer after its head: the encapsulated heads and body.
Expected<Response> ReadAnswerBody(Reader& r, Response resp, int64_t max_echo_bytes,
                                  bool to_the_end);

}  // namespace

Expected<Response> ReadResponse(ByteSource& src, int64_t max_echo_bytes, bool to_the_end) {
  Reader r(src);
  auto head = ReadFinalHead(r);
  if (!head) return head;
  return ReadAnswerBody(r, std::move(*head), max_echo_bytes, to_the_end);
}

Expected<Response> ReadPreviewResponse(ByteSource& src, int64_t max_echo_bytes, bool to_the_end) {
  Reader r(src);
  auto head = ReadFinalHead(r, true);
  if (!head) return head;
  if (head->status_code == 100) {
    // The server waits for the rest: nothing may follow until it has it.
    head->whole = r.Available().empty();
    return head;
  }
  return ReadAnswerBody(r, std::move(*head), max_echo_bytes, to_the_end);
}

namespace {

Expected<Response> ReadAnswerBody(Reader& r, Response resp, int64_t max_echo_bytes,
                                  bool to_the_end) {
  auto enc = resp.header.find("Encapsulated");
  if (enc == resp.header.end() || enc->second.empty()) {
    // A 200 says the answer carries an HTTP message: without the header it cannot be found, and
    // guessing would let a block page pass.
    if (resp.status_code == 200) return Fail(FormatError(std::string(kErrNoEncapsulated)));
    resp.whole = r.Available().empty();
    return resp;
  }
  if (enc->second.size() > 1) {
    return Fail(
        FormatError(fmt::format("invalid Encapsulated header: {} values", enc->second.size())));
  }
  auto sections = ParseEncapsulated(enc->second.front());
  if (!sections) return std::unexpected(sections.error());
  const size_t head_bytes = sections->back().offset;
  if (head_bytes > kMaxHeaderBytes) {
    return Fail(
        FormatError(fmt::format("encapsulated heads larger than {} bytes", kMaxHeaderBytes)));
  }
  resp.encapsulates_request = std::ranges::any_of(
      *sections, [](const Section& s) { return s.name == "req-hdr" || s.name == "req-body"; });
  auto heads = r.ReadExact(head_bytes);
  if (!heads) return std::unexpected(heads.error());

  for (size_t i = 0; i + 1 < sections->size(); ++i) {
    const auto& s = (*sections)[i];
    const std::string_view text =
        std::string_view(*heads).substr(s.offset, (*sections)[i + 1].offset - s.offset);
    if (s.name == "req-hdr") {
      http::request_parser<http::empty_body> p;
      if (auto st = ParseHead(p, text, "request"); !st) return std::unexpected(st.error());
      const auto& m = p.get();
      resp.content_request = HTTPRequest{std::string(m.method_string()), std::string(m.target()),
                                         m.version(), CopyFields(m)};
    } else if (s.name == "res-hdr") {
      http::response_parser<http::empty_body> p;
      if (auto st = ParseHead(p, text, "response"); !st) return std::unexpected(st.error());
      const auto& m = p.get();
      HTTPResponse hr;
      hr.status = static_cast<int>(m.result_int());
      hr.reason = std::string(m.reason());
      hr.version = m.version();
      hr.headers = CopyFields(m);
      resp.content_response = std::move(hr);
    }
  }
  // An encapsulated response's body is the block page; an echoed request body is read through to
  // be compared with what was sent.
  bool whole = sections->back().name == "null-body";
  if (sections->back().name == "res-body" && resp.content_response) {
    whole = ReadChunkedBody(r, *resp.content_response);
  } else if (sections->back().name == "req-body" && !resp.content_response) {
    if (auto st = ReadEchoedBody(r, max_echo_bytes, resp, to_the_end, &whole); !st) {
      return std::unexpected(st.error());
    }
  }
  // Bytes past the answer would belong to nothing: such a connection is not kept.
  resp.whole = whole && r.Available().empty();
  return resp;
}

}  // namespace

}  // namespace veltrane::icapclient
