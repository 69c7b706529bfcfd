// Several answers over one kept connection, as a DLP server may send them: interim answers before
// a final one, stray bytes behind it, answers that ask to close. The client reads each answer,
// takes its verdict and keeps the connection only by its rule, and the pool lends a kept one only
// when nothing waits on it; the next request goes on the kept connection or a new one. A request
// whose own answer blocks (or fails) never passes, whatever the answers before it left on the
// connection.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "icap/client/client.h"
#include "icap/client/message.h"
#include "icap/icap.h"

namespace {

using veltrane::Expected;
using veltrane::Status;
using veltrane::icapclient::Clock;

enum class Truth { kBlock, kPass, kEcho, kError, kCount };

constexpr const char* kInterims[] = {
    "ICAP/1.0 100 Continue\r\n\r\n",
    "ICAP/1.0 100 Continue\r\nISTag: \"t\"\r\n\r\n",
    "ICAP/1.0 101 Switching\r\nX-A: b\r\n\r\n",
};

std::string Answer(Truth t, bool close) {
  const std::string conn = close ? "Connection: close\r\n" : "";
  switch (t) {
    case Truth::kBlock:
      return "ICAP/1.0 200 OK\r\n" + conn +
             "Encapsulated: res-hdr=0, res-body=26\r\n\r\nHTTP/1.1 403 Forbidden\r\n\r\n"
             "7\r\nblocked\r\n0\r\n\r\n";
    case Truth::kPass:
      return "ICAP/1.0 204 No Content\r\n" + conn + "ISTag: \"t\"\r\n\r\n";
    case Truth::kEcho:
      return "ICAP/1.0 200 OK\r\n" + conn +
             "Encapsulated: req-hdr=0, req-body=33\r\n\r\nPOST /m HTTP/1.1\r\nHost: chat\r\n\r\n"
             "5\r\nhello\r\n0\r\n\r\n";
    default:
      return "ICAP/1.0 500 Server Error\r\n" + conn + "\r\n";
  }
}

// One connection: what the server sent on it and the client has not read yet. The server's
// answer to a request is there once the request is written, in reads of varying size.
class ScriptedConn final : public veltrane::icapclient::Conn {
 public:
  ScriptedConn(const std::vector<std::string>& answers, uint64_t seed)
      : answers_(answers), state_(seed | 1) {}
  void Send(size_t request) { pending_ += answers_[request]; }

  Expected<size_t> ReadSome(std::span<char> buf) override {
    if (pending_.empty()) return size_t{0};  // as good as a read deadline: no answer
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    const size_t limits[] = {1, 3, 64, 4096};
    const size_t n =
        std::min({1 + state_ % limits[(state_ >> 40) % 4], buf.size(), pending_.size()});
    std::memcpy(buf.data(), pending_.data(), n);
    pending_.erase(0, n);
    return n;
  }
  void SetTimeouts(std::chrono::nanoseconds, std::chrono::nanoseconds, Clock::time_point) override {
  }
  Status WriteAll(std::string_view) override { return {}; }
  void Rebind(const veltrane::Context&) override {}
  bool Alive() override { return pending_.empty(); }

 private:
  const std::vector<std::string>& answers_;
  std::string pending_;
  uint64_t state_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint64_t seed = in.ConsumeIntegral<uint64_t>();
  const int requests = in.ConsumeIntegralInRange(1, 8);
  std::vector<Truth> truths;
  std::vector<std::string> answers;
  for (int i = 0; i < requests; ++i) {
    const auto truth =
        static_cast<Truth>(in.ConsumeIntegralInRange(0, static_cast<int>(Truth::kCount) - 1));
    std::string bytes;
    for (int k = in.ConsumeIntegralInRange(0, 3); k > 0; --k) {
      bytes += kInterims[in.ConsumeIntegralInRange(0, 2)];
    }
    bytes += Answer(truth, in.ConsumeBool());
    // What may follow an answer in the same write: nothing, a pass, an interim and a pass, or
    // anything at all.
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 1:
        bytes += Answer(Truth::kPass, false);
        break;
      case 2:
        bytes += std::string(kInterims[0]) + Answer(Truth::kPass, false);
        break;
      case 3:
        bytes += in.ConsumeRandomLengthString(512);
        break;
    }
    truths.push_back(truth);
    answers.push_back(std::move(bytes));
  }

  std::unique_ptr<ScriptedConn> conn;
  for (int i = 0; i < requests; ++i) {
    // The pool's check when it lends a kept connection: anything waiting on it rules it out.
    if (conn && !conn->Alive()) conn.reset();
    if (!conn) conn = std::make_unique<ScriptedConn>(answers, seed + i);
    conn->Send(i);
    veltrane::icapclient::SentRequest sent;
    sent.method = "POST";
    sent.target = "/m";
    sent.body.Update("hello");
    auto resp = veltrane::icapclient::ReadResponse(*conn, sent.body.Bytes(), true);
    if (!resp) {
      conn.reset();
      continue;
    }
    const bool keep = veltrane::icapclient::Reusable(*resp, false);
    auto verdict = veltrane::icap::Verdict({}, std::move(*resp), &sent);
    const bool passed = verdict && verdict->status_code == 200;
    if (passed && (truths[i] == Truth::kBlock || truths[i] == Truth::kError)) {
      std::fprintf(stderr, "request %d passed; its own answer was %s\n", i,
                   truths[i] == Truth::kBlock ? "a block" : "an error");
      std::abort();
    }
    if (!keep) conn.reset();
  }
  return 0;
}
