/*
 * Tests the handlers, the upload stream and the message cap without a server. FakeInspector stands
 * in for the inspector, returning a preset result and noting what reached it; FakeUpload replays a
 * list of messages in place of a caller. Most tests are tables of cases run in a loop, with the
 * case's name printed on a mismatch. The expected texts are exact, so rewording an error in a
 * handler or in the code beneath it breaks them.
 */
#include "grpc/handlers.h"

#include <gtest/gtest.h>

#include "grpc/upload.h"

namespace veltrane::grpcapi {
namespace {

using ::grpc::StatusCode;

// Answers with a fixed verdict (or error) and reads the content like the ICAP side does.
class FakeInspector final : public dlp::Inspector {
 public:
  // A pass unless a test sets something else, so tests of refused input need not touch it.
  Expected<domain::Result> result = domain::Result{200, ""};
  // These are mutable because the interface's methods are const, yet the fake has to note what it
  // was given.
  mutable std::string content, org, mode, type;
  mutable domain::Metadata metadata;
  mutable int calls = 0;
  // Smaller than some chunks, so that a message has to be handed out over several reads: "abc"
  // comes as "ab" and "c".
  size_t read_size = 2;
  bool read_content = true;

  // The handlers call neither of the two full methods, so these record nothing.
  Expected<domain::Result> SendFileToFullInspection(const Context&, std::string_view,
                                                    std::string_view, std::string_view,
                                                    std::string_view, std::string_view,
                                                    std::string) const override {
    return result;
  }
  Expected<domain::Result> SendFileToFastInspection(const Context&, std::string_view,
                                                    std::string_view, std::string_view,
                                                    std::string_view, std::string_view,
                                                    std::string file) const override {
    content = file;
    ++calls;
    return result;
  }
  Expected<domain::Result> SendTextToFullInspection(const Context&, std::string_view,
                                                    std::string_view, std::string_view,
                                                    std::string_view, std::string) const override {
    return result;
  }
  Expected<domain::Result> SendTextToFastInspection(const Context&, std::string_view,
                                                    std::string_view, std::string_view,
                                                    std::string_view,
                                                    std::string text) const override {
    content = text;
    ++calls;
    return result;
  }
  Expected<domain::Result> SendToInspection(const Context&, const domain::OrganizationID& o,
                                            domain::Request req) const override {
    // Counted before the content is read, so an upload that fails midway still shows one call,
    // while input refused by the handler shows none.
    ++calls;
    org = o.String();
    mode = req.mode;
    type = req.content_type;
    metadata = req.metadata;
    // Reads append below, so without this a fake used for a second call would keep the first one's
    // bytes.
    content.clear();
    if (read_content) {
      std::vector<char> buf(read_size);
      while (true) {
        auto r = req.content->Read(buf);
        // Appended before the error is looked at, so a test can check which bytes were delivered
        // ahead of a failure.
        content.append(buf.data(), r.count);
        // Hands the stream's error on as the inspector's own, which is how its text ends up behind
        // "inspection failed: " in the status.
        if (r.error) return Fail(r.error->Text());
        if (r.end) break;
      }
      (void)req.content->Close();
    }
    return result;
  }
};

// Hands out its messages in order and then returns false. Whether that end is a clean half-close
// or a broken upload depends on failure alone. Since next is not reset, one object serves one
// upload.
class FakeUpload final : public UploadStream {
 public:
  std::vector<InspectFileRequest> messages;
  std::optional<::grpc::Status> failure;
  size_t next = 0;
  bool Read(InspectFileRequest* msg) override {
    if (next >= messages.size()) return false;
    *msg = messages[next++];
    return true;
  }
  std::optional<::grpc::Status> ReadFailure() const override { return failure; }
};

// The defaults make a valid first message that declares 4 bytes, to be matched by chunks such as
// "ab" and "cd"; each test spoils one argument.
InspectFileRequest Info(std::string org = "org", int mode = INSPECTION_MODE_FAST, int64_t size = 4,
                        std::string mime = "application/pdf") {
  InspectFileRequest m;
  auto* i = m.mutable_fileinfo();
  i->set_organization_id(org);
  // The cast lets a test send a number outside the enum, such as 9.
  i->set_mode(static_cast<InspectionMode>(mode));
  i->set_http_method("PUT");
  i->set_http_url("/upload");
  i->set_filesize(size);
  i->set_mime_type(mime);
  i->set_name("a.pdf");
  (*i->mutable_metadata())["k"] = "v";
  return m;
}

// An empty string still makes a message, which the stream must not take for the end of the upload.
InspectFileRequest Chunk(std::string bytes) {
  InspectFileRequest m;
  m.set_chunk(std::move(bytes));
  return m;
}

// Mode 1 is fast and 2 is full; 0 is the unspecified mode and 7 is outside the enum.
InspectTextRequest TextReq(std::string org, int mode, std::string content = "hello") {
  InspectTextRequest r;
  r.set_organization_id(org);
  r.set_mode(static_cast<InspectionMode>(mode));
  r.set_http_method("POST");
  r.set_http_url("/m");
  r.set_content(content);
  (*r.mutable_metadata())["client_ip"] = "10.0.0.1";
  return r;
}

// Pins the edges of a verdict: 299 still passes and 300 is already a fault. The blank organization
// comes with mode 0 as well, which shows that the organization is checked first. In the refused
// cases the preset result plays no part.
TEST(InspectText, Statuses) {
  struct Case {
    std::string name;
    InspectTextRequest req;
    Expected<domain::Result> result;
    StatusCode code;
    std::string message;
  } cases[] = {
      {"pass", TextReq(" org ", 1), domain::Result{200, ""}, StatusCode::OK, ""},
      {"299", TextReq("org", 2), domain::Result{299, ""}, StatusCode::OK, ""},
      {"blocked", TextReq("org", 1), domain::Result{403, "<page>"}, StatusCode::PERMISSION_DENIED,
       "<page>"},
      {"300", TextReq("org", 1), domain::Result{300, "odd"}, StatusCode::INTERNAL,
       "inspection failed: odd"},
      {"500", TextReq("org", 1), domain::Result{500, "x"}, StatusCode::INTERNAL,
       "inspection failed: x"},
      {"error", TextReq("org", 1), Fail("failed to send to inspection: boom"), StatusCode::INTERNAL,
       "inspection failed: failed to send to inspection: boom"},
      {"blank org", TextReq("  ", 0), domain::Result{}, StatusCode::INVALID_ARGUMENT,
       "invalid organization id: empty organization id"},
      {"mode 0", TextReq("org", 0), domain::Result{}, StatusCode::INVALID_ARGUMENT,
       "no inspection mode specified"},
      {"mode 7", TextReq("org", 7), domain::Result{}, StatusCode::INVALID_ARGUMENT,
       "invalid inspection mode: 7"},
      {"empty content", TextReq("org", 1, ""), domain::Result{}, StatusCode::INVALID_ARGUMENT,
       "invalid parameters: invalid content length value"},
  };
  for (auto& c : cases) {
    FakeInspector it;
    it.result = c.result;
    // The empty context has no deadline and no cancellation, so the status comes from the request
    // and the result alone.
    auto st = InspectText({}, it, c.req);
    EXPECT_EQ(st.error_code(), c.code) << c.name;
    EXPECT_EQ(st.error_message(), c.message) << c.name;
  }
  FakeInspector it;
  ASSERT_TRUE(InspectText({}, it, TextReq(" org ", 2)).ok());
  // The spaces around the organization are gone by the time it reaches the inspector.
  EXPECT_EQ(it.org, "org");
  EXPECT_EQ(it.mode, "full");
  EXPECT_EQ(it.metadata.at("client_ip"), "10.0.0.1");
}

// Each case is a whole upload. In "2+0+2" the empty chunk and the second info message are skipped,
// and 2 and 2 bytes make up the declared 4. An upload without messages is OK and never reaches the
// inspector. With too many bytes, "abc" is delivered, then "de" would make 5 of 4, so nothing of
// it is.
TEST(InspectFile, Conversations) {
  struct Case {
    std::string name;
    std::vector<InspectFileRequest> messages;
    StatusCode code;
    std::string message;
    std::string content;
    // Tells a refusal by the handler (0) from a failure while the inspector was reading (1).
    int calls;
  } cases[] = {
      {"no message", {}, StatusCode::OK, "", "", 0},
      {"chunk first",
       {Chunk("ab")},
       StatusCode::INVALID_ARGUMENT,
       "invalid file info request",
       "",
       0},
      {"neither",
       {InspectFileRequest()},
       StatusCode::INVALID_ARGUMENT,
       "invalid file info request",
       "",
       0},
      {"2+0+2",
       {Info(), Chunk("ab"), Chunk(""), Info(), Chunk("cd")},
       StatusCode::OK,
       "",
       "abcd",
       1},
      {"blank org",
       {Info(" ")},
       StatusCode::INVALID_ARGUMENT,
       "invalid organization id: empty organization id",
       "",
       0},
      {"mode 9", {Info("o", 9)}, StatusCode::INVALID_ARGUMENT, "invalid inspection mode: 9", "", 0},
      {"no mime",
       {Info("o", 1, 4, "")},
       StatusCode::INVALID_ARGUMENT,
       "invalid parameters: empty content type value",
       "",
       0},
      {"size 0",
       {Info("o", 1, 0)},
       StatusCode::INVALID_ARGUMENT,
       "invalid parameters: invalid content length value",
       "",
       0},
      {"info only",
       {Info()},
       StatusCode::INTERNAL,
       "inspection failed: upload ended after 0 of its 4 bytes",
       "",
       1},
      {"too many bytes",
       {Info(), Chunk("abc"), Chunk("de")},
       StatusCode::INTERNAL,
       "inspection failed: upload larger than its declared 4 bytes",
       "abc",
       1},
  };
  for (auto& c : cases) {
    FakeInspector it;
    FakeUpload up;
    up.messages = c.messages;
    auto st = InspectFile({}, it, up);
    EXPECT_EQ(st.error_code(), c.code) << c.name;
    EXPECT_EQ(st.error_message(), c.message) << c.name;
    EXPECT_EQ(it.content, c.content) << c.name;
    EXPECT_EQ(it.calls, c.calls) << c.name;
  }
}

// The same cancellation gives two codes. Before the first message the handler sees it and keeps
// CANCELLED; later it surfaces as a read error inside the inspector, whose failure is reported as
// INTERNAL.
TEST(InspectFile, ReceiveFailures) {
  FakeInspector it;
  FakeUpload first;
  first.failure = ::grpc::Status(StatusCode::CANCELLED, "context canceled");
  auto st = InspectFile({}, it, first);
  EXPECT_EQ(st.error_code(), StatusCode::CANCELLED);
  EXPECT_EQ(st.error_message(), "failed to receive stream: context canceled");

  // A cancel in the middle of the upload ends the inspection instead of passing a partial file.
  FakeUpload mid;
  mid.messages = {Info(), Chunk("ab")};
  mid.failure = ::grpc::Status(StatusCode::CANCELLED, "context canceled");
  st = InspectFile({}, it, mid);
  EXPECT_EQ(st.error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "inspection failed: receiving upload: context canceled");
}

// The buffer has room for all 4 bytes, yet each read returns the bytes of one message, passing
// over the empty one.
TEST(StreamReaderCloser, OneMessagePerRead) {
  FakeUpload up;
  up.messages = {Chunk("ab"), Chunk(""), Chunk("cd")};
  StreamReaderCloser s(up, 4);
  char buf[8];
  auto r = s.Read(buf);
  EXPECT_EQ(std::string(buf, r.count), "ab");
  r = s.Read(buf);
  EXPECT_EQ(std::string(buf, r.count), "cd");
  r = s.Read(buf);
  // The declared 4 bytes have been delivered, so this read brings only the end, without an error.
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(r.end);
  // Reaching the end does not close the stream; only Close does, and a handler can tell the two
  // apart.
  EXPECT_FALSE(s.Closed());
  EXPECT_TRUE(s.Close().has_value());
  EXPECT_TRUE(s.Closed());
}

// Lent bytes come straight from the messages, with the same checks of the declared size.
TEST(StreamReaderCloser, LendsEachMessageAndChecksTheSize) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    int64_t declared;
    // In the "long" case 2 and 4 bytes would exceed 5, so the second message is refused whole and
    // "ab" is all that was lent.
    std::string want, error;
  } cases[] = {
      {"whole", {"ab", "", "cde"}, 5, "abcde", ""},
      {"short", {"ab"}, 5, "ab", "upload ended after 2 of its 5 bytes"},
      {"long", {"ab", "cdef"}, 5, "ab", "upload larger than its declared 5 bytes"},
  };
  for (const auto& c : cases) {
    FakeUpload up;
    for (const auto& chunk : c.chunks) up.messages.push_back(Chunk(chunk));
    StreamReaderCloser s(up, c.declared);
    ASSERT_TRUE(s.Lends());
    std::string got;
    std::string_view view;
    // The bound keeps a stream that never reports its end from hanging the test.
    for (int i = 0; i < 10; ++i) {
      // Asks for at most 2 bytes, so "cde" has to be lent in more than one piece.
      auto r = s.Lend(2, &view);
      // The count, not the view's length, says how much is new; with a count of 0 nothing is
      // added.
      got.append(view.substr(0, r.count));
      if (r.error) {
        EXPECT_EQ(r.error->Text(), c.error) << c.name;
        break;
      }
      if (r.end) {
        // A clean end is right only where no error is expected, so a short upload that ends
        // quietly fails here.
        EXPECT_EQ(c.error, "") << c.name;
        break;
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Follows one fake through a block, a failure and an expired call. The block gives an OK status
// with 403 and the page in the response.
TEST(OlderCalls, VerdictInTheResponse) {
  FakeInspector it;
  it.result = domain::Result{403, "page"};
  SendTextToInspectionRequest t;
  t.set_data("secret");
  InspectionResponse resp;
  ASSERT_TRUE(SendTextToInspection({}, it, t, &resp).ok());
  EXPECT_EQ(resp.status_code(), 403);
  EXPECT_EQ(resp.inspection_message(), "page");
  EXPECT_EQ(it.content, "secret");

  it.result = Fail("failed to create request: invalid content length value");
  auto st = SendTextToInspection({}, it, t, &resp);
  // The context is empty and the error is of no special kind, so CodeForFailure falls through to
  // its last answer.
  EXPECT_EQ(st.error_code(), StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(),
            "delivery SendTextToInspection error: failed to create request: invalid content length "
            "value");
  SendFileToInspectionRequest f;
  st = SendFileToInspection({}, it, f, &resp);
  EXPECT_EQ(st.error_message(),
            "delivery SendFileToFastInspection error: failed to create request: invalid content "
            "length value");

  // The fake still returns the failure set above, and it has to: the deadline is looked at only
  // once a call has failed. The same error now maps to DEADLINE_EXCEEDED instead of UNKNOWN.
  Context expired;
  expired.deadline = Context::Clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(SendTextToInspection(expired, it, t, &resp).error_code(),
            StatusCode::DEADLINE_EXCEEDED);
}

// Sizes are counted as sent but cut in raw bytes. A '%' takes 3 bytes on the wire, so 1365 of them
// fill 4095 and the next would make 4098. The broken character at the end costs 6 after ten
// letters, 16 in all, and so stays.
TEST(CapStatusMessage, CutsByTheEncodedSizeBetweenCharacters) {
  const size_t max = kMaxStatusMessageBytes;
  const std::string two = "\xD0\x94";  // Д: 6 bytes on the wire
  struct Case {
    std::string in;
    // Bytes of the input left after the cut, not their size on the wire.
    size_t kept;
  } cases[] = {
      {"short", 5},
      {std::string(max, 'a'), max},
      {std::string(max + 1, 'a'), max},
      {std::string(max, '%'), max / 3},
      // 682 whole letters take 4092 bytes; the 683rd (4098) does not fit.
      {[&] {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += two;
         return s;
       }(),
       682 * 2},
      // The byte left over after 4095 'a's cannot take a 3-byte encoding.
      {std::string(max - 1, 'a') + two, max - 1},
      // A cut character at the end of the input is kept only if it fits.
      {std::string(10, 'a') + "\xE2\x82", 12},
  };
  for (const auto& c : cases) {
    const std::string out = CapStatusMessage(c.in);
    EXPECT_EQ(out.size(), c.kept) << c.in.substr(0, 20);
    // The size alone would not show altered bytes; the result has to be a prefix of the input.
    EXPECT_TRUE(c.in.starts_with(out));
  }
}

}  // namespace
}  // namespace veltrane::grpcapi
