// The inspection path against its floor, all in one run on the same machine:
//  (a) an empty gRPC server from the same proto (every call answered at once) under the same
//      load as the service;
//  (b) a raw ICAP client loop: one whole exchange on a new connection per call, 16 threads,
//      against the same local ICAP server;
//  (c) the service, local mode, against that ICAP server.
// For 16 and 1,000 concurrent InspectText callers (1 KiB texts) it prints CPU per call, calls/s,
// p50/p99 latency, the most threads and the peak RSS of each server, and the service's CPU per
// call as a ratio to (a)+(b), at log levels 0 and 2 (three rounds taken in turn, medians); then
// 1,000 callers against an ICAP server that answers after 50 ms; then a 1 GiB InspectFile upload
// through the service and through the empty server; last, the road to the DLP server: the service
// over TCP and TLS (a stunnel front), with and without kept connections, beside the raw ICAP loop
// on new and on kept connections and a plain OpenSSL client's handshake costs. The service runs on
// its own allocator (tcmalloc); (a) runs on the C library's, as gRPC ships; (a') is (a) on
// tcmalloc, shown beside.
//
// Usage:
//   grpc_bench [BUILD_DIR] [SECONDS]           BUILD_DIR holds src/veltrane; SECONDS per phase
//   grpc_bench --load PORT CALLERS SECONDS [PID]   load on a server already running
//   grpc_bench --upload PORT PID                   one 1 GiB upload to a running server
//   grpc_bench --sink [DELAY_MS]                   a local ICAP server; prints its port
//   grpc_bench --connections [BUILD_DIR] [SECONDS]  only the DLP connection comparison
//   grpc_bench --audit [BUILD_DIR] [SECONDS]       what the decision records cost
//   grpc_bench --overload SECONDS BUILD_DIR...      1,000 callers against one endpoint, per build
//   grpc_bench --kept SECONDS BUILD_DIR...          cost per call on kept connections, per build
//   grpc_bench --uploads [BUILD_DIR]                1 GiB uploads at 16 KiB, 64 KiB, 1 MiB messages
#include <absl/synchronization/mutex.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "grpc/server.h"
#include "grpc/transport.h"
#include "processes.h"
#include "support/metrics_page.h"
#include "support/sink_server.h"
#include "support/templates.h"
#include "veltrane/veltrane.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kTextBytes = 1024;

using veltrane::bench::CPUSeconds;
using veltrane::bench::Spawn;
using veltrane::bench::StatusValue;
using veltrane::testing::Sample;

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---- (a) the empty server -------------------------------------------------------------------

class DrainUpload final : public grpc::ServerReadReactor<veltrane::InspectFileRequest> {
 public:
  DrainUpload() { StartRead(&msg_); }
  void OnReadDone(bool ok) override {
    if (ok) {
      StartRead(&msg_);
    } else {
      Finish(grpc::Status::OK);
    }
  }
  void OnDone() override { delete this; }

 private:
  veltrane::InspectFileRequest msg_;
};

// (a'') answers from one thread of its own instead of the handler's: what gRPC itself charges a
// server that hands each call on (as one that waits for a DLP server must) and finishes it there.
class Handoff {
 public:
  Handoff() : thread_([this] { Run(); }) {}
  ~Handoff() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void Finish(grpc::ServerUnaryReactor* r) {
    Post(r, [](void* p) { static_cast<grpc::ServerUnaryReactor*>(p)->Finish(grpc::Status::OK); });
  }
  // Runs answer(call) on the thread.
  void Post(void* call, void (*answer)(void*)) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      wake = queue_.empty();
      queue_.push_back({call, answer});
    }
    if (wake) cv_.notify_one();
  }

 private:
  using Item = std::pair<void*, void (*)(void*)>;
  void Run() {
    std::vector<Item> batch;
    while (true) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_ && queue_.empty()) return;
        batch.swap(queue_);
      }
      for (auto [call, answer] : batch) answer(call);
      batch.clear();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> queue_;
  bool stop_ = false;
  std::thread thread_;
};

class EmptyService final : public veltrane::Veltrane::CallbackService {
 public:
  explicit EmptyService(Handoff* handoff) : handoff_(handoff) {}

 private:
  grpc::ServerUnaryReactor* InspectText(grpc::CallbackServerContext* sc,
                                        const veltrane::InspectTextRequest*,
                                        google::protobuf::Empty*) override {
    auto* r = sc->DefaultReactor();
    if (handoff_ != nullptr) {
      handoff_->Finish(r);
    } else {
      r->Finish(grpc::Status::OK);
    }
    return r;
  }
  grpc::ServerReadReactor<veltrane::InspectFileRequest>* InspectFile(
      grpc::CallbackServerContext*, google::protobuf::Empty*) override {
    return new DrainUpload();
  }
  Handoff* handoff_;
};

// What every empty server shares: SIGTERM is waited for, not delivered; the same library set-up
// as the service (the mutex debugging checks off, the same HTTP/2 settings) on the port.
sigset_t EmptyServerSetUp(grpc::ServerBuilder& b, int port, grpc::Service* service) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  for (const auto& [name, value] :
       veltrane::grpcapi::TransportArgs(veltrane::grpcapi::kDefaultMaxInFlightBytes))
    b.AddChannelArgument(name, value);
  b.AddListeningPort(fmt::format("127.0.0.1:{}", port), grpc::InsecureServerCredentials());
  b.RegisterService(service);
  return set;
}

int RunEmptyServer(int port, bool handoff) {
  std::unique_ptr<Handoff> other;
  if (handoff) other = std::make_unique<Handoff>();
  EmptyService service(other.get());
  grpc::ServerBuilder b;
  const sigset_t set = EmptyServerSetUp(b, port, &service);
  auto server = b.BuildAndStart();
  int sig = 0;
  ::sigwait(&set, &sig);
  server->Shutdown(std::chrono::system_clock::now() + 1s);
  return 0;
}

// (a''') gRPC's asynchronous API: each worker thread polls a completion queue of its own and
// answers from the thread that took the call, as a server whose workers also wait on their own
// sockets would. Only InspectText is served (what the per-call figures load).
class QueuedCall {
 public:
  // handoff: null, or the thread that answers instead of the queue's.
  QueuedCall(veltrane::Veltrane::AsyncService* service, grpc::ServerCompletionQueue* cq,
             Handoff* handoff)
      : service_(service), cq_(cq), handoff_(handoff), responder_(&ctx_) {
    service_->RequestInspectText(&ctx_, &req_, &responder_, cq_, cq_, this);
  }
  void Proceed(bool ok) {
    if (ok && !answered_) {
      new QueuedCall(service_, cq_, handoff_);  // the next call of this queue
      answered_ = true;
      if (handoff_ != nullptr) {
        handoff_->Post(this, [](void* p) { static_cast<QueuedCall*>(p)->Answer(); });
      } else {
        Answer();
      }
      return;
    }
    delete this;
  }

 private:
  void Answer() { responder_.Finish(reply_, grpc::Status::OK, this); }

  veltrane::Veltrane::AsyncService* service_;
  grpc::ServerCompletionQueue* cq_;
  Handoff* handoff_;
  grpc::ServerContext ctx_;
  veltrane::InspectTextRequest req_;
  google::protobuf::Empty reply_;
  grpc::ServerAsyncResponseWriter<google::protobuf::Empty> responder_;
  bool answered_ = false;
};

// handoff: every call is answered from one thread of its own, as in (a''), to tell what the
// asynchronous API saves from what answering on the thread that took the call saves.
int RunEmptyQueuedServer(int port, bool handoff) {
  // As many threads as the service's worker pool has.
  const int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 16);
  constexpr int kCallsPerQueue = 32;  // requested ahead, so no caller waits for one
  veltrane::Veltrane::AsyncService service;
  grpc::ServerBuilder b;
  const sigset_t set = EmptyServerSetUp(b, port, &service);
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues;
  for (int i = 0; i < threads; ++i) queues.push_back(b.AddCompletionQueue());
  auto server = b.BuildAndStart();
  std::unique_ptr<Handoff> other;
  if (handoff) other = std::make_unique<Handoff>();
  std::vector<std::thread> workers;
  for (auto& q : queues) {
    for (int i = 0; i < kCallsPerQueue; ++i) new QueuedCall(&service, q.get(), other.get());
    workers.emplace_back([cq = q.get()] {
      void* tag = nullptr;
      bool ok = false;
      while (cq->Next(&tag, &ok)) static_cast<QueuedCall*>(tag)->Proceed(ok);
    });
  }
  int sig = 0;
  ::sigwait(&set, &sig);
  server->Shutdown(std::chrono::system_clock::now() + 1s);
  other.reset();  // its last answers go out while the queues still take them
  for (auto& q : queues) q->Shutdown();
  for (auto& w : workers) w.join();
  return 0;
}

// ---- (b) the raw ICAP client loop -----------------------------------------------------------

std::string RawICAPRequest(int port) {
  const std::string body(kTextBytes, 'x');
  const std::string http = fmt::format(
      "POST http://chat.example/messages HTTP/1.1\r\nHost: chat.example\r\n"
      "Content-Type: text/plain\r\nContent-Length: {}\r\n\r\n",
      body.size());
  return fmt::format(
      "REQMOD icap://127.0.0.1:{}/fast ICAP/1.0\r\nHost: 127.0.0.1\r\nAllow: 204\r\n"
      "Encapsulated: req-hdr=0, req-body={}\r\n\r\n{}{:x}\r\n{}\r\n0\r\n\r\n",
      port, http.size(), http, body.size(), body);
}

bool OneExchange(const sockaddr_in& addr, const std::string& req) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  std::string got;
  char buf[4096];
  while (ok && got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

// One kept connection per thread, one exchange after the other on it.
bool KeptExchanges(const sockaddr_in& addr, const std::string& req, const std::atomic<bool>& stop,
                   std::atomic<long>& done) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  char buf[4096];
  while (ok && !stop) {
    ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    std::string got;
    while (ok && got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ok = n > 0;
      if (ok) got.append(buf, static_cast<size_t>(n));
    }
    if (ok) ++done;
  }
  ::close(fd);
  return ok;
}

int RunICAPLoop(int port, int callers, double seconds, bool kept = false) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string req = RawICAPRequest(port);
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      if (kept) {
        while (!stop) {
          if (!KeptExchanges(addr, req, stop, done)) ++failed;
        }
        return;
      }
      while (!stop) (OneExchange(addr, req) ? done : failed)++;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  fmt::print("{} {} {}\n", done.load(), failed.load(), cpu);
  return 0;
}

// ---- processes ------------------------------------------------------------------------------

struct Process {
  int pid = -1;
  int port = 0;
  std::unique_ptr<veltrane::Veltrane::Stub> stub;
};

bool Connect(Process& p) {
  auto channel =
      grpc::CreateChannel(fmt::format("127.0.0.1:{}", p.port), grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + 20s)) return false;
  p.stub = veltrane::Veltrane::NewStub(channel);
  return true;
}

void Stop(Process& p) {
  p.stub.reset();
  veltrane::bench::Stop(p.pid);
}

// The service links its own allocator (tcmalloc). The floor is the empty server as gRPC ships it,
// on the C library's allocator; the same server on the service's allocator is shown beside it.
#ifdef VELTRANE_SERVICE_ALLOCATOR
constexpr std::string_view kServiceAllocator = VELTRANE_SERVICE_ALLOCATOR;
#else
constexpr std::string_view kServiceAllocator;
#endif

Process StartEmpty(bool service_allocator = false, bool handoff = false, bool queued = false) {
  Process p;
  p.port = FreePort();
  if (queued) {
    p.pid = Spawn({"/proc/self/exe",
                   handoff ? "--empty-server-queued-handoff" : "--empty-server-queued",
                   std::to_string(p.port)});
  } else if (handoff) {
    p.pid = Spawn({"/proc/self/exe", "--empty-server-handoff", std::to_string(p.port)});
  } else if (service_allocator) {
    p.pid = Spawn({"/usr/bin/env", "LD_PRELOAD=" + std::string(kServiceAllocator),
                   std::filesystem::read_symlink("/proc/self/exe").string(), "--empty-server",
                   std::to_string(p.port)});
  } else {
    p.pid = Spawn({"/proc/self/exe", "--empty-server", std::to_string(p.port)});
  }
  return p;
}

// The service reads its log records into /dev/null: writing them is part of its cost.
Process StartService(const std::string& build, const std::filesystem::path& dir, int icap_port,
                     int level, const std::string& extra = "", bool tls = false) {
  Process p;
  p.port = FreePort();
  const auto cfg = dir / fmt::format("config-{}.yaml", p.port);
  std::ofstream(cfg) << fmt::format(R"(dlp:
  config_template_enabled: true
  host: 127.0.0.1
  port: {}
  full_path: /full
  fast_path: /fast
  default_timeout: 60s
  tls_enabled: {}
  tls_verify: false
  template: |
    {}
grpc_server: {{address: "{}", start_timeout: 0s, max_in_flight: 1024}}
logger: {{log_level: {}}}
{}
)",
                                    icap_port, tls, veltrane::testing::kAllow204Template, p.port,
                                    level, extra);
  p.pid = Spawn({build + "/src/veltrane", "-env", cfg.string()});
  return p;
}

// ---- load ------------------------------------------------------------------------------------

struct LoadResult {
  long ok = 0, exhausted = 0, other = 0;
  double secs = 0, cpu = 0;
  long max_threads = 0;
  long peak_rss_mib = 0;
  double p50_ms = 0, p99_ms = 0;
  double CPUPerCallUs() const {
    return ok + exhausted > 0 ? cpu / double(ok + exhausted) * 1e6 : 0;
  }
  double CallsPerSec() const { return secs > 0 ? double(ok + exhausted) / secs : 0; }
};

// `callers` calls always outstanding (the callback client: no thread per caller), a second of
// warm-up, then `seconds` measured.
LoadResult Load(Process& p, int callers, double seconds) {
  veltrane::InspectTextRequest req;
  req.set_organization_id("org");
  req.set_mode(veltrane::INSPECTION_MODE_FAST);
  req.set_http_method("POST");
  req.set_http_url("http://chat.example/messages");
  req.set_content(std::string(kTextBytes, 'x'));

  std::mutex mu;
  std::condition_variable idle;
  std::vector<uint32_t> lat_us;
  lat_us.reserve(1 << 20);
  std::atomic<bool> measuring{false}, stop{false};
  std::atomic<long> ok{0}, exhausted{0}, other{0};
  int outstanding = 0;

  struct Call {
    grpc::ClientContext ctx;
    google::protobuf::Empty out;
    Clock::time_point start;
  };
  std::function<void()> start_one = [&] {
    auto* c = new Call;
    c->ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    c->start = Clock::now();
    p.stub->async()->InspectText(&c->ctx, &req, &c->out, [&, c](grpc::Status st) {
      const auto us =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c->start).count();
      delete c;
      if (measuring) {
        (st.ok()                                                   ? ok
         : st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED ? exhausted
                                                                   : other)++;
        std::lock_guard lock(mu);
        lat_us.push_back(static_cast<uint32_t>(us));
      }
      if (!stop) {
        start_one();
        return;
      }
      std::lock_guard lock(mu);
      if (--outstanding == 0) idle.notify_all();
    });
  };
  {
    std::lock_guard lock(mu);
    outstanding = callers;
  }
  for (int i = 0; i < callers; ++i) start_one();
  std::this_thread::sleep_for(1s);

  LoadResult r;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      r.max_threads = std::max(r.max_threads, StatusValue(p.pid, "Threads"));
      std::this_thread::sleep_for(50ms);
    }
  });
  const double cpu0 = CPUSeconds(p.pid);
  const auto t0 = Clock::now();
  measuring = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  measuring = false;
  r.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu = CPUSeconds(p.pid) - cpu0;
  sampling = false;
  sampler.join();
  stop = true;
  {
    std::unique_lock lock(mu);
    idle.wait(lock, [&] { return outstanding == 0; });
  }
  r.ok = ok;
  r.exhausted = exhausted;
  r.other = other;
  r.peak_rss_mib = StatusValue(p.pid, "VmHWM") / 1024;
  std::sort(lat_us.begin(), lat_us.end());
  if (!lat_us.empty()) {
    r.p50_ms = lat_us[lat_us.size() / 2] / 1000.0;
    r.p99_ms = lat_us[std::min(lat_us.size() - 1, lat_us.size() * 99 / 100)] / 1000.0;
  }
  return r;
}

void PrintLoad(const std::string& name, const LoadResult& r) {
  fmt::print(
      "  {:<34} {:>8.0f} calls/s  {:>7.1f} us CPU/call  p50 {:>7.2f} ms  p99 {:>8.2f} ms  "
      "threads {:>3}  peak RSS {:>4} MiB  (ok {}, exhausted {}, other {})\n",
      name, r.CallsPerSec(), r.CPUPerCallUs(), r.p50_ms, r.p99_ms, r.max_threads, r.peak_rss_mib,
      r.ok, r.exhausted, r.other);
}

struct UploadResult {
  bool ok = false;
  std::string error;
  double mib_per_sec = 0;
  long peak_rss_mib = 0;
  double cpu_s = 0;  // the server's CPU for the whole upload (1 GiB)
};

// 1 GiB in messages of `chunk_bytes`.
UploadResult Upload(Process& p, size_t chunk_bytes = size_t{1} << 20) {
  constexpr int64_t kSize = int64_t{1} << 30;
  const std::string chunk(chunk_bytes, 'x');
  const double cpu0 = p.pid > 0 ? CPUSeconds(p.pid) : 0;
  grpc::ClientContext ctx;
  google::protobuf::Empty out;
  const auto u0 = Clock::now();
  auto writer = p.stub->InspectFile(&ctx, &out);
  veltrane::InspectFileRequest first;
  auto* info = first.mutable_fileinfo();
  info->set_organization_id("org");
  info->set_mode(veltrane::INSPECTION_MODE_FULL);
  info->set_http_method("PUT");
  info->set_http_url("http://chat.example/upload");
  info->set_filesize(kSize);
  info->set_mime_type("application/octet-stream");
  info->set_name("big.bin");
  writer->Write(first);
  veltrane::InspectFileRequest msg;
  msg.set_chunk(chunk);
  for (int64_t sent = 0; sent < kSize; sent += static_cast<int64_t>(chunk.size()))
    writer->Write(msg);
  writer->WritesDone();
  const auto st = writer->Finish();
  UploadResult r;
  r.ok = st.ok();
  r.error = st.error_message();
  r.mib_per_sec = 1024.0 / std::chrono::duration<double>(Clock::now() - u0).count();
  r.peak_rss_mib = StatusValue(p.pid, "VmHWM") / 1024;
  if (p.pid > 0) r.cpu_s = CPUSeconds(p.pid) - cpu0;
  return r;
}

double MedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// SHA-256's own CPU seconds per GiB on this machine, by `openssl speed` (1 MiB blocks), in the
// same run as what it is compared with; 0 when it cannot be run.
double OpenSSLSha256SecondsPerGiB() {
  FILE* f = ::popen("openssl speed -evp sha256 -bytes 1048576 -seconds 2 2>/dev/null", "r");
  if (f == nullptr) return 0;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
  ::pclose(f);
  // The last line: "sha256   123456.78k" (thousands of bytes a second).
  const size_t at = out.rfind("sha256");
  if (at == std::string::npos) return 0;
  std::istringstream line(out.substr(at + 6));
  std::string rate;
  line >> rate;
  if (rate.empty() || rate.back() != 'k') return 0;
  const double bytes_per_s = std::stod(rate) * 1000;
  return bytes_per_s > 0 ? double(int64_t{1} << 30) / bytes_per_s : 0;
}

constexpr int kRounds = 3;

struct ICAPLoopResult {
  double cpu_us = 0;
  double rate = 0;
};

// The raw ICAP loop in a process of its own, so that its CPU is its own.
ICAPLoopResult RunICAPLoopChild(int port, double seconds, bool kept = false) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const int pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl("/proc/self/exe", "grpc_bench", kept ? "--icap-loop-kept" : "--icap-loop",
            std::to_string(port).c_str(), "16", std::to_string(seconds).c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  long done = 0, failed = 0;
  double cpu = 0;
  std::istringstream(text) >> done >> failed >> cpu;
  return {done > 0 ? cpu / double(done) * 1e6 : 0, double(done) / seconds};
}

// The run with the median CPU per call.
double CPUPerCall(const LoadResult& r) { return r.CPUPerCallUs(); }
double CPUPerCall(const ICAPLoopResult& r) { return r.cpu_us; }
template <typename Result>
Result Median(std::vector<Result> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const auto& a, const auto& b) { return CPUPerCall(a) < CPUPerCall(b); });
  return runs[runs.size() / 2];
}

// ---- the road to the DLP server: kept connections and TLS ------------------------------------

// A TLS front for the local ICAP sink (stunnel, as operators put one in front of a DLP server),
// with a throw-away certificate.
struct TLSFront {
  int port = 0;
  int pid = -1;
  std::filesystem::path dir;
  TLSFront(const std::filesystem::path& base, int backend) : dir(base / "tls") {
    std::filesystem::create_directories(dir);
    const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
    const std::string mk = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout {} -out {} -days 1 -subj /CN=localhost "
        ">/dev/null 2>&1",
        key, cert);
    if (std::system(mk.c_str()) != 0) return;
    port = FreePort();
    std::ofstream(dir / "stunnel.conf") << fmt::format(
        "foreground = yes\npid =\ndebug = 3\n[icap]\naccept = 127.0.0.1:{}\nconnect = "
        "127.0.0.1:{}\n"
        "cert = {}\nkey = {}\n",
        port, backend, cert, key);
    pid = Spawn({"/usr/bin/stunnel4", (dir / "stunnel.conf").string()},
                (dir / "stunnel.out").string());
    for (int i = 0; i < 100; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(50ms);
    }
  }
  ~TLSFront() {
    if (pid > 0) veltrane::bench::Stop(pid);
  }
};

double ThreadCPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// What a plain OpenSSL client pays, in its own CPU, for one new TCP exchange with the sink and
// for a full and a resumed TLS 1.3 handshake with the front (microseconds, medians of runs).
struct HandshakeCosts {
  double tcp_exchange = 0, full = 0, resumed = 0;
};
HandshakeCosts MeasureHandshakes(int sink_port, int tls_port) {
  sockaddr_in sink{};
  sink.sin_family = AF_INET;
  sink.sin_port = htons(static_cast<uint16_t>(sink_port));
  sink.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string req = RawICAPRequest(sink_port);
  constexpr int kN = 200;
  HandshakeCosts c;
  double t = ThreadCPUSeconds();
  for (int i = 0; i < kN; ++i) OneExchange(sink, req);
  c.tcp_exchange = (ThreadCPUSeconds() - t) / kN * 1e6;

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_SESSION* session = nullptr;
  auto handshake = [&](bool resume) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = sink;
    a.sin_port = htons(static_cast<uint16_t>(tls_port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return;
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (resume && session != nullptr) SSL_set_session(ssl, session);
    if (SSL_connect(ssl) == 1) {
      // The server's session tickets come after the handshake: one exchange takes them in.
      SSL_write(ssl, req.data(), static_cast<int>(req.size()));
      char buf[512];
      SSL_read(ssl, buf, sizeof buf);
      if (!resume || session == nullptr) {
        if (session != nullptr) SSL_SESSION_free(session);
        session = SSL_get1_session(ssl);
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  };
  t = ThreadCPUSeconds();
  for (int i = 0; i < kN; ++i) handshake(false);
  c.full = (ThreadCPUSeconds() - t) / kN * 1e6 - c.tcp_exchange;
  handshake(false);
  t = ThreadCPUSeconds();
  for (int i = 0; i < kN; ++i) handshake(true);
  c.resumed = (ThreadCPUSeconds() - t) / kN * 1e6 - c.tcp_exchange;
  if (session != nullptr) SSL_SESSION_free(session);
  SSL_CTX_free(ctx);
  return c;
}

// The service over TCP and over TLS (the stunnel front), each with and without kept connections,
// 16 callers, beside the raw ICAP loops (new and kept connections) and a plain OpenSSL client's
// handshake costs, all in this run.
int RunConnections(const std::string& build, double seconds, const std::filesystem::path& dir) {
  veltrane::bench::SinkServer icap;
  TLSFront front(dir, icap.port());
  if (front.port == 0) {
    std::cerr << "no TLS front (stunnel4, openssl)\n";
    return 1;
  }
  fmt::print("DLP connections, 16 callers, 1 KiB texts (medians of {} rounds):\n", kRounds);
  struct Variant {
    std::string name;
    bool tls, reuse;
    std::vector<LoadResult> runs;
    double full = 0, resumed = 0, reused = 0, stale = 0;
  };
  std::vector<Variant> variants = {{"TCP, new connection each", false, false, {}},
                                   {"TCP, kept connections", false, true, {}},
                                   {"TLS, new connection each", true, false, {}},
                                   {"TLS, kept connections", true, true, {}}};
  std::vector<ICAPLoopResult> fresh_loops, kept_loops;
  for (int round = 0; round < kRounds; ++round) {
    fresh_loops.push_back(RunICAPLoopChild(icap.port(), seconds));
    kept_loops.push_back(RunICAPLoopChild(icap.port(), seconds, true));
    for (auto& v : variants) {
      const int metrics_port = FreePort();
      Process p =
          StartService(build, dir, v.tls ? front.port : icap.port(), 2,
                       fmt::format("dlp_connections: {{reuse: {}}}\nmetrics: {{address: \"{}\"}}",
                                   v.reuse, metrics_port),
                       v.tls);
      if (!Connect(p)) return 1;
      v.runs.push_back(Load(p, 16, seconds));
      const std::string page = veltrane::testing::HTTPGet(metrics_port, "/metrics");
      v.full += std::max(0.0, Sample(page, "veltrane_dlp_tls_handshakes_total{kind=\"full\"}"));
      v.resumed +=
          std::max(0.0, Sample(page, "veltrane_dlp_tls_handshakes_total{kind=\"resumed\"}"));
      v.reused += std::max(0.0, Sample(page, "veltrane_dlp_connection_reuses_total"));
      v.stale += std::max(0.0, Sample(page, "veltrane_dlp_stale_retries_total"));
      Stop(p);
    }
  }
  const HandshakeCosts hs = MeasureHandshakes(icap.port(), front.port);
  const ICAPLoopResult fresh = Median(fresh_loops), kept = Median(kept_loops);
  fmt::print("  {:<34} {:>8.0f} calls/s  {:>7.1f} us CPU/call (client process, 16 threads)\n",
             "raw ICAP loop, new connections", fresh.rate, fresh.cpu_us);
  fmt::print("  {:<34} {:>8.0f} calls/s  {:>7.1f} us CPU/call (client process, 16 threads)\n",
             "raw ICAP loop, kept connections", kept.rate, kept.cpu_us);
  fmt::print(
      "  {:<34} new TCP exchange {:.0f} us, full TLS handshake {:.0f} us, resumed {:.0f} us\n",
      "plain OpenSSL client (its CPU)", hs.tcp_exchange, hs.full, hs.resumed);
  std::vector<LoadResult> med;
  for (const auto& v : variants) {
    med.push_back(Median(v.runs));
    PrintLoad("service, " + v.name, med.back());
    if (v.reuse) {
      fmt::print("  {:<34} exchanges on kept connections: {:.0f}, stale ones sent again: {:.0f}\n",
                 "", v.reused, v.stale);
    }
    if (v.tls) {
      const double all = v.full + v.resumed;
      fmt::print("  {:<34} TLS handshakes: {:.0f} full, {:.0f} resumed ({:.1f}% resumed)\n", "",
                 v.full, v.resumed, all > 0 ? 100.0 * v.resumed / all : 0.0);
    }
  }
  const double tcp_new = med[0].CPUPerCallUs(), tcp_kept = med[1].CPUPerCallUs();
  const double tls_new = med[2].CPUPerCallUs(), tls_kept = med[3].CPUPerCallUs();
  fmt::print("  TCP kept / new: CPU {:.2f}x (goal <= 0.8x)\n", tcp_kept / tcp_new);
  fmt::print("  TLS kept / TCP kept: CPU {:.2f}x (goal <= 1.3x), calls/s {:.2f}x (goal >= 0.6x)\n",
             tls_kept / tcp_kept, med[3].CallsPerSec() / med[1].CallsPerSec());
  fmt::print(
      "  TLS new - TCP new: {:.0f} us CPU per call = {:.2f}x a resumed handshake's extra "
      "({:.0f} us; goal <= 1.5x)\n",
      tls_new - tcp_new, (tls_new - tcp_new) / std::max(1.0, hs.resumed), hs.resumed);
  std::fflush(stdout);
  return 0;
}

// The service's own cost per call on kept connections, for each build given (before and after a
// change, in one run): 16 callers, 1 KiB texts, `dlp_connections.reuse: true`, at log levels 2
// and 0 over TCP and at level 2 over TLS (the stunnel front), against the kept-alive floor: (a)
// the empty gRPC server plus (b) the raw ICAP loop on kept connections. (a'') is the empty server
// answering from a thread of its own, shown beside: the part of the gap that gRPC charges any
// server that finishes its calls off the handler's thread. (a''') is the empty server on gRPC's
// asynchronous API, one completion queue per worker thread, answering from the thread that took
// the call; beside it the same server answering from a thread of its own, as (a''). The goals are
// set against the lower of (a'') and (a'''), plus (b). Every figure is a median of rounds taken
// in turn.
int RunKept(double seconds, const std::vector<std::string>& builds,
            const std::filesystem::path& dir) {
  veltrane::bench::SinkServer icap;
  TLSFront front(dir, icap.port());
  if (front.port == 0) {
    std::cerr << "no TLS front (stunnel4, openssl)\n";
    return 1;
  }
  const std::string reuse = "dlp_connections: {reuse: true}\n";
  struct Variant {
    std::string name;
    int level;
    bool tls;
  };
  const std::vector<Variant> variants = {{"log level 2, TCP", 2, false},
                                         {"log level 0, TCP", 0, false},
                                         {"log level 2, TLS", 2, true}};
  std::vector<LoadResult> empty_runs, handoff_runs, queued_runs, queued_handoff_runs;
  std::vector<ICAPLoopResult> loops;
  std::vector<std::vector<std::vector<LoadResult>>> runs(
      builds.size(), std::vector<std::vector<LoadResult>>(variants.size()));
  for (int round = 0; round < kRounds; ++round) {
    for (auto* floor : {&empty_runs, &handoff_runs, &queued_runs, &queued_handoff_runs}) {
      Process e = StartEmpty(false, floor == &handoff_runs || floor == &queued_handoff_runs,
                             floor == &queued_runs || floor == &queued_handoff_runs);
      if (!Connect(e)) return 1;
      floor->push_back(Load(e, 16, seconds));
      Stop(e);
    }
    loops.push_back(RunICAPLoopChild(icap.port(), seconds, true));
    for (size_t b = 0; b < builds.size(); ++b) {
      for (size_t v = 0; v < variants.size(); ++v) {
        Process p = StartService(builds[b], dir, variants[v].tls ? front.port : icap.port(),
                                 variants[v].level, reuse, variants[v].tls);
        if (!Connect(p)) return 1;
        runs[b][v].push_back(Load(p, 16, seconds));
        Stop(p);
      }
    }
  }
  const LoadResult empty = Median(empty_runs), handoff = Median(handoff_runs),
                   queued = Median(queued_runs), queued_handoff = Median(queued_handoff_runs);
  const ICAPLoopResult loop = Median(loops);
  const double floor = empty.CPUPerCallUs() + loop.cpu_us;
  // The servers that do not answer on the handler's thread: the lower of the two is the floor.
  const bool queued_lower = queued.CPUPerCallUs() < handoff.CPUPerCallUs();
  const double handoff_floor =
      std::min(handoff.CPUPerCallUs(), queued.CPUPerCallUs()) + loop.cpu_us;
  const char* lowest = queued_lower ? "(a''')+(b)" : "(a'')+(b)";
  fmt::print("Kept connections, 16 callers, 1 KiB texts (medians of {} rounds):\n", kRounds);
  PrintLoad("(a) empty gRPC server", empty);
  PrintLoad("(a'') empty, answers off-thread", handoff);
  PrintLoad("(a''') empty, async, queue/thread", queued);
  PrintLoad("    the same, answers off-thread", queued_handoff);
  fmt::print("  {:<34} {:>8.0f} calls/s  {:>7.1f} us CPU/call (client process, 16 threads)\n",
             "(b) raw ICAP loop, kept", loop.rate, loop.cpu_us);
  fmt::print(
      "  kept-alive floor (a)+(b) = {:.1f} us; (a'')+(b) = {:.1f} us; (a''')+(b) = {:.1f} us; "
      "(a''') / (a''): {:.2f}x\n",
      floor, handoff.CPUPerCallUs() + loop.cpu_us, queued.CPUPerCallUs() + loop.cpu_us,
      queued.CPUPerCallUs() / handoff.CPUPerCallUs());
  fmt::print("  async API answering off-thread / (a''): {:.2f}x\n",
             queued_handoff.CPUPerCallUs() / handoff.CPUPerCallUs());
  for (size_t b = 0; b < builds.size(); ++b) {
    fmt::print("{}:\n", builds[b]);
    std::vector<LoadResult> med;
    for (size_t v = 0; v < variants.size(); ++v) {
      med.push_back(Median(runs[b][v]));
      PrintLoad("service, " + variants[v].name, med.back());
    }
    // The goals are set against the lowest floor of a server that does not answer on the
    // handler's thread, as the service cannot (it waits on its DLP server).
    fmt::print(
        "  level 2 / lowest off-thread floor {}: {:.2f}x (goal <= 1.3x); / (a)+(b): {:.2f}x\n",
        lowest, med[0].CPUPerCallUs() / handoff_floor, med[0].CPUPerCallUs() / floor);
    fmt::print(
        "  level 0 / lowest off-thread floor {}: {:.2f}x (goal <= 1.45x); / (a)+(b): {:.2f}x\n",
        lowest, med[1].CPUPerCallUs() / handoff_floor, med[1].CPUPerCallUs() / floor);
    fmt::print("  TLS / TCP at level 2: CPU {:.2f}x (goal <= 1.3x), calls/s {:.2f}x\n",
               med[2].CPUPerCallUs() / med[0].CPUPerCallUs(),
               med[2].CallsPerSec() / med[0].CallsPerSec());
  }
  std::fflush(stdout);
  return 0;
}

// What the decision records cost, in one run: the service with kept connections at log level 2,
// audit off and on (sha256 digests, records to a file), 16 callers, 1 KiB texts, rounds taken in
// turn; then a 1 GiB InspectFile through the empty server and through the service, audit off
// and on. Goals: CPU per call with audit on <= 1.10x off; the upload with audit on >= 0.9x the
// empty server's MiB/s.
int RunAudit(const std::string& build, double seconds, const std::filesystem::path& dir) {
  veltrane::bench::SinkServer icap;
  const auto records = dir / "decisions.jsonl";
  const std::string kept = "dlp_connections: {reuse: true}\n";
  const std::string on =
      kept +
      fmt::format("audit: {{enabled: true, path: \"{}\", digest: sha256}}\n", records.string());
  fmt::print(
      "Decision records, 16 callers, 1 KiB texts, kept connections, log level 2 "
      "(medians of {} rounds):\n",
      kRounds);
  std::vector<LoadResult> off_runs, on_runs, empty_runs;
  for (int round = 0; round < kRounds; ++round) {
    Process e = StartEmpty();
    if (!Connect(e)) return 1;
    empty_runs.push_back(Load(e, 16, seconds));
    Stop(e);
    for (const bool audit : {false, true}) {
      Process p = StartService(build, dir, icap.port(), 2, audit ? on : kept);
      if (!Connect(p)) return 1;
      (audit ? on_runs : off_runs).push_back(Load(p, 16, seconds));
      Stop(p);
    }
  }
  const LoadResult empty = Median(empty_runs), off = Median(off_runs), with = Median(on_runs);
  PrintLoad("(a) empty gRPC server", empty);
  PrintLoad("service, audit off", off);
  PrintLoad("service, audit on (sha256)", with);
  fmt::print("  audit on / off: CPU per call {:.3f}x (goal <= 1.10x), calls/s {:.2f}x\n",
             with.CPUPerCallUs() / off.CPUPerCallUs(), with.CallsPerSec() / off.CallsPerSec());
  std::error_code ec;
  fmt::print("  records written: {:.1f} MiB\n",
             static_cast<double>(std::filesystem::file_size(records, ec)) / (1 << 20));

  fmt::print("InspectFile, 1 GiB in 1 MiB messages (medians of {} rounds):\n", kRounds);
  std::vector<double> empty_up, off_up, on_up, off_cpu, on_cpu;
  for (int round = 0; round < kRounds; ++round) {
    Process e = StartEmpty();
    if (!Connect(e)) return 1;
    empty_up.push_back(Upload(e).mib_per_sec);
    Stop(e);
    for (const bool audit : {false, true}) {
      Process p = StartService(build, dir, icap.port(), 2, audit ? on : kept);
      if (!Connect(p)) return 1;
      const UploadResult r = Upload(p);
      if (!r.ok) fmt::print("  upload failed: {}\n", r.error);
      (audit ? on_up : off_up).push_back(r.mib_per_sec);
      (audit ? on_cpu : off_cpu).push_back(r.cpu_s);
      Stop(p);
    }
  }
  const double sha = OpenSSLSha256SecondsPerGiB();
  const double eu = MedianOf(empty_up), ou = MedianOf(off_up), au = MedianOf(on_up);
  fmt::print("  {:<34} {:>6.0f} MiB/s\n", "(a) empty gRPC server", eu);
  fmt::print("  {:<34} {:>6.0f} MiB/s  {:.2f}x the empty server\n", "service, audit off", ou,
             ou / eu);
  fmt::print(
      "  {:<34} {:>6.0f} MiB/s  {:.2f}x the empty server (goal >= 0.9x), {:.2f}x audit "
      "off\n",
      "service, audit on (sha256)", au, au / eu, au / ou);
  // The digest's own cost: the service's CPU per GiB with the audit on less with it off, against
  // what SHA-256 alone costs this CPU.
  const double extra = MedianOf(on_cpu) - MedianOf(off_cpu);
  fmt::print(
      "  digest's extra CPU per GiB: {:.2f} s (audit on {:.2f} s - off {:.2f} s); openssl speed "
      "sha256: {:.2f} s per GiB; {:.2f}x (goal <= 1.15x)\n",
      extra, MedianOf(on_cpu), MedianOf(off_cpu), sha, sha > 0 ? extra / sha : 0);
  std::fflush(stdout);
  return 0;
}

// 1 GiB InspectFile uploads in messages of 16 KiB, 64 KiB and 1 MiB, through the empty server and
// through the service (audit off, kept connections, a DLP server that drains the body), medians
// of kRounds; MiB/s and the server's CPU per GiB. Goals: at 64 KiB >= 0.8x the empty server, at
// 1 MiB >= 0.9x.
int RunUploads(const std::string& build, const std::filesystem::path& dir) {
  veltrane::bench::SinkServer icap;
  const std::string kept = "dlp_connections: {reuse: true}\n";
  fmt::print("InspectFile, 1 GiB (medians of {} rounds):\n", kRounds);
  for (const size_t chunk : {size_t{16} << 10, size_t{64} << 10, size_t{1} << 20}) {
    std::vector<double> empty_up, svc_up, empty_cpu, svc_cpu;
    for (int round = 0; round < kRounds; ++round) {
      Process e = StartEmpty();
      if (!Connect(e)) return 1;
      const UploadResult er = Upload(e, chunk);
      empty_up.push_back(er.mib_per_sec);
      empty_cpu.push_back(er.cpu_s);
      Stop(e);
      Process p = StartService(build, dir, icap.port(), 2, kept);
      if (!Connect(p)) return 1;
      const UploadResult r = Upload(p, chunk);
      if (!r.ok) fmt::print("  upload failed: {}\n", r.error);
      svc_up.push_back(r.mib_per_sec);
      svc_cpu.push_back(r.cpu_s);
      Stop(p);
    }
    const double eu = MedianOf(empty_up), su = MedianOf(svc_up);
    const char* goal = chunk == (size_t{64} << 10)  ? " (goal >= 0.8x)"
                       : chunk == (size_t{1} << 20) ? " (goal >= 0.9x)"
                                                    : "";
    fmt::print(
        "  {:>5} KiB messages: empty server {:>6.0f} MiB/s ({:.2f} CPU-s/GiB), service {:>6.0f} "
        "MiB/s ({:.2f} CPU-s/GiB): {:.2f}x{}\n",
        chunk >> 10, eu, MedianOf(empty_cpu), su, MedianOf(svc_cpu), su / eu, goal);
  }
  std::fflush(stdout);
  return 0;
}

// 1,000 callers at once against one DLP endpoint of 256 connections, for each build given (the
// builds before and after a change, in one run): a server that answers at once and one that
// answers after 50 ms, with kept connections off and on. A refusal is a failure, not throughput:
// the share refused is printed beside the calls answered, and for the 50 ms server the calls
// answered per second against what 256 connections can carry (256 / 50 ms = 5,120 a second).
int RunOverload(double seconds, const std::vector<std::string>& builds) {
  veltrane::bench::SinkServer fast;
  veltrane::bench::SinkServer slow("ICAP/1.0 204 No Content\r\n\r\n", 50ms);
  const auto dir = std::filesystem::temp_directory_path() / "veltrane-grpc-bench-overload";
  std::filesystem::create_directories(dir);
  constexpr double kCarried = 256 / 0.050;
  fmt::print("1000 callers, one DLP endpoint (max_per_endpoint 256), {:.0f} s each:\n", seconds);
  for (const auto& build : builds) {
    fmt::print("{}:\n", build);
    for (const bool delayed : {false, true}) {
      for (const bool reuse : {false, true}) {
        Process p = StartService(build, dir, delayed ? slow.port() : fast.port(), 2,
                                 fmt::format("dlp_connections: {{reuse: {}}}", reuse));
        if (!Connect(p)) return 1;
        const LoadResult r = Load(p, 1000, seconds);
        Stop(p);
        const long all = r.ok + r.exhausted + r.other;
        const double answered = r.ok / r.secs;
        PrintLoad(fmt::format("{}, reuse {}", delayed ? "50 ms server" : "server at once",
                              reuse ? "on" : "off"),
                  r);
        fmt::print("  {:<34} answered {:.0f}/s, refused {:.1f}%{}\n", "", answered,
                   all > 0 ? 100.0 * r.exhausted / all : 0.0,
                   delayed ? fmt::format(", {:.2f}x what the connections carry (goal >= 0.9x)",
                                         answered / kCarried)
                           : std::string());
      }
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}

int RunBench(const std::string& build, double seconds) {
  std::vector<ICAPLoopResult> icap_loops;
  veltrane::bench::SinkServer icap;
  veltrane::bench::SinkServer slow_icap("ICAP/1.0 204 No Content\r\n\r\n", 50ms);
  const auto dir = std::filesystem::temp_directory_path() / "veltrane-grpc-bench";
  std::filesystem::create_directories(dir);
  fmt::print("{} cores; {:.0f} s per phase after 1 s of warm-up; 1 KiB texts\n",
             std::thread::hardware_concurrency(), seconds);

  // The floor and the service take turns, round after round, so that the machine's drift
  // touches them alike; each figure is the median of its rounds (by CPU per call).
  const bool alt = !kServiceAllocator.empty();
  Process empty = StartEmpty();
  Process empty_alt = StartEmpty(alt);
  Process level0 = StartService(build, dir, icap.port(), 0);
  Process level2 = StartService(build, dir, icap.port(), 2);
  for (Process* p : {&empty, &empty_alt, &level0, &level2}) {
    if (!Connect(*p)) {
      std::cerr << "a server did not start\n";
      return 1;
    }
  }
  for (int callers : {16, 1000}) {
    std::vector<LoadResult> e, ea, s0, s2;
    for (int round = 0; round < kRounds; ++round) {
      e.push_back(Load(empty, callers, seconds));
      if (alt) ea.push_back(Load(empty_alt, callers, seconds));
      if (callers == 16) icap_loops.push_back(RunICAPLoopChild(icap.port(), seconds));
      s0.push_back(Load(level0, callers, seconds));
      s2.push_back(Load(level2, callers, seconds));
    }
    const LoadResult floor_grpc = Median(e);
    const ICAPLoopResult floor_icap = Median(icap_loops);
    const double floor = floor_grpc.CPUPerCallUs() + floor_icap.cpu_us;
    fmt::print("{} callers (medians of {} rounds):\n", callers, kRounds);
    PrintLoad("(a) empty gRPC server", floor_grpc);
    fmt::print("  {:<34} {:>8.0f} calls/s  {:>7.1f} us CPU/call (client process, 16 threads)\n",
               "(b) raw ICAP loop", floor_icap.rate, floor_icap.cpu_us);
    for (const auto& [level, runs] : {std::pair{0, &s0}, std::pair{2, &s2}}) {
      const LoadResult r = Median(*runs);
      PrintLoad(fmt::format("(c) service, log level {}", level), r);
      std::string rounds;
      for (size_t i = 0; i < runs->size(); ++i) {
        rounds += fmt::format(
            " {:.2f}x", (*runs)[i].CPUPerCallUs() / (e[i].CPUPerCallUs() + floor_icap.cpu_us));
      }
      fmt::print("  {:<34} ratio to floor (a)+(b) = {:.1f} us: {:.2f}x (rounds:{})\n", "", floor,
                 r.CPUPerCallUs() / floor, rounds);
      if (alt) {
        const double floor_alt = Median(ea).CPUPerCallUs() + floor_icap.cpu_us;
        fmt::print("  {:<34} ratio to (a')+(b) = {:.1f} us: {:.2f}x\n", "", floor_alt,
                   r.CPUPerCallUs() / floor_alt);
      }
    }
    if (alt) PrintLoad("(a') empty server, tcmalloc", Median(ea));
  }
  // Still serving after the load.
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    veltrane::InspectTextRequest req;
    req.set_organization_id("org");
    req.set_mode(veltrane::INSPECTION_MODE_FAST);
    req.set_http_method("POST");
    req.set_http_url("http://chat.example/messages");
    req.set_content("after the load");
    google::protobuf::Empty out;
    const auto st = level2.stub->InspectText(&ctx, req, &out);
    fmt::print("  a call after the load: {}\n", st.ok() ? "OK" : st.error_message());
  }
  Stop(empty);
  Stop(empty_alt);
  Stop(level0);
  Stop(level2);

  fmt::print("service (c), local ICAP server answering after 50 ms:\n");
  {
    Process s = StartService(build, dir, slow_icap.port(), 2);
    if (!Connect(s)) return 1;
    const LoadResult r = Load(s, 1000, seconds);
    Stop(s);
    PrintLoad("log level 2, 1000 callers", r);
    fmt::print("  {:<34} exchanges in flight (Little's law): {:.0f}\n", "",
               r.CallsPerSec() * r.p50_ms / 1000.0);
  }

  fmt::print("InspectFile, 1 GiB in 1 MiB messages:\n");
  UploadResult eu, eau, su;
  {
    Process e = StartEmpty();
    if (!Connect(e)) return 1;
    eu = Upload(e);
    Stop(e);
    if (alt) {
      Process ea = StartEmpty(true);
      if (!Connect(ea)) return 1;
      eau = Upload(ea);
      Stop(ea);
    }
    Process s = StartService(build, dir, icap.port(), 2);
    if (!Connect(s)) return 1;
    su = Upload(s);
    Stop(s);
  }
  fmt::print("  {:<34} {:>6.0f} MiB/s  peak RSS {:>4} MiB  {}\n", "(a) empty gRPC server",
             eu.mib_per_sec, eu.peak_rss_mib, eu.ok ? "OK" : eu.error);
  fmt::print("  {:<34} {:>6.0f} MiB/s  peak RSS {:>4} MiB  {}\n", "(c) service", su.mib_per_sec,
             su.peak_rss_mib, su.ok ? "OK" : su.error);
  fmt::print("  {:<34} throughput {:.2f}x, peak RSS {:+} MiB\n", "service / empty server",
             su.mib_per_sec / eu.mib_per_sec, su.peak_rss_mib - eu.peak_rss_mib);
  if (alt) {
    fmt::print("  {:<34} {:>6.0f} MiB/s  peak RSS {:>4} MiB  {}\n", "(a') empty server, tcmalloc",
               eau.mib_per_sec, eau.peak_rss_mib, eau.ok ? "OK" : eau.error);
    fmt::print("  {:<34} throughput {:.2f}x, peak RSS {:+} MiB\n", "service / (a')",
               su.mib_per_sec / eau.mib_per_sec, su.peak_rss_mib - eau.peak_rss_mib);
  }
  if (RunConnections(build, seconds, dir) != 0) return 1;
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string first = argc > 1 ? argv[1] : "build";
  if (first == "--empty-server" && argc > 2) return RunEmptyServer(std::stoi(argv[2]), false);
  if ((first == "--empty-server-queued" || first == "--empty-server-queued-handoff") && argc > 2) {
    return RunEmptyQueuedServer(std::stoi(argv[2]), first == "--empty-server-queued-handoff");
  }
  if (first == "--empty-server-handoff" && argc > 2) {
    return RunEmptyServer(std::stoi(argv[2]), true);
  }
  if (first == "--kept" && argc > 3) {
    const auto dir = std::filesystem::temp_directory_path() / "veltrane-grpc-bench-kept";
    std::filesystem::create_directories(dir);
    const int rc =
        RunKept(std::stod(argv[2]), std::vector<std::string>(argv + 3, argv + argc), dir);
    std::filesystem::remove_all(dir);
    return rc;
  }
  if (first == "--overload" && argc > 3) {
    return RunOverload(std::stod(argv[2]), std::vector<std::string>(argv + 3, argv + argc));
  }
  if (first == "--connections") {
    const auto dir = std::filesystem::temp_directory_path() / "veltrane-grpc-bench";
    std::filesystem::create_directories(dir);
    const int rc =
        RunConnections(argc > 2 ? argv[2] : "build", argc > 3 ? std::stod(argv[3]) : 4, dir);
    std::filesystem::remove_all(dir);
    return rc;
  }
  if (first == "--audit") {
    const auto dir = std::filesystem::temp_directory_path() / "veltrane-grpc-bench-audit";
    std::filesystem::create_directories(dir);
    const int rc = RunAudit(argc > 2 ? argv[2] : "build", argc > 3 ? std::stod(argv[3]) : 4, dir);
    std::filesystem::remove_all(dir);
    return rc;
  }
  if (first == "--uploads") {
    const auto dir = std::filesystem::temp_directory_path() / "veltrane-grpc-bench-uploads";
    std::filesystem::create_directories(dir);
    const int rc = RunUploads(argc > 2 ? argv[2] : "build", dir);
    std::filesystem::remove_all(dir);
    return rc;
  }
  if ((first == "--icap-loop" || first == "--icap-loop-kept") && argc > 4) {
    return RunICAPLoop(std::stoi(argv[2]), std::stoi(argv[3]), std::stod(argv[4]),
                       first == "--icap-loop-kept");
  }
  if (first == "--sink") {
    // A local ICAP server for profiling: prints its port, serves until killed.
    veltrane::bench::SinkServer sink("ICAP/1.0 204 No Content\r\n\r\n",
                                     std::chrono::milliseconds(argc > 2 ? std::stoi(argv[2]) : 0));
    fmt::print("{}\n", sink.port());
    std::fflush(stdout);
    ::pause();
    return 0;
  }
  if (first == "--load" && argc > 4) {
    // Load on a running server (for profiling it): --load PORT CALLERS SECONDS
    Process p;
    p.port = std::stoi(argv[2]);
    p.pid = argc > 5 ? std::stoi(argv[5]) : 0;
    if (!Connect(p)) return 1;
    PrintLoad("load", Load(p, std::stoi(argv[3]), std::stod(argv[4])));
    return 0;
  }
  if (first == "--upload" && argc > 3) {
    // One 1 GiB upload to a running server: --upload PORT PID
    Process p;
    p.port = std::stoi(argv[2]);
    p.pid = std::stoi(argv[3]);
    if (!Connect(p)) return 1;
    const UploadResult r = Upload(p);
    fmt::print("upload: {:.0f} MiB/s, peak RSS {} MiB, {}\n", r.mib_per_sec, r.peak_rss_mib,
               r.ok ? "OK" : r.error);
    return 0;
  }
  if (first.rfind("--", 0) == 0) {
    std::cerr << "usage: grpc_bench [BUILD_DIR] [SECONDS] | --load PORT CALLERS SECONDS [PID] | "
                 "--upload PORT PID | --sink [DELAY_MS] | --overload SECONDS BUILD_DIR... | --kept "
                 "SECONDS BUILD_DIR... | --audit [BUILD_DIR] [SECONDS] | --uploads [BUILD_DIR]\n";
    return 2;
  }
  return RunBench(first, argc > 2 ? std::stod(argv[2]) : 5.0);
}
