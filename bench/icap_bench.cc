// ICAP adapter costs: rendering one request, one exchange, one SendToInspection, and the peak
// memory of streaming a 1 GiB content through the client.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstring>

#include "icap/icap.h"
#include "support/sink_server.h"

namespace veltrane::bench {
namespace {

// Measures one client at growing depth: rendering alone, a hand-written request through its
// protocol layer, then the full send path with a short text and with a huge file. NewClient builds
// the client from this template, and the cases that exchange data point it at a SinkServer in the
// same process. They share that process's memory high-water mark, so what ran earlier affects the
// streaming figures.
constexpr const char* kTemplate =
    "REQMOD $icap_url$ ICAP/1.0\nHost: $icap_host$\nAllow: $icap_allow$\nX-Client-IP: %client_ip%\n"
    "X-Authenticated-User: %user_name%\nX-File-Name: %file_name%\nX-Server-IP: $server_ip$\n"
    "Encapsulated: $icap_encapsulated$\n\nPOST $http_url$ HTTP/1.1\nHost: $http_host$\n"
    "Content-Type: $content_type$\nContent-Length: $body_length$\n"
    "Content-Disposition: $text_content_disposition$\n\n$body$\n";

std::unique_ptr<icap::Client> NewClient(int port) {
  auto t = domain::NewTemplate(kTemplate);
  auto s =
      domain::NewSettings("127.0.0.1", port, "/full", "/fast", std::make_shared<domain::TLS>(), *t);
  return std::move(*icap::Client::New(*s, std::chrono::seconds(10)));
}

domain::Request Text() {
  auto r = domain::NewTextRequest("POST", "http://192.0.2.30/api/send", "fast", "hello world");
  r->AddMetadata("client_ip", "198.51.100.7");
  r->AddMetadata("user_name", "alice");
  return std::move(*r);
}

void BM_Render(benchmark::State& state) {
  auto client = NewClient(1344);
  for (auto _ : state) {
    // Built inside the timed loop, so the cost of making the request and its metadata counts in
    // the figure.
    auto req = Text();
    auto out = client->Render({}, req);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Render);

void BM_Exchange(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  // Declared before the client, so it is destroyed after it and outlives any connection the client
  // holds.
  SinkServer server;
  auto client = NewClient(server.port());
  // Bypasses the template. The body is one chunk whose size is hexadecimal: b is 11, the length of
  // "hello world"; the 0 chunk ends it.
  const std::string rest =
      "Host: x\r\nEncapsulated: req-hdr=0, req-body=40\r\n\r\nPOST / HTTP/1.1\r\n"
      "Content-Length: 11\r\n\r\nb\r\nhello world\r\n0\r\n\r\n";
  for (auto _ : state) {
    auto req =
        icapclient::NewRequest({}, "icap://127.0.0.1:" + std::to_string(server.port()) + "/fast");
    req->content = std::make_unique<domain::MemoryStream>(rest);
    auto resp = client->Protocol().Do(std::move(*req));
    // A failed exchange marks the run as an error, so a quick failure can't pass for a fast
    // result.
    if (!resp) state.SkipWithError(resp.error().Text().c_str());
  }
}
BENCHMARK(BM_Exchange)->UseRealTime();

void BM_SendToInspection(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  SinkServer server;
  auto client = NewClient(server.port());
  for (auto _ : state) {
    auto r = client->SendToInspection({}, Text());
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
}
// Wall-clock time, because the wait for the server's answer uses little CPU on this thread.
BENCHMARK(BM_SendToInspection)->UseRealTime();

// Yields `size` bytes of a pattern from one small buffer: no memory grows with the size.
class PatternStream final : public domain::ContentStream {
 public:
  explicit PatternStream(int64_t size) : left_(size) {}
  domain::ReadResult Read(std::span<char> buf) override {
    const size_t n =
        static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    std::memset(buf.data(), 'a', n);
    left_ -= static_cast<int64_t>(n);
    // The end flag comes with the last bytes, not on an extra empty read: 100 bytes left and a
    // 64-byte buffer give 64 and false, then 36 and true.
    return {n, left_ == 0, std::nullopt};
  }
  Status Close() override { return {}; }

 private:
  int64_t left_;
};

// A high-water mark for the whole process, in KiB on Linux: it never falls, so only growth beyond
// earlier peaks shows.
long PeakRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_Stream1GiB(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  SinkServer server;
  auto client = NewClient(server.port());
  constexpr int64_t kSize = int64_t{1} << 30;
  const long before = PeakRSSKiB();
  for (auto _ : state) {
    // A fresh stream per iteration, since reading uses up its count.
    std::unique_ptr<domain::ContentStream> content = std::make_unique<PatternStream>(kSize);
    auto req = domain::NewFileRequest("PUT", "/upload", "full", content, kSize,
                                      "application/octet-stream", "big.bin");
    auto r = client->SendToInspection({}, std::move(*req));
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  state.counters["peak_rss_before_MiB"] = static_cast<double>(before) / 1024;
  state.counters["peak_rss_after_MiB"] = static_cast<double>(PeakRSSKiB()) / 1024;
}
BENCHMARK(BM_Stream1GiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltrane::bench

BENCHMARK_MAIN();
