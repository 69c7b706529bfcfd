// Stopping the service the way operators do: health and reflection for generic gRPC tools, then a
// termination signal that drains the calls in flight within the configured bound.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "support/icap_server.h"
#include "support/metrics_page.h"
#include "support/process.h"
#include "support/templates.h"
#include "veltrane/veltrane.grpc.pb.h"

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;
using ::grpc::StatusCode;

// A DLP server that passes everything after `delay`; the self-test texts are answered at once.
ScriptedICAPServer::Handler Passing(std::chrono::milliseconds delay) {
  // The delay is chosen per request: only one whose text contains "slow call" waits, so quick and
  // slow calls can go to the same server. delay is captured by value because the handler outlives
  // this function.
  return [delay](const std::string& request) {
    ScriptedICAPServer::Script s{{"ICAP/1.0 204 No Content\r\n\r\n"}};
    if (request.find("slow call") != std::string::npos) s.delay_before = delay;
    return s;
  };
}

// SetUp gives each test its own directory and port. Start writes the config there and launches the
// service binary; Channel and Call then reach it through port_.
class DrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("veltrane-drain-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    port_ = FreePort();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // `standard_services` turns both health and reflection on or off.
  std::unique_ptr<Process> Start(int icap_port, const std::string& drain_timeout,
                                 int metrics_port = 0, std::map<std::string, std::string> env = {},
                                 bool standard_services = true,
                                 const std::string& start_timeout = "0s") {
    const auto path = dir_ / "config.yaml";
    std::ofstream(path) << fmt::format(
        "dlp:\n  config_template_enabled: true\n  host: 127.0.0.1\n  port: {}\n"
        "  full_path: /full\n  fast_path: /fast\n  default_timeout: 30s\n  template: |\n    {}\n"
        "grpc_server:\n  address: \"{}\"\n  start_timeout: {}\n  drain_timeout: {}\n"
        "  health: {}\n  reflection: {}\n"
        "metrics: {{address: \"{}\"}}\n",
        icap_port, kPlainTemplate, port_, start_timeout, drain_timeout, standard_services,
        standard_services, metrics_port > 0 ? std::to_string(metrics_port) : "");
    auto p = std::make_unique<Process>(
        Process::Options{{BinaryDir() + "/src/veltrane", "-env", path.string()}, env, {}, ""});
    // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns
    // a value; after a failed start the test goes on and may fail further down too.
    EXPECT_TRUE(p->WaitForOutput("\"msg\":\"start listening\"", 20s)) << p->Stdout();
    // The log line comes before the service waits for signals. With a start window configured
    // there is no pause, so the caller's signal can land inside that window.
    if (start_timeout == "0s") std::this_thread::sleep_for(100ms);  // into the signal wait
    return p;
  }
  std::shared_ptr<::grpc::Channel> Channel() {
    return ::grpc::CreateChannel(fmt::format("127.0.0.1:{}", port_),
                                 ::grpc::InsecureChannelCredentials());
  }
  // An InspectText call on its own thread.
  std::future<::grpc::Status> Call(const std::string& text, std::chrono::seconds deadline = 60s) {
    // launch::async starts the call at once; a deferred call would run only at get(), and nothing
    // would be in flight when the signal is sent.
    return std::async(std::launch::async, [this, text, deadline] {
      auto stub = Veltrane::NewStub(Channel());
      InspectTextRequest req;
      req.set_organization_id("org");
      req.set_mode(INSPECTION_MODE_FAST);
      req.set_http_method("POST");
      req.set_http_url("http://chat.example/m");
      req.set_content(text);
      ::grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + deadline);
      google::protobuf::Empty out;
      return stub->InspectText(&ctx, req, &out);
    });
  }

  std::filesystem::path dir_;
  int port_ = 0;
};

// Raw protobuf bytes through the generic stub: the test needs no generated code for the two
// standard services, and links none that the server's libraries already hold.
::grpc::ByteBuffer Bytes(const std::string& s) {
  ::grpc::Slice slice(s);
  return ::grpc::ByteBuffer(&slice, 1);
}

std::string Text(const ::grpc::ByteBuffer& b) {
  std::vector<::grpc::Slice> slices;
  (void)b.Dump(&slices);
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// One streaming call driven step by step on a completion queue.
class Stream {
 public:
  Stream(std::shared_ptr<::grpc::Channel> ch, const std::string& method)
      : stub_(std::move(ch)), call_(stub_.PrepareCall(&ctx_, method, &cq_)) {
    // Each operation uses this as its tag and is waited for before the next begins, so Wait need
    // not look at which tag came back.
    call_->StartCall(this);
    Wait();
  }
  bool Write(const std::string& msg) {
    call_->Write(Bytes(msg), this);
    return Wait();
  }
  void WritesDone() {
    call_->WritesDone(this);
    Wait();
  }
  // No value means the stream ended or nothing came within 10 s; an empty message is a value, an
  // empty string. Check relies on that difference.
  std::optional<std::string> Read() {
    ::grpc::ByteBuffer buf;
    call_->Read(&buf, this);
    if (!Wait()) return std::nullopt;
    return Text(buf);
  }
  // The call's status, once the server has ended it.
  ::grpc::Status Finish() {
    // gRPC allows one Finish per call; the flag, set first, keeps the destructor from asking
    // again.
    finished_ = true;
    ::grpc::Status st;
    call_->Finish(&st, this);
    if (!Wait()) return ::grpc::Status(StatusCode::UNKNOWN, "no status");
    return st;
  }
  // Cancelling first lets Finish complete soon, even on a stream the server would keep open. A
  // completion queue must be shut down and emptied before it is destroyed, hence the loop: Next
  // returns false once nothing is left.
  ~Stream() {
    ctx_.TryCancel();
    if (!finished_) {
      ::grpc::Status st;
      call_->Finish(&st, this);
      Wait();
    }
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }

 private:
  // Waits at most 10 s for the one operation under way, so a silent server fails a test and does
  // not hang it. A timeout and an operation that gRPC reports as failed both come back as false.
  bool Wait() {
    void* tag = nullptr;
    bool ok = false;
    if (cq_.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + 10s) !=
        ::grpc::CompletionQueue::GOT_EVENT) {
      return false;
    }
    return ok;
  }
  ::grpc::ClientContext ctx_;
  ::grpc::CompletionQueue cq_;
  ::grpc::GenericStub stub_;
  std::unique_ptr<::grpc::GenericClientAsyncReaderWriter> call_;
  bool finished_ = false;
};

// grpc.health.v1.HealthCheckRequest{service}; the answer's status: 1 SERVING, 2 NOT_SERVING.
std::string HealthRequest(const std::string& service) {
  // Hand-made protobuf: the tag byte of field 1 (1 << 3 | 2 = 0x0A), one length byte, then the
  // name. "veltrane.Veltrane" has 17 characters and goes out as 0A 11 and the name. A single
  // length byte is enough only for names under 128 bytes.
  return std::string(1, '\x0A') + static_cast<char>(service.size()) + service;
}
// 08 is the tag of field 1 as a varint, so 08 01 yields 1. Protobuf leaves out a zero value, so an
// empty answer yields 0; any other shape yields -1.
int HealthStatus(const std::string& answer) {
  return answer.size() == 2 && answer[0] == '\x08' ? answer[1] : answer.empty() ? 0 : -1;
}

// A unary method driven through the streaming stub: one message, end of writes, one read. Without
// an answer the result is -2, apart from HealthStatus's 0 and -1. Finish is left to the
// destructor.
int Check(std::shared_ptr<::grpc::Channel> ch, const std::string& service) {
  Stream s(std::move(ch), "/grpc.health.v1.Health/Check");
  s.Write(HealthRequest(service));
  s.WritesDone();
  auto a = s.Read();
  return a ? HealthStatus(*a) : -2;
}

// A stop while the service is still starting (here: inside the gRPC start window) is a drain,
// not a kill: the stage finishes, the drain runs, and the exit status is 0.
TEST_F(DrainTest, AStopDuringStartUpDrains) {
  ScriptedICAPServer icap(Passing(0ms));
  auto svc = Start(icap.port(), "5s", 0, {}, true, "3s");
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(10s), 0) << svc->Stdout();
  EXPECT_NE(svc->Stdout().find("\"msg\":\"graceful drain started\""), std::string::npos);
  EXPECT_NE(svc->Stdout().find("\"msg\":\"graceful drain finished\""), std::string::npos);
}

// Calls that finish while the drain looks for the last one still get their replies.
TEST_F(DrainTest, RepliesAroundTheDrainAreSent) {
  ScriptedICAPServer icap(Passing(300ms));
  auto svc = Start(icap.port(), "5s");
  std::vector<std::future<::grpc::Status>> calls;
  for (int i = 0; i < 32; ++i) calls.push_back(Call("slow call"));
  // The DLP server answers after 300 ms and the signal goes out after about 250 ms, so the 32
  // replies fall due just as the drain begins.
  std::this_thread::sleep_for(250ms);
  svc->Signal(SIGTERM);
  for (auto& c : calls) {
    const auto st = c.get();
    EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
  }
  EXPECT_EQ(svc->Wait(10s), 0);
}

// Switched off, neither standard service answers: reflection's library would otherwise serve
// itself in every server it is linked into.
TEST_F(DrainTest, HealthAndReflectionOffAreNotServed) {
  ScriptedICAPServer icap(Passing(0ms));
  auto svc = Start(icap.port(), "5s", 0, {}, false);
  {
    Stream refl(Channel(), "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo");
    // The length 2 is given because the second byte is zero, where a plain C string would end. The
    // result of Write is ignored: the server may already have refused the call.
    refl.Write(std::string("\x3A\x00", 2));
    refl.WritesDone();
    EXPECT_FALSE(refl.Read().has_value());
    EXPECT_EQ(refl.Finish().error_code(), StatusCode::UNIMPLEMENTED);
  }
  {
    Stream health(Channel(), "/grpc.health.v1.Health/Check");
    health.Write(HealthRequest(""));
    health.WritesDone();
    EXPECT_FALSE(health.Read().has_value());
    EXPECT_EQ(health.Finish().error_code(), StatusCode::UNIMPLEMENTED);
  }
  EXPECT_TRUE(Call("fine").get().ok());
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(10s), 0) << svc->Stdout();
}

TEST_F(DrainTest, HealthAndReflectionBeforeAndDuringTheDrain) {
  ScriptedICAPServer icap(Passing(1500ms));
  auto svc = Start(icap.port(), "5s");
  EXPECT_EQ(Check(Channel(), ""), 1);
  EXPECT_EQ(Check(Channel(), "veltrane.Veltrane"), 1);

  {
    Stream refl(Channel(), "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo");
    ASSERT_TRUE(refl.Write(std::string("\x3A\x00", 2)));  // list_services: ""
    auto list = refl.Read();
    ASSERT_TRUE(list.has_value());
    EXPECT_NE(list->find("veltrane.Veltrane"), std::string::npos);
    EXPECT_NE(list->find("grpc.health.v1.Health"), std::string::npos);
  }

  // A watcher sees the service go NOT_SERVING when the drain begins.
  Stream watch(Channel(), "/grpc.health.v1.Health/Watch");
  watch.Write(HealthRequest("veltrane.Veltrane"));
  watch.WritesDone();
  // Health's Watch sends the current status first; reading it here makes the next message the
  // change.
  auto first = watch.Read();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(HealthStatus(*first), 1);
  // The slow call keeps the drain open for about 1.2 s (1500 ms less the 300 ms before the
  // signal), time enough for the watcher to hear of the change before the process ends.
  auto slow = Call("slow call");
  std::this_thread::sleep_for(300ms);
  svc->Signal(SIGTERM);
  auto next = watch.Read();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(HealthStatus(*next), 2);
  EXPECT_TRUE(slow.get().ok());
  EXPECT_EQ(svc->Wait(10s), 0) << svc->Stdout();
}

TEST_F(DrainTest, CallsInFlightFinishNewOnesAreRefused) {
  ScriptedICAPServer icap(Passing(1500ms));
  auto svc = Start(icap.port(), "5s");
  auto slow = Call("slow call");
  std::this_thread::sleep_for(300ms);
  svc->Signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Call("new call", 5s).get().error_code(), StatusCode::UNAVAILABLE);
  const auto st = slow.get();
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(svc->Wait(10s), 0);
  const std::string out = svc->Stdout();
  EXPECT_NE(out.find("\"msg\":\"graceful drain started\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"grpc_calls_finished\":1,\"grpc_calls_cut\":0"), std::string::npos) << out;
}

TEST_F(DrainTest, TheBoundCutsWhatTakesLonger) {
  ScriptedICAPServer icap(Passing(6s));
  auto svc = Start(icap.port(), "1s");
  auto slow = Call("slow call");
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(10s), 0);
  // The cut is due after 1 s, while the call would need about 5.7 s more; under 4 s shows that the
  // bound ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_FALSE(slow.get().ok());
  EXPECT_NE(svc->Stdout().find("\"grpc_calls_finished\":0,\"grpc_calls_cut\":1"), std::string::npos)
      << svc->Stdout();
}

TEST_F(DrainTest, ASecondSignalEndsAtOnce) {
  ScriptedICAPServer icap(Passing(6s));
  auto svc = Start(icap.port(), "30s");
  auto slow = Call("slow call");
  std::this_thread::sleep_for(300ms);
  svc->Signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  // SIGINT after SIGTERM: the second signal need not be of the same kind. About 5.4 s of the call
  // and most of the 30 s drain are still to go, so ending within 2 s must be its doing.
  svc->Signal(SIGINT);
  EXPECT_EQ(svc->Wait(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_NE(svc->Stdout().find("graceful drain cut short by a second signal"), std::string::npos);
  EXPECT_FALSE(slow.get().ok());
}

// What a service manager hears: READY=1 after start-up, STOPPING=1 when the drain begins.
TEST_F(DrainTest, TellsTheServiceManager) {
  const auto sock_path = dir_ / "notify.sock";
  // Datagrams keep message borders, so one recv returns one notification whole. The socket is
  // bound before Start, or the service would find nothing to send to.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto next = [&] {
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  ScriptedICAPServer icap(Passing(0ms));
  auto svc = Start(icap.port(), "5s", 0, {{"NOTIFY_SOCKET", sock_path.string()}});
  EXPECT_EQ(next(), "READY=1");
  svc->Signal(SIGTERM);
  EXPECT_EQ(next(), "STOPPING=1");
  EXPECT_EQ(svc->Wait(10s), 0);
  ::close(fd);
}

TEST_F(DrainTest, MetricsCountWhatHappened) {
  ScriptedICAPServer icap([](const std::string& request) {
    ScriptedICAPServer::Script s{{"ICAP/1.0 204 No Content\r\n\r\n"}};
    if (request.find("block me") != std::string::npos) {
      s.parts = {BlockAnswer("HTTP/1.1 403 Forbidden", "blocked")};
    } else if (request.find("break me") != std::string::npos) {
      s.parts = {"HTTP/1.1 200 OK\r\n\r\n"};
    }
    return s;
  });
  const int metrics_port = FreePort();
  auto svc = Start(icap.port(), "5s", metrics_port);
  for (const char* text :
       {"fine", "fine too", "also fine", "block me", "block me again", "break me"}) {
    // Each call is finished before the next, so the counters are settled and the in-flight gauge
    // is back at 0 when the page is read.
    Call(text).get();
  }
  Call("").get();  // refused: no content
  const std::string page = HTTPGet(metrics_port, "/metrics");
  const std::string grpc =
      "veltrane_inspections_total{front_end=\"grpc\",method=\"SendToInspection\",mode=\"fast\",";
  EXPECT_EQ(Sample(page, grpc + "outcome=\"pass\"}"), 3) << page;
  EXPECT_EQ(Sample(page, grpc + "outcome=\"blocked\"}"), 2);
  EXPECT_EQ(Sample(page, grpc + "outcome=\"error\"}"), 1);
  // The call without content is counted under InspectText with mode none; it never reached the DLP
  // server, so the exchange count below stays at 6: three passes, two blocks and one broken
  // answer.
  EXPECT_EQ(Sample(page,
                   "veltrane_inspections_total{front_end=\"grpc\",method=\"InspectText\","
                   "mode=\"none\",outcome=\"invalid\"}"),
            1);
  EXPECT_EQ(Sample(page, "veltrane_icap_failures_total{kind=\"protocol\"}"), 1);
  EXPECT_EQ(Sample(page, "veltrane_icap_exchange_duration_seconds_count"), 6);
  EXPECT_EQ(Sample(page, "veltrane_inspection_duration_seconds_count{front_end=\"grpc\"}"), 6);
  EXPECT_EQ(Sample(page, "veltrane_inspections_in_flight{front_end=\"grpc\"}"), 0);
  EXPECT_EQ(Sample(page, fmt::format("veltrane_build_info{{version=\"{}\"}}", VELTRANE_VERSION)), 1)
      << page;

  // The page is valid for Prometheus.
  const auto file = dir_ / "metrics.txt";
  std::ofstream(file) << page;
  // promtool must be on the PATH; if the shell cannot find it, the status is not 0 and the test
  // fails.
  EXPECT_EQ(std::system(("promtool check metrics < " + file.string()).c_str()), 0);
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(10s), 0);
}

}  // namespace
}  // namespace veltrane::testing
