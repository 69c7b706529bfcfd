/*
 * Checks the ICAP answer parser, the framing of outgoing requests and the choice of a preview
 * size, mostly against exact bytes. Answers come from in-memory byte sources that set how much one
 * read delivers, so the same text can be parsed with its lines and chunks split at different
 * places. Requests go the other way: they are dumped to a stream, drained into a string and
 * compared with the expected wire text. Failures are largely compared by their full message, so
 * rewording an error breaks these tests. The captured answers are files read from the source tree,
 * the rest is spelled out in place.
 */
#include "icap/client/message.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "icap/client/client.h"

namespace veltrane::icapclient {
namespace {

// Delivers the text in reads of at most `step` bytes, then end of stream (or an error).
class StringSource final : public ByteSource {
 public:
  StringSource(std::string data, size_t step, std::optional<std::string> fail_at_end = {})
      : data_(std::move(data)), step_(step), fail_(std::move(fail_at_end)) {}
  Expected<size_t> ReadSome(std::span<char> buf) override {
    // The smallest of the caller's room, the step and what is left: with a step of 3, room for 8
    // and 1 byte left it is 1. The next call gives 0, which stands for the end of the stream.
    const size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    if (n == 0 && fail_) return Fail(*fail_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t step_;
  std::optional<std::string> fail_;
};

// The offset of the body is taken from the built HTTP head, 24 + 19 + 2 = 45 bytes, so the head
// can be reworded without breaking the Encapsulated header. The chunk size 7 is written by hand
// and has to match "blocked".
std::string BlockAnswerText() {
  const std::string http = "HTTP/1.1 403 Forbidden\r\nContent-Length: 7\r\n\r\n";
  return "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=" + std::to_string(http.size()) +
         "\r\n\r\n" + http + "7\r\nblocked\r\n0\r\n\r\n";
}

// Leaves the echo limit at 0 and does not wait for the framing's last empty line, the defaults of
// ReadResponse. The large default step lets the parser's own buffer decide the size of a read.
Expected<Response> Parse(const std::string& text, size_t step = 1 << 20) {
  StringSource src(text, step);
  return ReadResponse(src);
}

std::string Capture(const std::string& name) {
  // Binary mode keeps the CRLFs as captured. A file that cannot be opened gives an empty string
  // and no error, so callers have to check for that.
  std::ifstream in(
      std::string(VELTRANE_SOURCE_DIR) + "/tests/data/captures/" + name + ".response.bin",
      std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// OPTIONS answers by their own rules: no Encapsulated header means no body, an opt-body is read
// past, and what follows the head never fails an answer whose status line was read; whether the
// connection may be used again tells what was read whole.
TEST(ReadOptionsResponse, AnyWordingOfTheBody) {
  // Has no empty line at its end: each case adds its own Encapsulated header, if any, and then
  // ends the head.
  const std::string head =
      "ICAP/1.0 200 OK\r\nMethods: REQMOD\r\nISTag: \"x1\"\r\nMax-Connections: 7\r\n"
      "X-Unknown: y\r\n";
  struct Case {
    const char* name;
    std::string text;
    // Whether the answer was read to its end with nothing after it. An Encapsulated header that
    // does not parse leaves the end of the body unknown, so that case is not whole although its
    // status and headers are good.
    bool whole;
  };
  const Case cases[] = {
      {"no Encapsulated", head + "\r\n", true},
      {"null-body", head + "Encapsulated: null-body=0\r\n\r\n", true},
      {"opt-body", head + "Encapsulated: opt-body=0\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true},
      {"opt-body cut short", head + "Encapsulated: opt-body=0\r\n\r\n5\r\nhel", false},
      {"Encapsulated that does not parse", head + "Encapsulated: what=1\r\n\r\n", false},
      {"bytes past the answer", head + "\r\nICAP/1.0 200 OK\r\n\r\n", false},
      {"an interim answer first", "ICAP/1.0 100 Continue\r\n\r\n" + head + "\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads of 3 bytes split lines and CRLFs. They also matter to the case with bytes past the
    // answer: its first head is 83 bytes long, so the 28th read brings 2 bytes of it and the first
    // byte of the next answer, and that one byte makes the answer not whole.
    StringSource src(c.text, 3);
    auto r = ReadOptionsResponse(src);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status_code, 200);
    // Checked in every case, since the connection limit has to survive a body that was cut short
    // or could not be located.
    EXPECT_EQ(r->header.at("Max-Connections").front(), "7");
    EXPECT_EQ(r->whole, c.whole);
  }
  // The status is the caller's to judge; garbage on the status line or no answer fails.
  StringSource error("ICAP/1.0 404 ICAP Service not found\r\n\r\n", 100);
  ASSERT_TRUE(ReadOptionsResponse(error).has_value());
  for (const std::string bad : {"HTTP/1.1 200 OK\r\n\r\n", "garbage\r\n\r\n", ""}) {
    StringSource src(bad, 100);
    EXPECT_FALSE(ReadOptionsResponse(src).has_value()) << bad;
  }
}

TEST(ParseOptions, WhatTheServerSaysOfItself) {
  const auto parse = [](const std::string& headers) {
    StringSource src("ICAP/1.0 200 OK\r\n" + headers + "\r\n", 100);
    // The result is dereferenced unchecked, so the headers given must leave a readable answer.
    // Each header line brings its own CRLF; the lambda adds only the empty line.
    return ParseOptions(*ReadOptionsResponse(src));
  };
  const auto o = parse("ISTag: \"t\"\r\nMax-Connections: 3\r\nOptions-TTL: 30\r\n");
  // The quotes are part of the tag and are kept.
  EXPECT_EQ(o.istag, "\"t\"");
  EXPECT_EQ(o.max_connections, 3);
  EXPECT_EQ(o.ttl, std::chrono::seconds(30));
  EXPECT_TRUE(o.reqmod);  // no Methods: nothing said
  // Method names are matched without regard to case, within a comma-separated list and, as the
  // next check shows, over repeated Methods lines.
  EXPECT_TRUE(parse("Methods: RESPMOD, reqmod\r\n").reqmod);
  EXPECT_TRUE(parse("Methods: RESPMOD\r\nMethods: REQMOD\r\n").reqmod);
  EXPECT_FALSE(parse("Methods: RESPMOD\r\n").reqmod);
  // A name has to match as a whole: REQMODX starts with REQMOD but does not offer it.
  EXPECT_FALSE(parse("Methods: REQMODX, RESPMOD\r\n").reqmod);
}

TEST(ParseOptions, PreviewAndTransferLists) {
  const auto parse = [](const std::string& headers) {
    StringSource src("ICAP/1.0 200 OK\r\n" + headers + "\r\n", 100);
    return ParseOptions(*ReadOptionsResponse(src));
  };
  // -1 means that the server offers no preview, while 0 is an offer of a preview without body
  // bytes. The two must not be merged, and a value that is not a number counts as no offer.
  EXPECT_EQ(parse("").preview, -1);
  EXPECT_EQ(parse("Preview: 0\r\n").preview, 0);
  EXPECT_EQ(parse("Preview: nope\r\n").preview, -1);
  const auto o = parse(
      "Preview: 1024\r\nTransfer-Preview: *\r\nTransfer-Ignore: JPG, mp4\r\n"
      "Transfer-Complete: exe\r\nTransfer-Complete: Bat\r\n");
  EXPECT_EQ(o.preview, 1024);
  EXPECT_EQ(o.transfer_preview, std::vector<std::string>{"*"});
  // Extensions are stored in lower case, the form Request::extension has, so they can be compared
  // directly. Repeated header lines add to one list in their order.
  EXPECT_EQ(o.transfer_ignore, (std::vector<std::string>{"jpg", "mp4"}));
  EXPECT_EQ(o.transfer_complete, (std::vector<std::string>{"exe", "bat"}));
}

TEST(PreviewBytes, OnlyWhatTheServerAdvertisesForTheType) {
  icappool::ServerOptions all;  // c-icap's: Preview 1024, Transfer-Preview *
  all.preview = 1024;
  all.transfer_preview = {"*"};
  icappool::ServerOptions some;  // previews docs, wants exe whole, ignores jpg, else whole
  some.preview = 512;
  some.transfer_preview = {"doc"};
  // The "*" here catches every extension not named in another list, among them the empty one of a
  // text, so "txt" and "" are sent whole.
  some.transfer_complete = {"exe", "*"};
  some.transfer_ignore = {"jpg"};
  icappool::ServerOptions bare;  // Preview without lists
  bare.preview = 10;
  icappool::ServerOptions none;  // no Preview at all
  none.transfer_preview = {"*"};
  struct Case {
    // kPreviewOff, kPreviewAsked (use the server's size), or a size of our own. An own size
    // replaces the server's even when larger, 4096 against 1024, but does not force a preview on a
    // server that offers none: 100 with `none` gives -1.
    int64_t setting;
    // Null when nothing is known of the server; then there is no preview.
    const icappool::ServerOptions* said;
    std::string extension;
    // The preview size in bytes, or -1 to send the body without one. An ignored type also gives
    // -1, and a server with a Preview but no lists gets previews of every type.
    int64_t want;
  } cases[] = {
      {kPreviewOff, &all, "", -1},
      {kPreviewAsked, &all, "", 1024},
      {kPreviewAsked, &all, "pdf", 1024},
      {4096, &all, "pdf", 4096},
      {0, &all, "", 0},
      {kPreviewAsked, &some, "doc", 512},
      {kPreviewAsked, &some, "exe", -1},
      {kPreviewAsked, &some, "jpg", -1},
      {kPreviewAsked, &some, "", -1},
      {kPreviewAsked, &some, "txt", -1},
      {kPreviewAsked, &bare, "", 10},
      {kPreviewAsked, &bare, "zip", 10},
      {kPreviewAsked, &none, "", -1},
      {100, &none, "", -1},
      {kPreviewAsked, nullptr, "", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PreviewBytes(c.setting, c.said, c.extension), c.want)
        << c.setting << " ." << c.extension;
  }
}

std::string ReadAll(domain::ContentStream& s) {
  std::string out;
  char buf[7];  // small reads cross every part's edge
  while (true) {
    auto r = s.Read(buf);
    // The bytes are taken before error and end are looked at, since a read may deliver its last
    // bytes together with either.
    out.append(buf, r.count);
    // The error goes into the text, so one comparison covers both the bytes sent before the
    // failure and the failure itself.
    if (r.error) return out + "<error: " + r.error->Text() + ">";
    if (r.end) return out;
  }
}

// A request whose body the client frames: whole, as a preview and its rest, and a preview that
// holds all of it.
TEST(DumpPreview, FramesThePreviewAndTheRest) {
  const auto make = [](std::string body) {
    Request r;
    r.url = "icap://h/s";
    // The header lines and the encapsulated part are separate so that DumpPreview can put its
    // Preview header between them; the CRLF that opens `encapsulated` is what ends the ICAP head.
    r.content = std::make_unique<domain::MemoryStream>("Host: h\r\n");
    r.encapsulated = "\r\nPOST / HTTP/1.1\r\n";
    // Taken before the body is moved from in the next statement; the other order could record a
    // length of 0.
    r.body_length = static_cast<int64_t>(body.size());
    r.body = std::make_unique<domain::MemoryStream>(std::move(body));
    return r;
  };
  const std::string head = "REQMOD icap://h/s ICAP/1.0\r\nHost: h\r\n";
  {
    auto r = make("0123456789abcdefghij");
    auto whole = DumpRequest(r);
    // Chunk sizes are hexadecimal: the 20 bytes of the body are announced as 14.
    EXPECT_EQ(ReadAll(*whole),
              head + "\r\nPOST / HTTP/1.1\r\n\r\n14\r\n0123456789abcdefghij\r\n0\r\n\r\n");
  }
  {
    auto r = make("0123456789abcdefghij");
    // The body is taken out of the request because two dumps read from it in turn. It stays owned
    // here and has to outlive both streams.
    auto body = std::move(r.body);
    auto first = DumpPreview(r, *body, 16);
    // The Preview header counts in decimal and the chunk in hexadecimal, so 16 bytes appear as 16
    // and as 10. The plain "0" at the end says that more of the body exists.
    EXPECT_EQ(ReadAll(*first), head +
                                   "Preview: 16\r\n\r\nPOST / HTTP/1.1\r\n\r\n10\r\n"
                                   "0123456789abcdef\r\n0\r\n\r\n");
    // The preview has to be drained first: both dumps draw on the same stream, and this one goes
    // on where the other stopped. Its chunk size is the body's length less the preview, 20 - 16 =
    // 4.
    auto rest = DumpRest(r, *body, 16);
    EXPECT_EQ(ReadAll(*rest), "4\r\nghij\r\n0\r\n\r\n");
  }
  {
    auto r = make("short");
    auto body = std::move(r.body);
    auto only = DumpPreview(r, *body, 1024);
    // The header names the 5 bytes really sent and not the 1024 allowed, and "ieof" tells the
    // server that no rest will follow.
    EXPECT_EQ(ReadAll(*only), head +
                                  "Preview: 5\r\n\r\nPOST / HTTP/1.1\r\n\r\n5\r\nshort\r\n"
                                  "0; ieof\r\n\r\n");
  }
  // An empty body is complete in any preview, even one of 0 bytes, so both sizes give "ieof" and
  // no data chunk.
  for (const int64_t preview : {0, 1024}) {
    auto r = make("");
    auto body = std::move(r.body);
    EXPECT_EQ(ReadAll(*DumpPreview(r, *body, preview)),
              head + "Preview: 0\r\n\r\nPOST / HTTP/1.1\r\n\r\n0; ieof\r\n\r\n");
  }
  {
    auto r = make("");
    // Only the last chunk goes out. A data chunk of size 0 before it would itself end the body.
    EXPECT_EQ(ReadAll(*DumpRequest(r)), head + "\r\nPOST / HTTP/1.1\r\n\r\n0\r\n\r\n");
  }
  {
    // Content shorter than it said it was: the chunk cannot be completed.
    auto r = make("abc");
    // The chunk size comes from this length, so 10 bytes are promised and only 3 exist. The stream
    // has to end in an error, because a normal end would pass off a cut body as a complete
    // request.
    r.body_length = 10;
    EXPECT_TRUE(ReadAll(*DumpRequest(r))
                    .ends_with(std::string("<error: ") + std::string(kErrBodyShort) + ">"));
  }
}

TEST(ReadPreviewResponse, AContinueIsTheAnswerAnyOtherIsReadWhole) {
  {
    StringSource src("ICAP/1.0 100 Continue\r\n\r\n", 3);
    auto r = ReadPreviewResponse(src, 0, true);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status_code, 100);
    EXPECT_TRUE(r->whole);
  }
  {
    // The step of 1024 matters: it delivers both answers, 52 bytes, in one read, so the parser
    // holds bytes beyond the 100 when it returns.
    StringSource src("ICAP/1.0 100 Continue\r\n\r\nICAP/1.0 204 No Content\r\n\r\n", 1 << 10);
    auto r = ReadPreviewResponse(src, 0, true);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status_code, 100);
    EXPECT_FALSE(r->whole);  // an answer before the rest was sent: not read as the verdict
  }
  {
    StringSource src("ICAP/1.0 204 No Content\r\nISTag: \"x\"\r\n\r\n", 5);
    auto r = ReadPreviewResponse(src, 0, true);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status_code, 204);
    EXPECT_TRUE(r->whole);
  }
  {
    // A server may decide on the preview alone; its block page is then parsed in full, as by
    // ReadResponse.
    StringSource src(BlockAnswerText(), 5);
    auto r = ReadPreviewResponse(src, 0, true);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_TRUE(r->content_response.has_value());
    EXPECT_EQ(r->content_response->status, 403);
    EXPECT_EQ(r->content_response->body, "blocked");
  }
}

TEST(ReadResponse, StatusLineAndHeaders) {
  auto r = Parse("ICAP/1.0 204 No Content\r\nISTag: \"x\"\r\npreview:  5 \r\nbroken line\r\n\r\n");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status_code, 204);
  EXPECT_EQ(r->status, "No Content");
  // Names are looked up in canonical form, in which ISTag becomes Istag. A missing name would give
  // an empty list here and fail the comparison, not throw.
  EXPECT_EQ(r->header["Istag"], std::vector<std::string>{"\"x\""});
  EXPECT_EQ(r->header["Preview"], std::vector<std::string>{"5"});
  // A line without a colon does not fail the answer: it is kept whole, line end included, as a
  // name with an empty value.
  EXPECT_EQ(r->header["broken line\r\n"], std::vector<std::string>{""});
  EXPECT_FALSE(r->content_request || r->content_response);
}

TEST(ReadResponse, StatusLineFailures) {
  struct Case {
    // The prefix of the error tells a failed read from a malformed answer. An end before the first
    // byte is "EOF", an end inside the head is "unexpected EOF".
    std::string answer, error;
  } cases[] = {
      {"ICAP/1.0 204\r\n\r\n", "converting to ICAP response: invalid tcp message:ICAP/1.0 204\r\n"},
      {"ICAP/1.0  204 No Content\r\n\r\n",
       "converting to ICAP response: strconv.Atoi: parsing \"\": invalid syntax"},
      {"garbage garbage garbage\r\n\r\n",
       "converting to ICAP response: invalid tcp message:garbage garbage garbage\r\n"},
      {"", "reading tcp socket: EOF"},
      {"ICAP/1.0 200 OK\r\n", "reading tcp socket: unexpected EOF"},
      {"ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, bogus=5\r\n\r\n",
       "converting to ICAP response: invalid Encapsulated header: res-hdr=0, bogus=5"},
      {"ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=9\r\n\r\nnot http\r\n",
       "converting to ICAP response: malformed HTTP response: bad version"},
      {"ICAP/1.0 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
       "converting to ICAP response: ICAP head larger than 65536 bytes"},
      // A 200 whose HTTP message cannot be located is no answer at all.
      {"ICAP/1.0 200 OK\r\n\r\n",
       "converting to ICAP response: ICAP 200 answer without Encapsulated header"},
      {std::string("ICAP/1.0 200 OK\r\nEncaps\0ulated: res-hdr=0, res-body=24\r\n\r\n", 59) +
           "HTTP/1.0 403 Forbidden\r\n\r\n4\r\npage\r\n0\r\n\r\n",
       "converting to ICAP response: ICAP 200 answer without Encapsulated header"},
      {"ICAP/1.0 200 OK\r\nEncapsulated: res-body=0\r\n\r\nHTTP/1.0 403 Forbidden\r\n\r\n"
       "4\r\npage\r\n0\r\n\r\n",
       "converting to ICAP response: invalid Encapsulated header: res-body=0"},
      {"ICAP/1.0 200 OK\r\nEncapsulated: req-hdr=0, null-body=18\r\n"
       "Encapsulated: res-hdr=0, null-body=27\r\n\r\n",
       "converting to ICAP response: invalid Encapsulated header: 2 values"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.answer);
    ASSERT_FALSE(r.has_value()) << c.answer;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // An interim answer is no verdict: alone it leaves the exchange without one.
  EXPECT_EQ(Parse("ICAP/1.0 100 Continue\r\n\r\n").error().Text(), "reading tcp socket: EOF");
  // Only the ends of the reason phrase are trimmed; the two spaces inside it stay.
  EXPECT_EQ(Parse("ICAP/1.0 500 Server  Error \r\n\r\n")->status, "Server  Error");
}

// Interim answers are read past to the final one, wherever the reads split them; too many of
// them, or none but them, give no verdict.
TEST(ReadResponse, InterimAnswersAreReadPast) {
  const std::string cont = "ICAP/1.0 100 Continue\r\nISTag: \"t\"\r\n\r\n";
  const std::string block =
      "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=26\r\n\r\n"
      "HTTP/1.1 403 Forbidden\r\n\r\n7\r\nblocked\r\n0\r\n\r\n";
  // A step of 1 splits every line end, while 4096 puts the interim answers and the final one in
  // the same read, so bytes read beyond an interim head must be kept for the next.
  for (size_t step : {size_t{1}, size_t{5}, size_t{4096}}) {
    for (int n : {1, 3}) {
      std::string answer;
      for (int i = 0; i < n; ++i) answer += cont;
      auto r = Parse(answer + block, step);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->status_code, 200);
      EXPECT_EQ(r->interim, n);
      ASSERT_TRUE(r->content_response.has_value());
      EXPECT_EQ(r->content_response->status, 403);
      EXPECT_EQ(r->content_response->body, "blocked");
    }
    auto pass = Parse("ICAP/1.0 100 Continue\r\n\r\nICAP/1.0 204 No Content\r\n\r\n", step);
    ASSERT_TRUE(pass.has_value());
    EXPECT_EQ(pass->status_code, 204);
  }
  std::string many;
  // The loop runs to the limit inclusive and so makes 9 interim answers, one more than the 8
  // allowed. The valid answer after them must not be reached.
  for (int i = 0; i <= kMaxInterimAnswers; ++i) many += cont;
  auto r = Parse(many + block);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "converting to ICAP response: more than 8 interim answers");
  EXPECT_EQ(Parse(block)->interim, 0);
}

TEST(ReadResponse, EncapsulatedChunkedResponse) {
  // The offset 62 is the length of the HTTP head with its empty line, 24 + 28 + 8 + 2, and has to
  // follow any change to those headers.
  const std::string answer =
      "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=62\r\n\r\n"
      "HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\nX-A: b\r\n\r\n"
      "7\r\nblocked\r\n0\r\n\r\n";
  for (size_t step : {size_t{1}, size_t{7}, size_t{4096}}) {
    auto r = Parse(answer, step);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_TRUE(r->content_response.has_value());
    EXPECT_EQ(r->content_response->status, 403);
    EXPECT_EQ(r->content_response->body, "blocked");
    EXPECT_FALSE(r->content_response->body_error);
  }
}

// A failure inside the body does not fail the whole answer: the HTTP status has been read by then,
// so the response is returned with the part of the body that arrived and the reason in body_error.
TEST(ReadResponse, BodyFailuresKeepWhatWasRead) {
  const std::string head =
      "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=26\r\n\r\n"
      "HTTP/1.0 403 Forbidden\r\n\r\n";
  // The chunk announces a = 10 bytes and 4 arrive.
  auto cut = Parse(head + "a\r\npart");
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->content_response->body, "part");
  EXPECT_TRUE(cut->content_response->body_error.has_value());

  // What came of the broken second chunk is appended to the complete first one.
  auto two = Parse(head + "3\r\nabc\r\n5\r\nde");
  EXPECT_EQ(two->content_response->body, "abcde");
  EXPECT_EQ(two->content_response->body_error->Text(), "reading tcp socket: unexpected EOF");

  // 0x200000 is 2097152 bytes, twice the body limit, yet the answer with its framing stays below
  // the 2228224 bytes allowed in all. So it is the body limit that stops it, with exactly that
  // many bytes kept.
  auto big = Parse(head + "200000\r\n" + std::string(0x200000, 'x') + "\r\n0\r\n\r\n");
  EXPECT_EQ(big->content_response->body.size(), kMaxBodyBytes);
  EXPECT_EQ(big->content_response->body_error->Text(),
            "converting to ICAP response: encapsulated body larger than 1048576 bytes");
}

// Delivers `prefix`, then `unit` over and over: a server that never stops sending.
class EndlessSource final : public ByteSource {
 public:
  EndlessSource(std::string prefix, std::string unit)
      : prefix_(std::move(prefix)), unit_(std::move(unit)) {}
  Expected<size_t> ReadSome(std::span<char> buf) override {
    // Fills the whole buffer each time and never reports an end, so only the parser's own limits
    // can stop the reading. sent_ runs on over the calls, which lets a unit continue across two
    // reads.
    for (size_t i = 0; i < buf.size(); ++i, ++sent_) {
      buf[i] =
          sent_ < prefix_.size() ? prefix_[sent_] : unit_[(sent_ - prefix_.size()) % unit_.size()];
    }
    return buf.size();
  }
  // The bytes handed out so far, which shows how much the parser asked for and not just how much
  // it kept.
  size_t sent() const { return sent_; }

 private:
  std::string prefix_, unit_;
  size_t sent_ = 0;
};

TEST(ReadResponse, BoundedWhateverTheFraming) {
  const std::string head =
      "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=26\r\n\r\n"
      "HTTP/1.0 403 Forbidden\r\n\r\n";
  struct Case {
    // Each case meets a different limit. The tiny chunks spend 30 bytes of framing and data on one
    // body byte, so the limit of the whole answer is reached at some 74000 body bytes, far below
    // the body limit.
    std::string name, prefix, unit, error;
  } cases[] = {
      // A chunk size near 2^64 after a first chunk once wrapped the size check around.
      {"huge chunk", head + "1\r\na\r\nffffffffffffffff\r\n", "x",
       "converting to ICAP response: encapsulated body larger than 1048576 bytes"},
      {"endless tiny chunks", head, "1;padding-padding-padding\r\nx\r\n",
       "converting to ICAP response: ICAP answer larger than 2228224 bytes"},
      {"endless head", "ICAP/1.0 200 OK\r\n", "X: y\r\n",
       "converting to ICAP response: ICAP head larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    EndlessSource src(c.prefix, c.unit);
    auto r = ReadResponse(src);
    // Holds for buffered bytes too: the parser may not read past the limit and only then notice.
    EXPECT_LE(src.sent(), kMaxAnswerBytes) << c.name;
    // An overrun in the ICAP head fails the call, one in the body is reported in body_error; both
    // ways are checked against the same expected text.
    if (!r) {
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r->content_response) << c.name;
    EXPECT_LE(r->content_response->body.size(), kMaxBodyBytes) << c.name;
    ASSERT_TRUE(r->content_response->body_error) << c.name;
    EXPECT_EQ(r->content_response->body_error->Text(), c.error) << c.name;
  }
}

TEST(ReadResponse, RealDLPServerAnswers) {
  struct Case {
    std::string capture;
    int icap;
    int http;  // 0: no encapsulated response
    // Whether the echo has an HTTP request head. bodyonly_full_pass echoes a body alone, so this
    // is false there although the answer does hold the request.
    bool request_echoed;
    std::string body_has;
  } cases[] = {
      {"fast_block_cc", 200, 403, false, "DLP-CHECK: FAST"},
      {"full_block_kw", 200, 403, false, "DLP-CHECK: FULL"},
      {"block_cc_allow204", 200, 403, false, "DLP-VERDICT: BLOCK"},
      {"fast_pass", 200, 0, true, ""},
      {"bodyonly_full_pass", 200, 0, false, ""},
      {"hdr_nullbody", 204, 0, false, ""},
      {"unknown_service", 404, 0, false, ""},
      // The server's 100 to a preview, then its final answer on the same connection.
      {"block_preview4", 200, 403, false, "DLP-VERDICT: BLOCK"},
      {"block_cc_after_preview", 200, 403, false, "DLP-VERDICT: BLOCK"},
  };
  for (const auto& c : cases) {
    const std::string bytes = Capture(c.capture);
    // Catches a capture that is missing or could not be opened, before it shows up as a puzzling
    // parse error.
    ASSERT_FALSE(bytes.empty()) << c.capture;
    for (size_t step : {size_t{3}, size_t{1 << 16}}) {
      auto r = Parse(bytes, step);
      ASSERT_TRUE(r.has_value()) << c.capture << ": " << r.error().Text();
      EXPECT_EQ(r->status_code, c.icap) << c.capture;
      EXPECT_EQ(r->content_request.has_value(), c.request_echoed) << c.capture;
      // The expectation comes from the capture's name: a new capture may end in "pass" only if its
      // answer echoes the request.
      EXPECT_EQ(r->encapsulates_request, c.capture.ends_with("pass")) << c.capture;
      if (c.http == 0) {
        EXPECT_FALSE(r->content_response.has_value()) << c.capture;
        continue;
      }
      ASSERT_TRUE(r->content_response.has_value()) << c.capture;
      EXPECT_EQ(r->content_response->status, c.http);
      // 10 stands for HTTP/1.0.
      EXPECT_EQ(r->content_response->version, 10u);
      EXPECT_NE(r->content_response->body.find(c.body_has), std::string::npos) << c.capture;
      // The closing tag shows that the page was read to its end and not only as far as the
      // verdict.
      EXPECT_NE(r->content_response->body.find("</html>"), std::string::npos);
      EXPECT_FALSE(r->content_response->body_error);
    }
  }
}

TEST(NewRequest, URLRules) {
  EXPECT_EQ(NewRequest({}, "http://h:1344/x").error().Text(), "the url scheme must be icap://");
  EXPECT_EQ(NewRequest({}, "icap:///x").error().Text(), "the requested host is invalid");
  // Without a slash the text after the colon is all port, and "1344dlp" is not a number.
  EXPECT_FALSE(NewRequest({}, "icap://h:1344dlp").has_value());
  EXPECT_FALSE(NewRequest({}, "not a url").has_value());
  // The scheme is accepted in upper case, and the URL goes into the request line as given, not
  // normalised.
  auto r = NewRequest({}, "ICAP://192.0.2.1:1344/fast");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->method, "REQMOD");
  // With no `body` set, the content follows the request line as it is: no chunk framing and no
  // empty line is added.
  r->content = std::make_unique<domain::MemoryStream>("rest");
  auto dump = DumpRequest(*r);
  char buf[128];
  std::string out;
  while (true) {
    auto rr = dump->Read(buf);
    out.append(buf, rr.count);
    if (rr.end || rr.error) break;
  }
  EXPECT_EQ(out, "REQMOD ICAP://192.0.2.1:1344/fast ICAP/1.0\r\nrest");
}

TEST(CanonicalHeaderKey, Forms) {
  EXPECT_EQ(CanonicalHeaderKey("x-icap-profile"), "X-Icap-Profile");
  // Letters after the first of each part are lowered, so the spelling a server chose does not
  // matter for look-ups.
  EXPECT_EQ(CanonicalHeaderKey("ENCAPSULATED"), "Encapsulated");
  // A space is not allowed in a header name, so the name is returned unchanged.
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

}  // namespace
}  // namespace veltrane::icapclient
