// The gRPC front end through a real server and client on loopback.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "app/local_mode.h"
#include "domain/uuid.h"
#include "grpc/handlers.h"
#include "grpc/server.h"
#include "support/dlp_server.h"
#include "support/process.h"
#include "veltrane/veltrane.grpc.pb.h"

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;
using ::grpc::StatusCode;

// Holds the log as one string so a test can look for records by substring. Server threads write
// while the test thread reads and clears, so each method takes the mutex, and With returns copies
// that stay valid after a later Clear.
class Lines final : public log::Output {
 public:
  Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    // Appended exactly as given. With can tell records apart only by the newlines already in the
    // text.
    text_.append(line);
    return {};
  }
  std::vector<std::string> With(std::string_view needle) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    std::istringstream in(text_);
    for (std::string l; std::getline(in, l);) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A block page far over what a status message may carry: Cyrillic (percent-encoded on the wire)
// with a '%' (encoded too) now and then.
std::string BigPage() {
  // The text is the same on each call, so a test can build it again and compare. One repeat is 36
  // bytes, 28 of them Cyrillic, and takes 28 * 3 + 3 + 7 = 94 bytes once encoded. The loop stops
  // at 5556 repeats, or 200,016 bytes.
  std::string page;
  while (page.size() < 200'000) page += "Доступ запрещён: 100% ";
  return page;
}

// Verdicts by content: "block" -> 403, "big page" -> 403 with BigPage(), "panic" -> an exception,
// otherwise 200.
class ScriptedInspector final : public dlp::Inspector {
 public:
  // All the Send methods end here, so the content alone picks the outcome, whatever mode or
  // metadata came with it. "hold" blocks its handler thread until released is set and then passes
  // with 200 like ordinary text.
  Expected<domain::Result> Judge(const Context& ctx, std::string_view content) const {
    // Logged through the call's own context, which lets the tests check that the request ID and
    // method name reach the code below the handler.
    log::LoggerFromContext(ctx).Info("inspecting");
    if (content == "panic") throw std::runtime_error("handler exploded");
    if (content == "block") return domain::Result{403, "blocked page"};
    if (content == "big page") return domain::Result{403, BigPage()};
    while (content == "hold" && !released) std::this_thread::sleep_for(5ms);
    if (content == "fail") return Fail("failed to send to inspection: down");
    return domain::Result{200, ""};
  }
  Expected<domain::Result> SendFileToFullInspection(const Context& c, std::string_view,
                                                    std::string_view, std::string_view,
                                                    std::string_view, std::string_view,
                                                    std::string f) const override {
    return Judge(c, f);
  }
  Expected<domain::Result> SendFileToFastInspection(const Context& c, std::string_view,
                                                    std::string_view, std::string_view,
                                                    std::string_view, std::string_view,
                                                    std::string f) const override {
    return Judge(c, f);
  }
  Expected<domain::Result> SendTextToFullInspection(const Context& c, std::string_view,
                                                    std::string_view, std::string_view,
                                                    std::string_view,
                                                    std::string t) const override {
    return Judge(c, t);
  }
  Expected<domain::Result> SendTextToFastInspection(const Context& c, std::string_view,
                                                    std::string_view, std::string_view,
                                                    std::string_view,
                                                    std::string t) const override {
    return Judge(c, t);
  }
  Expected<domain::Result> SendToInspection(const Context& c, const domain::OrganizationID&,
                                            domain::Request req) const override {
    // Uploads are read in pieces of at most 1024 bytes, so an upload larger than that needs
    // several reads and gives pause_reads a point to hold it at.
    std::string content;
    std::vector<char> buf(1024);
    while (true) {
      auto r = req.content->Read(buf);
      // The bytes are taken before error and end are looked at, so data that arrives together with
      // the end of the content is kept.
      content.append(buf.data(), r.count);
      // Leaves before last_content is set and before Judge runs. The cancelled upload test relies
      // on this to see that no verdict was given on partial content.
      if (r.error) return Fail(r.error->Text());
      if (r.end) break;
      // Reached only after a read that was not the last one. paused tells the test that the
      // inspection is now holding the upload, and clearing pause_reads lets the reads go on.
      while (pause_reads) {
        paused = true;
        std::this_thread::sleep_for(5ms);
      }
    }
    (void)req.content->Close();
    last_content = content;
    return Judge(c, content);
  }
  // Set only by SendToInspection, once the whole content has been read. It is mutable, like
  // paused, because the inspection methods are const.
  mutable std::string last_content;
  std::atomic<bool> released = false;        // ends the "hold" inspections
  std::atomic<bool> pause_reads = false;     // holds content reads after the first
  mutable std::atomic<bool> paused = false;  // a read is held
};

// Runs a real service over the given inspector and captures its log. Tests declare the inspector
// first so that it is destroyed after the server that was given a reference to it.
struct Server {
  explicit Server(const dlp::Inspector& it, config::ServerGRPCConfig cfg = {}) {
    log::Logger::Options o;
    auto lines = std::make_unique<Lines>();
    // The pointer has to be taken before the move below hands the object to the logger's options.
    // From then on log is only borrowed.
    log = lines.get();
    o.outputs.push_back(std::move(lines));
    const Context ctx = log::ContextWithLogger(
        {}, log::Logger(std::move(o)).With({log::String("service_name", "veltrane")}));
    auto s = grpcapi::Service::New(ctx, it, cfg);
    // Failures throw because gtest's ASSERT macros return from the function and so cannot be used
    // in a constructor.
    if (!s) throw std::runtime_error(s.error().Text());
    service = std::move(*s);
    auto st = service->Start(ctx);
    if (!st) throw std::runtime_error(st.error().Text());
  }
  std::unique_ptr<Veltrane::Stub> Stub(
      std::shared_ptr<::grpc::ChannelCredentials> creds = ::grpc::InsecureChannelCredentials(),
      const std::string& host = "127.0.0.1") {
    ::grpc::ChannelArguments args;
    // The client dials an IP address, so for TLS the server's certificate is checked against
    // "localhost" instead. Plaintext channels are not affected.
    args.SetSslTargetNameOverride("localhost");
    return Veltrane::NewStub(
        ::grpc::CreateCustomChannel(fmt::format("{}:{}", host, service->Port()), creds, args));
  }
  Lines* log;
  std::unique_ptr<grpcapi::Service> service;
};

InspectTextRequest Text(std::string content) {
  InspectTextRequest r;
  r.set_organization_id("org");
  r.set_mode(INSPECTION_MODE_FAST);
  r.set_http_method("POST");
  r.set_http_url("/m");
  r.set_content(std::move(content));
  return r;
}

// Reads one string value out of a JSON log line without parsing it: key "grpc.code" in
// {"grpc.code":"OK"} gives OK. The quote before the key keeps "code" from matching "grpc.code".
// The value ends at the next quote, so it suits only values without escaped quotes. An empty value
// gives "", which differs from "<absent>".
std::string Field(const std::string& line, const std::string& key) {
  const std::string k = "\"" + key + "\":\"";
  const auto at = line.find(k);
  if (at == std::string::npos) return "<absent>";
  return line.substr(at + k.size(), line.find('"', at + k.size()) - at - k.size());
}

TEST(GRPCServer, RequestIDsAndCallRecords) {
  ScriptedInspector it;
  Server server(it);
  auto stub = server.Stub();
  struct Case {
    std::vector<std::string> ids;
    std::string want;  // "" means a fresh UUID
  } cases[] = {{{"abc-123"}, "abc-123"}, {{"first", "second"}, "first"}, {{""}, ""}, {{}, "uuid"}};
  for (const auto& c : cases) {
    // Each case starts with an empty log, so the counts of exactly one record below belong to this
    // call alone.
    server.log->Clear();
    ::grpc::ClientContext ctx;
    // Repeated metadata keys are sent as separate entries. With "first" and "second" the server
    // must settle on the first one.
    for (const auto& id : c.ids) ctx.AddMetadata("x-request-id", id);
    google::protobuf::Empty out;
    ASSERT_TRUE(stub->InspectText(&ctx, Text("hello"), &out).ok());
    const auto started = server.log->With("\"msg\":\"started call\"");
    const auto finished = server.log->With("\"msg\":\"finished call\"");
    const auto scoped = server.log->With("\"msg\":\"inspecting\"");
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(finished.size(), 1u);
    ASSERT_EQ(scoped.size(), 1u);
    const std::string id = Field(started[0], "x-request-id");
    // "uuid" is a marker for the case that sends no header, not an expected value. A header sent
    // with an empty value takes the other branch, and the logged ID must then be empty too.
    if (c.want == "uuid") {
      EXPECT_TRUE(domain::ParseUUID(id).has_value()) << id;
      EXPECT_EQ(id.size(), 36u);
      // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group, which holds the
      // UUID version. Version 4 is the random kind.
      EXPECT_EQ(id[14], '4');
    } else {
      EXPECT_EQ(id, c.want);
    }
    // The same ID must appear in the start record, the end record and the inspector's own line, or
    // the log of one call could not be put together.
    EXPECT_EQ(Field(finished[0], "x-request-id"), id);
    EXPECT_EQ(Field(scoped[0], "x-request-id"), id);
    EXPECT_EQ(Field(scoped[0], "grpc.method"), "InspectText");
    EXPECT_EQ(Field(finished[0], "grpc.code"), "OK");
    EXPECT_NE(started[0].find("\"level\":\"[INFO]\""), std::string::npos);
    // The inspected text never reaches the log.
    EXPECT_NE(started[0].find("<redacted 5 bytes>"), std::string::npos) << started[0];
    EXPECT_EQ(started[0].find("hello"), std::string::npos);
    // rfind with position 0 is a prefix test. The client's port changes from run to run, so only
    // the address in front of it is compared.
    EXPECT_EQ(Field(started[0], "peer.address").rfind("127.0.0.1:", 0), 0u);
    EXPECT_NE(finished[0].find("\"grpc.time_ms\":\""), std::string::npos);
  }
}

TEST(GRPCServer, LevelsStatusesAndRecovery) {
  ScriptedInspector it;
  Server server(it);
  auto stub = server.Stub();
  struct Case {
    InspectTextRequest req;
    StatusCode code;
    // code_name is the spelling used in the log, such as PermissionDenied, and is not the C++ name
    // of the enum value.
    std::string message, level, code_name;
  } cases[] = {
      {Text("block"), StatusCode::PERMISSION_DENIED, "blocked page", "WARN", "PermissionDenied"},
      {Text(""), StatusCode::INVALID_ARGUMENT, "invalid parameters: invalid content length value",
       "INFO", "InvalidArgument"},
      {Text("fail"), StatusCode::INTERNAL, "inspection failed: failed to send to inspection: down",
       "ERROR", "Internal"},
      {Text("panic"), StatusCode::INTERNAL, "panic recovered", "ERROR", "Internal"},
      {Text("fine"), StatusCode::OK, "", "INFO", "OK"},
  };
  for (const auto& c : cases) {
    server.log->Clear();
    ::grpc::ClientContext ctx;
    // Gives the finished record a deadline to report, which is checked at the end of the loop.
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    google::protobuf::Empty out;
    auto st = stub->InspectText(&ctx, c.req, &out);
    EXPECT_EQ(st.error_code(), c.code) << c.message;
    // For "panic" the caller sees only "panic recovered". The text of the exception goes to the
    // stack_trace record, checked further down.
    EXPECT_EQ(st.error_message(), c.message);
    const auto finished = server.log->With("\"msg\":\"finished call\"");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_NE(finished[0].find("\"level\":\"[" + c.level + "]\""), std::string::npos)
        << finished[0];
    EXPECT_EQ(Field(finished[0], "grpc.code"), c.code_name);
    EXPECT_NE(finished[0].find("\"grpc.request.deadline\":\""), std::string::npos);
  }
  const auto traces = server.log->With("\"msg\":\"stack_trace\"");
  EXPECT_TRUE(traces.empty());  // cleared before the last call
  // The panic is repeated outside the loop because the loop has already cleared the trace of its
  // own panic case.
  server.log->Clear();
  ::grpc::ClientContext ctx;
  google::protobuf::Empty out;
  EXPECT_EQ(stub->InspectText(&ctx, Text("panic"), &out).error_code(), StatusCode::INTERNAL);
  const auto trace = server.log->With("\"msg\":\"stack_trace\"");
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(Field(trace[0], "panic"), "handler exploded");
  EXPECT_NE(Field(trace[0], "x-request-id"), "<absent>");

  // This older call reports a block inside a successful response: the status is OK and the 403 is
  // a field. InspectText turns the same verdict into PERMISSION_DENIED.
  SendTextToInspectionRequest older;
  older.set_data("block");
  InspectionResponse resp;
  ::grpc::ClientContext octx;
  ASSERT_TRUE(stub->SendTextToInspection(&octx, older, &resp).ok());
  EXPECT_EQ(resp.status_code(), 403);
  EXPECT_EQ(resp.inspection_message(), "blocked page");

  // Larger than 4 MiB: refused before any handler runs.
  ::grpc::ClientContext big;
  EXPECT_EQ(stub->InspectText(&big, Text(std::string(5 << 20, 'a')), &out).error_code(),
            StatusCode::RESOURCE_EXHAUSTED);
}

// The first message of an upload of `size` bytes of text.
InspectFileRequest FileInfo(InspectionMode mode, int64_t size) {
  InspectFileRequest info;
  info.mutable_fileinfo()->set_organization_id("org");
  info.mutable_fileinfo()->set_mode(mode);
  info.mutable_fileinfo()->set_http_method("PUT");
  info.mutable_fileinfo()->set_http_url("/u");
  // The size is only what the client declares, independent of the chunks sent later. Some tests
  // make the two differ on purpose.
  info.mutable_fileinfo()->set_filesize(size);
  info.mutable_fileinfo()->set_mime_type("text/plain");
  return info;
}

// A message that carries only content. It must follow a FileInfo message, since an upload that
// begins with a chunk is refused with "invalid file info request".
InspectFileRequest Chunk(std::string bytes) {
  InspectFileRequest m;
  m.set_chunk(std::move(bytes));
  return m;
}

// Counts what a status message takes on the wire (gRPC percent-encodes all but printable ASCII).
size_t OnTheWire(std::string_view message) {
  size_t n = 0;
  // The loop variable is unsigned so that UTF-8 bytes compare as 0x80 and above, not as negative
  // numbers. For "a%é" the count is 1 + 3 + 6 = 10, as é takes two bytes.
  for (unsigned char c : message) n += (c < 0x20 || c > 0x7E || c == '%') ? 3 : 1;
  return n;
}

TEST(GRPCServer, LargeBlockPagesStillBlock) {
  ScriptedInspector it;
  Server server(it);
  auto stub = server.Stub();
  ::grpc::ClientContext ctx;
  google::protobuf::Empty out;
  auto st = stub->InspectText(&ctx, Text("big page"), &out);
  // The status code matters most here: a page too large to send must be shortened, and must not
  // turn the block into some other error.
  ASSERT_EQ(st.error_code(), StatusCode::PERMISSION_DENIED) << st.error_message().substr(0, 200);
  const std::string page = BigPage();
  // The message must be an unchanged beginning of the page, with nothing added where it is cut.
  EXPECT_TRUE(page.starts_with(st.error_message()));
  EXPECT_LE(OnTheWire(st.error_message()), grpcapi::kMaxStatusMessageBytes);
  // The cut must also use nearly all of the room. The widest character in the page is a Cyrillic
  // letter, 6 bytes once encoded, so stopping at a character boundary wastes at most 5 bytes and a
  // margin of 16 is enough.
  EXPECT_GT(OnTheWire(st.error_message()), grpcapi::kMaxStatusMessageBytes - 16);

  const auto finished = server.log->With("\"msg\":\"finished call\"");
  ASSERT_EQ(finished.size(), 1u);
  // The page is over 200,000 bytes, so this holds only if the finished record does not carry all
  // of it.
  EXPECT_LT(finished[0].size(), 64'000u);
}

TEST(GRPCServer, InspectFileUploads) {
  ScriptedInspector it;
  Server server(it);
  auto stub = server.Stub();
  // Each upload makes its own ClientContext, because a context can serve only one call.
  auto upload = [&](std::vector<InspectFileRequest> msgs, std::string* message = nullptr) {
    ::grpc::ClientContext ctx;
    google::protobuf::Empty out;
    auto writer = stub->InspectFile(&ctx, &out);
    // The results of Write are ignored because the server may end the call before it has taken
    // every message. The reason then comes from Finish.
    for (auto& m : msgs) writer->Write(m);
    writer->WritesDone();
    auto st = writer->Finish();
    if (message) *message = st.error_message();
    return st.error_code();
  };
  const InspectFileRequest info = FileInfo(INSPECTION_MODE_FULL, 5);
  server.log->Clear();
  // A stream closed without a single message is accepted, unlike one that begins with a chunk.
  EXPECT_EQ(upload({}), StatusCode::OK);
  // The pieces "bl", "" and "ock" add up to the declared 5 bytes. The empty chunk in the middle
  // must not be taken for the end of the file.
  EXPECT_EQ(upload({info, Chunk("bl"), Chunk(""), Chunk("ock")}), StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(it.last_content, "block");
  EXPECT_EQ(upload({info, Chunk("hel"), Chunk("lo")}), StatusCode::OK);
  std::string message;
  EXPECT_EQ(upload({Chunk("x")}, &message), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(message, "invalid file info request");
  EXPECT_TRUE(server.log->With("call").empty());  // no call records for uploads

  // Cancelled mid-upload: the inspection is given up, never run on the part that arrived.
  ::grpc::ClientContext ctx;
  google::protobuf::Empty out;
  auto writer = stub->InspectFile(&ctx, &out);
  writer->Write(info);
  writer->Write(Chunk("he"));
  // Leaves time for the inspection to start and wait for more: 2 of the 5 declared bytes have been
  // sent.
  std::this_thread::sleep_for(100ms);
  // The upload before this one left "hello" here. Without the reset the final check would fail for
  // the wrong reason.
  it.last_content.clear();
  ctx.TryCancel();
  EXPECT_EQ(writer->Finish().error_code(), StatusCode::CANCELLED);
  // The client learns of its own cancellation without waiting for the handler, so the handler gets
  // time to finish before its result is looked at.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(it.last_content, "");
}

TEST(GRPCServer, PastTheCapCallsAreRefusedAtOnce) {
  ScriptedInspector it;
  config::ServerGRPCConfig cfg;
  cfg.max_in_flight = 2;
  Server server(it, cfg);
  auto stub = server.Stub();
  // std::launch::async gives each call its own thread, so the held calls can block while the test
  // goes on. The text is copied because the thread may outlive the lambda's argument.
  auto call = [&](std::string text) {
    return std::async(std::launch::async, [&stub, text] {
      ::grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 20s);
      google::protobuf::Empty out;
      return stub->InspectText(&ctx, Text(text), &out);
    });
  };
  auto first = call("hold");
  auto second = call("hold");
  // Both held calls must have reached the server before the third is sent, or that one could take
  // a free place and pass.
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  const auto refused = call("fine").get();
  EXPECT_EQ(refused.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(), "too many inspections in flight");
  // Shows that the call was refused and not queued. A queued call would have waited for a place
  // until its 20 s deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // An upload past the cap too.
  ::grpc::ClientContext uctx;
  google::protobuf::Empty out;
  auto writer = stub->InspectFile(&uctx, &out);
  writer->Write(FileInfo(INSPECTION_MODE_FAST, 1));
  writer->WritesDone();
  EXPECT_EQ(writer->Finish().error_code(), StatusCode::RESOURCE_EXHAUSTED);
  // Two calls were refused but one record is expected, because uploads leave no call records.
  EXPECT_EQ(server.log->With("\"grpc.code\":\"ResourceExhausted\"").size(), 1u);

  // Must be reached before the test returns: futures from std::async wait for their thread when
  // destroyed, and the held calls would otherwise run until their deadlines.
  it.released = true;
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
  // Finished calls must give their places back, or the cap of 2 would now refuse every call.
  EXPECT_TRUE(call("fine").get().ok());  // room again
}

TEST(GRPCServer, UploadBytesHeldAreCapped) {
  ScriptedInspector it;
  it.pause_reads = true;
  config::ServerGRPCConfig cfg;
  // Smaller than the held upload's single chunk. The inspection takes at most 1024 of its 10000
  // bytes before it pauses, which leaves at least 8976 unread, more than the whole cap.
  cfg.max_in_flight_bytes = 4096;
  Server server(it, cfg);
  auto stub = server.Stub();
  // The first upload's message is held by its inspection, which has read only part of it.
  ::grpc::ClientContext held_ctx;
  held_ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  google::protobuf::Empty out;
  auto held = stub->InspectFile(&held_ctx, &out);
  held->Write(FileInfo(INSPECTION_MODE_FAST, 10000));
  held->Write(Chunk(std::string(10000, 'a')));
  // Waits up to 2000 * 5 ms = 10 s for the inspector to report that it is holding a read. Sending
  // the second upload earlier could find the budget still free.
  for (int i = 0; i < 2000 && !it.paused; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(it.paused);

  auto upload = [&] {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    google::protobuf::Empty o;
    auto w = stub->InspectFile(&ctx, &o);
    w->Write(FileInfo(INSPECTION_MODE_FAST, 2));
    w->Write(Chunk("ok"));
    w->WritesDone();
    return w->Finish();
  };
  // Only 2 bytes, so it is the bytes held by the other upload that cause the refusal and not its
  // own size.
  const auto refused = upload();
  EXPECT_EQ(refused.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(), "too many upload bytes in flight");
  // Texts are not held back by uploads.
  ::grpc::ClientContext text_ctx;
  EXPECT_TRUE(stub->InspectText(&text_ctx, Text("fine"), &out).ok());

  // Lets the inspector's read loop go on. The held upload can then be read to its end, which frees
  // its bytes.
  it.pause_reads = false;
  held->WritesDone();
  EXPECT_TRUE(held->Finish().ok());
  EXPECT_TRUE(upload().ok());  // the bytes were given back

  // Uploads that end early (more bytes than declared) leave messages on their way: none of them
  // stays counted.
  for (int i = 0; i < 10; ++i) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    google::protobuf::Empty o;
    auto w = stub->InspectFile(&ctx, &o);
    w->Write(FileInfo(INSPECTION_MODE_FAST, 10));
    // Sends 9000 bytes against 10 declared, so the inspection ends while messages may still be
    // arriving. If only two of those messages stayed counted over the ten rounds, 6000 bytes would
    // be over the cap of 4096 and the last upload would be refused.
    for (int j = 0; j < 3; ++j) w->Write(Chunk(std::string(3000, 'b')));
    w->WritesDone();
    EXPECT_FALSE(w->Finish().ok());  // the inspection fails on the extra bytes
  }
  EXPECT_TRUE(upload().ok());
}

TEST(GRPCServer, UploadsThatGoSilentEnd) {
  ScriptedInspector it;
  config::ServerGRPCConfig cfg;
  cfg.upload_idle_timeout = 300ms;
  Server server(it, cfg);
  auto stub = server.Stub();
  const InspectFileRequest info = FileInfo(INSPECTION_MODE_FAST, 5);
  struct Case {
    std::string name;
    std::vector<InspectFileRequest> sent;  // then nothing, without closing
  } cases[] = {{"nothing at all", {}}, {"file info only", {info}}, {"part", {info, Chunk("he")}}};
  for (const auto& c : cases) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    google::protobuf::Empty out;
    const auto start = std::chrono::steady_clock::now();
    auto writer = stub->InspectFile(&ctx, &out);
    for (const auto& m : c.sent) writer->Write(m);
    // WritesDone is left out on purpose, so the stream stays open and Finish returns only when the
    // server ends the call or the client's deadline passes.
    const auto st = writer->Finish();
    EXPECT_EQ(st.error_code(), StatusCode::DEADLINE_EXCEEDED)
        << c.name << ": " << st.error_message();
    // The client's own 20 s deadline would give the same status code. The message, with the
    // configured time in it, shows that the server ended the upload.
    EXPECT_EQ(st.error_message(), "upload sent nothing for 300ms") << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
  }

  // Slow but steady: every gap is shorter than the idle time, the whole upload longer.
  ::grpc::ClientContext ctx;
  google::protobuf::Empty out;
  auto writer = stub->InspectFile(&ctx, &out);
  writer->Write(info);
  for (char b : std::string("hello")) {
    // Five gaps of 150 ms make 750 ms, well over the 300 ms limit, so the upload passes only if
    // each message starts the idle time afresh.
    std::this_thread::sleep_for(150ms);
    writer->Write(Chunk(std::string(1, b)));
  }
  writer->WritesDone();
  const auto st = writer->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(it.last_content, "hello");
}

// A caller that keeps every gap under the idle time but sends almost nothing: it holds its DLP
// connection only for the rate period, then ends with its own status. A steady sender is not
// held to the rate while the inspection makes it wait.
TEST(GRPCServer, DrippingUploadsEnd) {
  ScriptedInspector it;
  config::ServerGRPCConfig cfg;
  cfg.upload_idle_timeout = 1s;
  // Over the 2 s period this asks for 2048 bytes. A drip of one byte every 400 ms delivers about
  // 5, yet never leaves a gap as long as the 1 s idle limit.
  cfg.upload_min_rate = 1024;
  cfg.upload_rate_period = 2s;
  Server server(it, cfg);
  auto stub = server.Stub();

  std::vector<std::future<std::pair<::grpc::Status, std::chrono::steady_clock::duration>>> drips;
  for (int i = 0; i < 4; ++i) {
    drips.push_back(std::async(std::launch::async, [&] {
      ::grpc::ClientContext ctx;  // no deadline
      google::protobuf::Empty out;
      const auto start = std::chrono::steady_clock::now();
      auto w = stub->InspectFile(&ctx, &out);
      w->Write(FileInfo(INSPECTION_MODE_FAST, 100));
      // Write returns false once the server has ended the stream, which stops the loop early. Left
      // alone it would go on for 100 * 400 ms = 40 s.
      for (int b = 0; b < 100 && w->Write(Chunk("x")); ++b) std::this_thread::sleep_for(400ms);
      auto st = w->Finish();
      return std::pair{st, std::chrono::steady_clock::now() - start};
    }));
  }
  for (auto& d : drips) {
    auto [st, took] = d.get();
    EXPECT_EQ(st.error_code(), StatusCode::DEADLINE_EXCEEDED) << st.error_message();
    EXPECT_EQ(st.error_message(), "upload sent less than 1024 bytes/s for 2s");
    EXPECT_LT(took, 5s);
  }

  // 64 KiB a second, with the inspection pausing its reads for 3 s (longer than the period).
  it.pause_reads = true;
  std::thread resume([&] {
    std::this_thread::sleep_for(3s);
    it.pause_reads = false;
  });
  ::grpc::ClientContext ctx;
  google::protobuf::Empty out;
  auto w = stub->InspectFile(&ctx, &out);
  // Declares 81920 bytes, sent as five chunks of 16384 with 250 ms between them. The pause of 3 s
  // is longer than both the idle limit and the rate period, so time spent waiting for the
  // inspection must not count against the sender.
  w->Write(FileInfo(INSPECTION_MODE_FAST, 5 * 16384));
  for (int i = 0; i < 5; ++i) {
    w->Write(Chunk(std::string(16384, 'y')));
    std::this_thread::sleep_for(250ms);
  }
  w->WritesDone();
  const auto st = w->Finish();
  // The thread must be joined before the test returns, since destroying a joinable std::thread
  // ends the process. That is why no ASSERT stands between its start and this line.
  resume.join();
  EXPECT_TRUE(st.ok()) << st.error_message();
}

// Gives an empty string when the file cannot be opened, so a missing certificate shows up later as
// a failed call.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(GRPCServer, MutualTLS) {
  // The process ID keeps test processes that run at the same time out of each other's directories.
  const std::string dir =
      std::filesystem::temp_directory_path() / ("veltrane-mtls-" + std::to_string(::getpid()));
  // The script runs once for each directory. "/ours" supplies the server and its accepted client,
  // and "/other" a client certificate that the server must refuse.
  for (const std::string sub : {"/ours", "/other"}) {
    Process mk(Process::Options{
        {"/bin/sh", SourceDir() + "/deployments/dlp-server/tls/mkcerts.sh", dir + sub},
        {},
        {},
        ""});
    ASSERT_EQ(mk.Wait(60s), 0);
  }
  ScriptedInspector it;
  config::ServerGRPCConfig cfg;
  cfg.mtls = {true, dir + "/ours/ca.pem", dir + "/ours/server.pem", dir + "/ours/server.key"};
  Server server(it, cfg);

  auto creds = [&](const std::string& which, bool with_cert) {
    ::grpc::SslCredentialsOptions o;
    // Every client trusts our CA, even the one with the other certificate. The server's side of
    // the handshake is then the same in all TLS cases, and a refusal comes down to the client's
    // certificate.
    o.pem_root_certs = ReadFile(dir + "/ours/ca.pem");
    if (with_cert) {
      o.pem_private_key = ReadFile(dir + which + "/client.key");
      o.pem_cert_chain = ReadFile(dir + which + "/client.pem");
    }
    return ::grpc::SslCredentials(o);
  };
  auto call = [&](std::shared_ptr<::grpc::ChannelCredentials> c) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    google::protobuf::Empty out;
    return server.Stub(c)->InspectText(&ctx, Text("hello"), &out).error_code();
  };
  EXPECT_EQ(call(creds("/ours", true)), StatusCode::OK);
  // Only "not OK" is asked for, because a failed handshake can reach the caller under different
  // codes, the deadline among them.
  EXPECT_NE(call(creds("/ours", false)), StatusCode::OK);
  EXPECT_NE(call(creds("/other", true)), StatusCode::OK);
  EXPECT_NE(call(::grpc::InsecureChannelCredentials()), StatusCode::OK);

  config::ServerGRPCConfig broken = cfg;
  // The file exists and is PEM but holds a key and no certificate. New must report this itself and
  // not leave it to the first handshake.
  broken.mtls.ca = dir + "/ours/server.key";
  auto s = grpcapi::Service::New({}, it, broken);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text().rfind("try to get mtls opts with err: ", 0), 0u);
  // The wrong CA from the step above is still set, yet the error has to name the missing
  // certificate file.
  broken.mtls.cert = dir + "/missing.pem";
  EXPECT_NE(grpcapi::Service::New({}, it, broken).error().Text().find("missing.pem"),
            std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(GRPCServer, ListenAddresses) {
  ScriptedInspector it;
  config::ServerGRPCConfig cfg;
  // The address setting is a bare port, as the second half of the test uses it. New accepts a
  // value with a host in it, and the error comes only from Start.
  cfg.address = "127.0.0.1:9000";
  auto s = grpcapi::Service::New({}, it, cfg);
  auto st = (*s)->Start({});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text().rfind("cannot listen \"127.0.0.1:9000\": ", 0), 0u)
      << st.error().Text();

  Server first(it);
  // Asks for a port that the first server is already listening on. gRPC by default lets several
  // servers share a port where the system allows it, so this also checks that the service does not
  // quietly do so.
  cfg.address = std::to_string(first.service->Port());
  s = grpcapi::Service::New({}, it, cfg);
  st = (*s)->Start({});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text().rfind("cannot listen \"" + cfg.address + "\": ", 0), 0u);
}

TEST(GRPCServer, EndToEndWithTheDLPServer) {
  ::signal(SIGPIPE, SIG_IGN);
  config::ICAPConfig dlp;
  dlp.icap.host = "127.0.0.1";
  dlp.icap.port = SharedDLPServer().port();
  dlp.icap.full_path = "/dlp_full";
  dlp.icap.fast_path = "/dlp_fast";
  dlp.icap.default_timeout = 5s;
  dlp.icap.template_text =
      "REQMOD $icap_url$ ICAP/1.0\nHost: $icap_host$\nAllow: 204\nEncapsulated: "
      "$icap_encapsulated$\n\n"
      "$http_method$ $http_url$ HTTP/1.1\nHost: $http_host$\nContent-Type: $content_type$\n"
      "Content-Length: $body_length$\n\n$body$\n";
  dlp::Interactor interactor(dlp);
  auto client = app::BuildClientFromConfig(dlp);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  // Connects the interactor to the ICAP client, so that from here on verdicts come from the DLP
  // server and not from a scripted inspector.
  interactor.EnableLocal(*client);
  Server server(interactor);
  auto stub = server.Stub();

  ::grpc::ClientContext ctx;
  google::protobuf::Empty out;
  // A well-known test card number with a valid check digit, which the DLP server is expected to
  // block.
  auto st = stub->InspectText(&ctx, Text("pay with 4111 1111 1111 1111"), &out);
  EXPECT_EQ(st.error_code(), StatusCode::PERMISSION_DENIED);
  // The block page of the DLP server must come through as the status message, not just as the
  // code.
  EXPECT_NE(st.error_message().find("DLP-VERDICT: BLOCK"), std::string::npos);

  // A clean file of 3 MiB streamed in 64 KiB chunks.
  const std::string file(3 << 20, 'x');
  ::grpc::ClientContext fctx;
  auto writer = stub->InspectFile(&fctx, &out);
  InspectFileRequest info;
  info.mutable_fileinfo()->set_organization_id("org");
  info.mutable_fileinfo()->set_mode(INSPECTION_MODE_FULL);
  info.mutable_fileinfo()->set_http_method("PUT");
  info.mutable_fileinfo()->set_http_url("http://chat.example/upload");
  // Has to match what is sent below, since an upload with more bytes than declared fails.
  info.mutable_fileinfo()->set_filesize(static_cast<int64_t>(file.size()));
  info.mutable_fileinfo()->set_mime_type("application/octet-stream");
  info.mutable_fileinfo()->set_name("clean.bin");
  // Unlike the tests that expect a refusal, the writes are asserted here: a false result would
  // mean that the server ended a good upload early.
  ASSERT_TRUE(writer->Write(info));
  // 3 MiB in steps of 64 KiB makes 48 messages. The whole file is within the 4 MiB message limit,
  // so the chunks are there to exercise streaming.
  for (size_t at = 0; at < file.size(); at += 64 << 10) {
    InspectFileRequest m;
    m.set_chunk(file.substr(at, 64 << 10));
    ASSERT_TRUE(writer->Write(m));
  }
  writer->WritesDone();
  auto fst = writer->Finish();
  EXPECT_TRUE(fst.ok()) << fst.error_message();
}

}  // namespace
}  // namespace veltrane::testing
