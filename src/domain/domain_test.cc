/*
 * Pins the trimming, the validating constructors and the stream chain to exact values, error texts
 * included. Inputs wrong in several fields at once show which check answers first. The chain is
 * run over MemoryStream and two fakes: one counts its closes through a caller's pointer and fails
 * on demand, the other lends without ever ending. Together they cover the order of reading, when
 * each stream is closed and how long a lent view stays good.
 */
#include "domain/domain.h"

#include <gtest/gtest.h>

namespace veltrane::domain {
namespace {

TEST(Trim, UnicodeWhiteSpace) {
  // The tail holds U+0085, U+00A0 and U+3000, two, two and three bytes long, so the backward scan
  // has to find the start of each. The space between x and y stays.
  EXPECT_EQ(TrimSpace(" \t\r\n\v\f x y \xC2\x85\xC2\xA0\xE3\x80\x80"), "x y");
  // U+200A is the last of the range. The literal is split because the letter a would otherwise be
  // read as another hex digit of the escape.
  EXPECT_EQ(TrimSpace("\xE2\x80\x8A"
                      "a"),
            "a");
  // The last byte is a continuation byte, but the code point it belongs to is a letter.
  EXPECT_EQ(TrimSpace("r\xC3\xA9"), "r\xC3\xA9");
  // An invalid byte stops the trimming from the front, yet the ASCII space behind it still goes.
  EXPECT_EQ(TrimSpace("\xFF "), "\xFF");
  EXPECT_EQ(TrimSpace("   "), "");
}

TEST(Template, TrimsAndNormalisesLineEnds) {
  EXPECT_EQ(NewTemplate(" \t\r\n ").error().Text(), "empty template value");
  EXPECT_TRUE(NewTemplate("").error().Is(ErrorKind::kEmptyTemplate));
  // The first LF gains a CR, the existing CR LF and the lone CR are kept, and the last LF is
  // trimmed away before the conversion.
  EXPECT_EQ(NewTemplate("a\nb\r\nc\rd\n")->bytes, "a\r\nb\r\nc\rd");
  EXPECT_EQ(CrLf("no line ends"), "no line ends");
  EXPECT_EQ(CrLf("\n\n"), "\r\n\r\n");
}

// The first row is wrong in every field and reports the host; the row with two blank paths reports
// the full one. Ports 0 and 65536 lie just outside the range, and 65535 is accepted in the last
// row.
TEST(Settings, ChecksInOrder) {
  auto tls = std::make_shared<TLS>();
  struct Case {
    std::string host;
    int64_t port;
    std::string full, fast, error;
  } cases[] = {
      {"", 0, "", "", "empty host value"},
      {"h", 0, "", "", "invalid port value: 0"},
      {"h", -1, "/f", "/f", "invalid port value: -1"},
      {"h", 65536, "/f", "/f", "invalid port value: 65536"},
      {"h", 1, " ", " ", "empty full check path value"},
      {"h", 1, "/full", " \t", "empty fast check path value"},
      {" h ", 65535, " /full ", "/fast", ""},
  };
  for (const auto& c : cases) {
    auto s = NewSettings(c.host, c.port, c.full, c.fast, tls, Template{"t"});
    if (c.error.empty()) {
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(s->host, "h");
      EXPECT_EQ(s->full_check_path, "/full");
      // Compares pointers: the settings share the TLS record rather than copy it.
      EXPECT_EQ(s->tls, tls);
    } else {
      EXPECT_EQ(s.error().Text(), c.error);
    }
  }
}

TEST(Request, Constructors) {
  auto t = NewTextRequest("  post ", " http://x/ ", "fast", "hello");
  ASSERT_TRUE(t.has_value());
  // Trimmed, but the letter case is left alone.
  EXPECT_EQ(t->method, "post");
  EXPECT_EQ(t->url, "http://x/");
  EXPECT_EQ(t->content_length, 5);
  EXPECT_EQ(t->content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(t->type, RequestType::kText);
  EXPECT_TRUE(t->metadata.empty());

  EXPECT_EQ(NewTextRequest("", "", "fast", "x").error().Text(), "empty http Method value");
  EXPECT_EQ(NewTextRequest("GET", " ", "fast", "x").error().Text(), "empty http URL value");
  // There is no check on the text itself; its length of 0 is what fails.
  EXPECT_EQ(NewTextRequest("GET", "u", "fast", "").error().Text(), "invalid content length value");

  std::unique_ptr<ContentStream> content = std::make_unique<MemoryStream>("abc");
  auto bad = NewFileRequest("GET", "u", "full", content, 3, " ", " a.pdf ");
  EXPECT_EQ(bad.error().Text(), "empty content type value");
  ASSERT_NE(content, nullptr);  // still the caller's
  // The same stream serves a second attempt, because the failed one did not take it.
  auto f = NewFileRequest("GET", "u", "full", content, 3, "application/pdf", " a.pdf ");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(content, nullptr);
  EXPECT_EQ(f->file_name, " a.pdf ");
  EXPECT_EQ(f->type, RequestType::kFile);
  f->AddMetadata("k", "1");
  // A repeated key replaces the earlier value instead of failing or being ignored.
  f->AddMetadata("k", "2");
  EXPECT_EQ(f->metadata.at("k"), "2");
}

TEST(Result, Tests) {
  // Success is only an upper bound, so 100 counts as well and 300 is the first code that does not.
  for (int64_t code : {100, 200, 204, 299}) EXPECT_TRUE((Result{code, ""}).IsSuccess());
  for (int64_t code : {300, 403}) EXPECT_FALSE((Result{code, ""}).IsSuccess());
  EXPECT_TRUE((Result{403, ""}).IsForbidden());
  EXPECT_FALSE((Result{401, ""}).IsForbidden());
  EXPECT_EQ(NewOrganizationID(" \t").error().Text(), "empty organization id");
  EXPECT_EQ(NewOrganizationID(" org-1 ")->String(), "org-1");
}

// A stream that records how often it was closed and can fail on close or read.
class Probe final : public ContentStream {
 public:
  // The counter belongs to the test and must outlive the probe. Lends and Lend are not overridden,
  // so the probe falls back on the base class and can only be read by copying.
  Probe(std::string data, int* closes, bool fail_close = false, bool fail_read = false)
      : inner_(std::move(data)), closes_(closes), fail_close_(fail_close), fail_read_(fail_read) {}
  ReadResult Read(std::span<char> buf) override {
    if (fail_read_) return {0, false, Error("disk gone")};
    return inner_.Read(buf);
  }
  Status Close() override {
    // Counted before the failure is returned, so a failed close shows up too.
    ++*closes_;
    if (fail_close_) return Fail("close boom");
    return {};
  }

 private:
  MemoryStream inner_;
  int* closes_;
  bool fail_close_, fail_read_;
};

// Lending gives the same bytes as reading, and a view stays good until the next call even when
// its stream ended with it (the sanitizer build would see a view into a freed stream).
TEST(MultiReadCloser, LendsWhatItWouldRead) {
  std::vector<std::unique_ptr<ContentStream>> v;
  v.push_back(std::make_unique<MemoryStream>("ab"));
  v.push_back(std::make_unique<MemoryStream>(""));
  v.push_back(std::make_unique<MemoryStream>(std::string(40, 'c') + "def"));
  MultiReadCloser m(std::move(v));
  ASSERT_TRUE(m.Lends());
  std::string_view view;
  std::vector<std::string> got;
  for (int i = 0; i < 8; ++i) {
    // The first call lends "ab" and clears the end flag because streams remain. The second passes
    // over the empty stream within the same call and lends 32 of the 43 bytes; the third lends the
    // other 11 and reports the end.
    auto r = m.Lend(32, &view);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(view.size(), r.count);
    // Copied at once, since the next call may invalidate the view. The bound of 8 turns, against
    // the 3 needed, keeps a chain that never ends from hanging the test.
    got.emplace_back(view);
    if (r.end) break;
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"ab", std::string(32, 'c'), std::string(8, 'c') + "def"}));

  int closes = 0;
  std::vector<std::unique_ptr<ContentStream>> w;
  w.push_back(std::make_unique<MemoryStream>("x"));
  w.push_back(std::make_unique<Probe>("y", &closes));
  MultiReadCloser copying(std::move(w));
  EXPECT_FALSE(copying.Lends());  // one of them copies only
  Probe copies_only("z", &closes);
  // The base class Lend answers with an error and an empty view.
  EXPECT_TRUE(copies_only.Lend(1, &view).error);
}

// Lends the same bytes again and again, never ending: a stream cut short by whoever reads it.
class Unending final : public ContentStream {
 public:
  ReadResult Read(std::span<char>) override { return {}; }
  Status Close() override { return {}; }
  bool Lends() const override { return true; }
  ReadResult Lend(size_t, std::string_view* view) override {
    *view = data_;
    // With end false the chain keeps this stream as its current one, so it is the chain's Close
    // that closes it.
    return {data_.size(), false, std::nullopt};
  }

 private:
  std::string data_ = std::string(64, 'u');  // on the heap: freed with the stream
};

// A window over the stream ends (and closes it) as soon as it has lent its last piece, before
// that piece is written: closing frees nothing the view points into.
TEST(MultiReadCloser, WhatItLentOutlivesItsClose) {
  std::vector<std::unique_ptr<ContentStream>> v;
  v.push_back(std::make_unique<Unending>());
  MultiReadCloser m(std::move(v));
  std::string_view view;
  // More is asked for than the stream has, and one call takes one piece from one stream: 64 bytes,
  // not 1024.
  ASSERT_EQ(m.Lend(1024, &view).count, 64u);
  ASSERT_TRUE(m.Close().has_value());
  // Close only moved the index past the stream; the object, and the string behind the view, live
  // as long as m.
  EXPECT_EQ(view, std::string(64, 'u'));
}

TEST(MultiReadCloser, ReadsInOrderAndClosesEachOnce) {
  int closes[3] = {};
  std::vector<std::unique_ptr<ContentStream>> v;
  v.push_back(std::make_unique<Probe>("", &closes[0]));
  v.push_back(std::make_unique<Probe>("ab", &closes[1]));
  v.push_back(std::make_unique<Probe>("c", &closes[2]));
  MultiReadCloser m(std::move(v));
  char buf[8];
  // The empty probe ends with no bytes, so it is closed and the same call goes on to "ab". That
  // one ends as well, but its end is hidden while "c" is left.
  auto r = m.Read(buf);
  EXPECT_EQ(std::string(buf, r.count), "ab");
  EXPECT_FALSE(r.end);
  r = m.Read(buf);
  EXPECT_EQ(std::string(buf, r.count), "c");
  EXPECT_TRUE(r.end);
  // Reading past the end is allowed and reports the end again.
  r = m.Read(buf);
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(r.end);
  // Reading has already closed all three, so nothing is left to close and the counts stay at 1.
  EXPECT_TRUE(m.Close().has_value());
  for (int c : closes) EXPECT_EQ(c, 1);

  MultiReadCloser empty({});
  EXPECT_TRUE(empty.Read(buf).end);
  EXPECT_TRUE(empty.Close().has_value());
}

TEST(MultiReadCloser, Failures) {
  int closes[3] = {};
  std::vector<std::unique_ptr<ContentStream>> v;
  v.push_back(std::make_unique<Probe>("xy", &closes[0], /*fail_close=*/true));
  MultiReadCloser m(std::move(v));
  char buf[8];
  // The two bytes exhaust the stream, so it is closed within this call; the failed close replaces
  // the result, and the count is 0.
  auto r = m.Read(buf);
  EXPECT_EQ(r.count, 0u);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Text(), "failed multi read close: close boom");

  std::vector<std::unique_ptr<ContentStream>> w;
  w.push_back(std::make_unique<Probe>("", &closes[1], false, /*fail_read=*/true));
  w.push_back(std::make_unique<Probe>("z", &closes[2], true));
  MultiReadCloser n(std::move(w));
  EXPECT_EQ(n.Read(buf).error->Text(), "disk gone");
  EXPECT_EQ(closes[1], 0);  // an erroring stream stays first and open
  // The first probe closes cleanly and the second fails, which ends the loop. Both have been
  // passed by then, so a further Close would not reach either again.
  EXPECT_EQ(n.Close().error().Text(), "failed multi read close: close boom");
  EXPECT_EQ(closes[1], 1);
  EXPECT_EQ(closes[2], 1);
}

}  // namespace
}  // namespace veltrane::domain
