// The ICAP protocol client against a scripted server and against the real DLP server.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "exec/pool.h"
#include "icap/client/client.h"
#include "support/dlp_server.h"
#include "support/icap_server.h"

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;
using icapclient::Client;
using icapclient::Driver;
using icapclient::TLSConfig;

class ExchangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// TLS to the test DLP server with its client certificate, unverified.
std::shared_ptr<TLSConfig> ClientTLS(const DLPServer& dlp) {
  auto tls = std::make_shared<TLSConfig>();
  tls->enabled = true;
  tls->cert = ReadFile(dlp.tls_dir() + "/client.pem");
  tls->key = ReadFile(dlp.tls_dir() + "/client.key");
  return tls;
}

Client MakeClient(int port, std::chrono::nanoseconds timeout = 0s,
                  std::shared_ptr<const TLSConfig> tls = nullptr, std::string host = "127.0.0.1") {
  return Client(std::make_unique<Driver>(host, port, std::move(tls)), timeout);
}

icapclient::Request MakeRequest(int port, const std::string& path, std::string rest) {
  auto req = icapclient::NewRequest({}, fmt::format("icap://127.0.0.1:{}{}", port, path));
  EXPECT_TRUE(req.has_value());
  req->content = std::make_unique<domain::MemoryStream>(std::move(rest));
  return std::move(*req);
}

// A REQMOD body in the form the template renders: ICAP headers, HTTP head, one chunk.
std::string Reqmod(const std::string& text, const std::string& extra_icap = "") {
  const std::string http = fmt::format(
      "POST /chat HTTP/1.1\r\nHost: chat.example\r\nContent-Type: text/plain\r\n"
      "Content-Length: {}\r\n\r\n",
      text.size());
  return fmt::format(
      "Host: 127.0.0.1\r\nAllow: 204\r\n{}Encapsulated: req-hdr=0, "
      "req-body={}\r\n\r\n{}{:x}\r\n{}\r\n0\r\n\r\n",
      extra_icap, http.size(), http, text.size(), text);
}

TEST_F(ExchangeTest, ExactRequestBytesAndSplitAnswer) {
  const std::string answer = BlockAnswer("HTTP/1.0 403 Forbidden", "<p>DLP-VERDICT: BLOCK</p>");
  ScriptedICAPServer server(ScriptedICAPServer::Script{
      {answer.substr(0, 20), answer.substr(20, 60), answer.substr(80, 30), answer.substr(110)},
      50ms});
  const std::string rest = Reqmod("hello");
  auto resp = MakeClient(server.port()).Do(MakeRequest(server.port(), "/dlp_fast", rest));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status_code, 200);
  ASSERT_TRUE(resp->content_response.has_value());
  EXPECT_EQ(resp->content_response->status, 403);
  EXPECT_EQ(resp->content_response->body, "<p>DLP-VERDICT: BLOCK</p>");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0],
            fmt::format("REQMOD icap://127.0.0.1:{}/dlp_fast ICAP/1.0\r\n{}", server.port(), rest));
}

TEST_F(ExchangeTest, Failures) {
  ScriptedICAPServer stall(ScriptedICAPServer::Script::Stalling());
  const auto start = std::chrono::steady_clock::now();
  auto r = MakeClient(stall.port(), 700ms).Do(MakeRequest(stall.port(), "/x", Reqmod("a")));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().rfind("reading tcp socket: read tcp 127.0.0.1:", 0), 0u)
      << r.error().Text();
  EXPECT_NE(r.error().Text().find("i/o timeout"), std::string::npos);
  EXPECT_GE(took, 650ms);
  EXPECT_LT(took, 3s);

  ScriptedICAPServer reset(ScriptedICAPServer::Script::Resetting());
  r = MakeClient(reset.port(), 2s).Do(MakeRequest(reset.port(), "/x", Reqmod("a")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().rfind("reading tcp socket: ", 0), 0u) << r.error().Text();

  ScriptedICAPServer garbage(ScriptedICAPServer::Script{{"HTTP/1.1 200 OK\r\n\r\n"}});
  r = MakeClient(garbage.port(), 2s).Do(MakeRequest(garbage.port(), "/x", Reqmod("a")));
  EXPECT_EQ(r.error().Text(),
            "converting to ICAP response: invalid tcp message:HTTP/1.1 200 OK\r\n");

  r = Client(nullptr).Do(MakeRequest(1, "/x", ""));
  EXPECT_EQ(r.error().Text(), "not set socket driver");

  const int closed = FreePort();
  r = MakeClient(closed, 2s).Do(MakeRequest(closed, "/x", Reqmod("a")));
  EXPECT_EQ(r.error().Text().rfind("could not dial icap client: dial tcp 127.0.0.1:", 0), 0u)
      << r.error().Text();

  r = MakeClient(1344, 2s, nullptr, "::1").Do(MakeRequest(1344, "/x", Reqmod("a")));
  EXPECT_EQ(r.error().Text(),
            "could not dial icap client: dial tcp: address ::1:1344: too many colons in address");
}

// The caller's deadline and cancellation end an exchange the DLP timeouts would let run on.
TEST_F(ExchangeTest, TheCallerBoundsTheWholeExchange) {
  ScriptedICAPServer stall(ScriptedICAPServer::Script::Stalling());
  Context hurried;
  hurried.deadline = Context::Clock::now() + 300ms;
  Context leaving;
  std::atomic<bool> gone = false;
  leaving.cancelled = [&] { return gone.load(); };
  struct Case {
    std::string name;
    Context ctx;
    std::string error;
    ErrorKind kind;
  } cases[] = {
      {"deadline", hurried, "i/o timeout", ErrorKind::kTimeout},
      {"cancel", leaving, "operation was canceled", ErrorKind::kCancelled},
  };
  for (auto& c : cases) {
    auto req = icapclient::NewRequest(c.ctx, fmt::format("icap://127.0.0.1:{}/x", stall.port()));
    ASSERT_TRUE(req.has_value());
    req->content = std::make_unique<domain::MemoryStream>(Reqmod("a"));
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      gone = true;
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = MakeClient(stall.port(), 30s).Do(std::move(*req));
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
    EXPECT_TRUE(r.error().Is(c.kind)) << c.name;
    EXPECT_LT(took, 2s) << c.name;
  }
}

// On the worker pool, a caller whose cancellation wakes the call is not polled every slice: the
// exchange waits on its socket until the wake.
TEST_F(ExchangeTest, ACancellationThatWakesIsNotPolled) {
  ScriptedICAPServer stall(ScriptedICAPServer::Script::Stalling());
  std::atomic<bool> gone = false;
  std::atomic<int> polls = 0;
  std::atomic<exec::Waiter*> waiter{nullptr};
  std::optional<Expected<icapclient::Response>> result;
  {
    exec::Pool pool(1);
    pool.Spawn([&](exec::Waiter& w) {
      auto req = icapclient::NewRequest({}, fmt::format("icap://127.0.0.1:{}/x", stall.port()));
      ASSERT_TRUE(req.has_value());
      req->content = std::make_unique<domain::MemoryStream>(Reqmod("a"));
      req->ctx.cancelled = [&] {
        ++polls;
        return gone.load();
      };
      req->ctx.waiter = &w;
      req->ctx.cancel_wakes_waiter = true;
      waiter = &w;
      result = MakeClient(stall.port(), 30s).Do(std::move(*req));
    });
    std::this_thread::sleep_for(600ms);  // twelve slices' worth of waiting
    ASSERT_NE(waiter.load(), nullptr);
    gone = true;
    waiter.load()->Wake();
  }
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().Is(ErrorKind::kCancelled)) << result->error().Text();
  EXPECT_LT(polls.load(), 8);
}

// A content stream that fails part-way ends the exchange with its error.
class FailingStream final : public domain::ContentStream {
 public:
  domain::ReadResult Read(std::span<char> buf) override {
    if (sent_) return {0, false, Error("upload cancelled")};
    sent_ = true;
    buf[0] = 'x';
    return {1, false, std::nullopt};
  }
  Status Close() override { return {}; }

 private:
  bool sent_ = false;
};

// Content that arrives in pieces, `gap` apart: an upload that is slow but keeps moving.
class TricklingStream final : public domain::ContentStream {
 public:
  TricklingStream(std::vector<std::string> pieces, std::chrono::milliseconds gap)
      : pieces_(std::move(pieces)), gap_(gap) {}
  domain::ReadResult Read(std::span<char> buf) override {
    if (next_ == pieces_.size()) return {0, true, std::nullopt};
    if (next_ > 0) std::this_thread::sleep_for(gap_);
    const std::string& p = pieces_[next_++];
    std::memcpy(buf.data(), p.data(), std::min(buf.size(), p.size()));
    return {std::min(buf.size(), p.size()), false, std::nullopt};
  }
  Status Close() override { return {}; }

 private:
  std::vector<std::string> pieces_;
  std::chrono::milliseconds gap_;
  size_t next_ = 0;
};

// The DLP timeout applies per phase: a request that takes longer to send than the timeout, but
// never stalls that long, gets its answer; the answer still has the whole timeout after the last
// byte went out, and a server that then says nothing is cut off by it.
TEST_F(ExchangeTest, TimeoutsArePerPhase) {
  const std::string text(64, 'x');
  const std::string rest = Reqmod(text);
  const size_t cut = rest.find(text);
  std::vector<std::string> pieces = {rest.substr(0, cut)};
  for (int i = 0; i < 8; ++i) pieces.push_back(text.substr(i * 8, 8));
  pieces.push_back(rest.substr(cut + text.size()));
  auto trickle = [&](int port) {
    auto req = MakeRequest(port, "/dlp", "");
    req.content = std::make_unique<TricklingStream>(pieces, 300ms);  // ~2.7 s in all
    return req;
  };

  ScriptedICAPServer answering(
      ScriptedICAPServer::Script{{"ICAP/1.0 204 No Content\r\n\r\n"}, 0ms, 800ms});
  const auto start = std::chrono::steady_clock::now();
  auto resp = MakeClient(answering.port(), 1s).Do(trickle(answering.port()));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status_code, 204);
  EXPECT_GT(std::chrono::steady_clock::now() - start, 2s);

  ScriptedICAPServer silent(ScriptedICAPServer::Script::Stalling());
  const auto sent_at = std::chrono::steady_clock::now();
  auto failed = MakeClient(silent.port(), 1s).Do(trickle(silent.port()));
  const auto took = std::chrono::steady_clock::now() - sent_at;
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Text().find("i/o timeout"), std::string::npos) << failed.error().Text();
  EXPECT_GT(took, 3s);  // the writing, then the whole answer timeout
  EXPECT_LT(took, 6s);
}

TEST_F(ExchangeTest, FailingContentEndsTheExchange) {
  ScriptedICAPServer server(ScriptedICAPServer::Script::Silent());
  auto req = icapclient::NewRequest({}, fmt::format("icap://127.0.0.1:{}/x", server.port()));
  req->content = std::make_unique<FailingStream>();
  auto r = MakeClient(server.port(), 2s).Do(std::move(*req));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "upload cancelled");
}

TEST_F(ExchangeTest, ConcurrentExchangesDoNotMix) {
  // The answer names the request it belongs to.
  ScriptedICAPServer server([](const std::string& req) {
    const auto at = req.find("id-");
    const std::string id = at == std::string::npos ? "" : req.substr(at, 6);
    return ScriptedICAPServer::Script{{BlockAnswer("HTTP/1.1 403 Forbidden", id)}, 0ms, 20ms};
  });
  const Client client = MakeClient(server.port(), 5s);
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < 16; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      auto r = client.Do(MakeRequest(server.port(), "/x", Reqmod(fmt::format("id-{:03d}", i))));
      return r && r->content_response ? r->content_response->body : std::string("error");
    }));
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(results[i].get(), fmt::format("id-{:03d}", i));
  EXPECT_EQ(server.Connections(), 16);
}

TEST_F(ExchangeTest, RealDLPServerOverTCP) {
  auto& dlp = SharedDLPServer();
  struct Case {
    std::string path, text;
    bool blocked;
    std::string page_has;
  } cases[] = {
      {"/dlp_fast", "hello world", false, ""},
      {"/dlp_full", "hello world", false, ""},
      {"/dlp_fast", "pay with 4111 1111 1111 1111 thanks", true, "DLP-CHECK: FAST"},
      {"/dlp_full", "this is CONFIDENTIAL", true, "DLP-CHECK: FULL"},
      {"/dlp_full", "TOPSECRET plans", true, "DLP-RULE: FullOnly"},
      {"/dlp_fast", "TOPSECRET plans", false, ""},
  };
  const Client client = MakeClient(dlp.port(), 5s);
  for (const auto& c : cases) {
    auto r = client.Do(MakeRequest(dlp.port(), c.path, Reqmod(c.text)));
    ASSERT_TRUE(r.has_value()) << c.path << " " << r.error().Text();
    EXPECT_EQ(r->status_code, 200) << c.text;
    EXPECT_EQ(r->content_response.has_value(), c.blocked) << c.path << " " << c.text;
    if (c.blocked) {
      EXPECT_EQ(r->content_response->status, 403);
      EXPECT_NE(r->content_response->body.find("DLP-VERDICT: BLOCK"), std::string::npos);
      EXPECT_NE(r->content_response->body.find(c.page_has), std::string::npos);
    }
  }
}

TEST_F(ExchangeTest, RealDLPServerOverTLS) {
  auto& dlp = SharedDLPServer();
  auto tls = ClientTLS(dlp);

  // Without verification any server certificate is accepted.
  auto r = MakeClient(dlp.tls_port(), 5s, tls)
               .Do(MakeRequest(dlp.tls_port(), "/dlp_fast", Reqmod("4111 1111 1111 1111")));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->content_response->status, 403);

  // With verification the test CA is not trusted by the system...
  auto verified = std::make_shared<TLSConfig>(*tls);
  verified->verify = true;
  r = MakeClient(dlp.tls_port(), 5s, verified)
          .Do(MakeRequest(dlp.tls_port(), "/dlp_fast", Reqmod("hello")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().rfind("could not dial icap client: ", 0), 0u);
  EXPECT_NE(r.error().Text().find("certificate verify failed"), std::string::npos)
      << r.error().Text();

  // ...until it is, and the name matches (by address and by host name).
  ::setenv("SSL_CERT_FILE", (dlp.tls_dir() + "/ca.pem").c_str(), 1);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    r = MakeClient(dlp.tls_port(), 5s, verified, host)
            .Do(MakeRequest(dlp.tls_port(), "/dlp_full", Reqmod("hello")));
    EXPECT_TRUE(r.has_value()) << host << ": " << r.error().Text();
  }
  ::unsetenv("SSL_CERT_FILE");

  auto broken = std::make_shared<TLSConfig>(*tls);
  broken->key = "not a key";
  r = MakeClient(dlp.tls_port(), 5s, broken)
          .Do(MakeRequest(dlp.tls_port(), "/dlp_fast", Reqmod("a")));
  EXPECT_EQ(r.error().Text().rfind("could not load client key pair: ", 0), 0u) << r.error().Text();
}

// What the connection layer reports, counted.
struct ConnectionCounts {
  std::atomic<int> reused{0}, stale{0}, full{0}, resumed{0};
  icapclient::ConnectionOptions Options(bool reuse) {
    auto hooks = std::make_shared<icappool::Hooks>();
    hooks->reused = [this] { ++reused; };
    hooks->stale = [this] { ++stale; };
    icapclient::ConnectionOptions o;
    o.pool.reuse = reuse;
    o.hooks = std::move(hooks);
    o.handshake = [this](bool r) { ++(r ? resumed : full); };
    return o;
  }
};

icapclient::Request Replayable(int port, const std::string& text) {
  std::string rest = Reqmod(text);
  auto req = MakeRequest(port, "/dlp_fast", rest);
  req.length = static_cast<int64_t>(rest.size());
  req.replayable = true;  // a text
  return req;
}

// A kept connection serves the next exchange; one that the server closed while it waited is
// found out and the exchange goes again on a new connection, without a failure. Uploads (no
// known length) and answers that ask to close never keep a connection. With kept connections the
// server's OPTIONS go first, on the connection the exchanges then use.
TEST_F(ExchangeTest, KeptConnectionsAndAStaleOne) {
  std::atomic<int> requests{0};
  ScriptedICAPServer server([&](const std::string& request) {
    ScriptedICAPServer::Script s{{"ICAP/1.0 204 No Content\r\nEncapsulated: null-body=0\r\n\r\n"}};
    s.keep_serving = true;
    if (request.empty() || request.starts_with("OPTIONS ")) return s;
    if (request.find("close") != std::string::npos) {
      s.parts = {
          "ICAP/1.0 204 No Content\r\nConnection: close\r\nEncapsulated: null-body=0\r\n\r\n"};
    }
    // The third request finds its connection closed under it, as a server's idle limit would.
    if (++requests == 3) s.reset = true;
    return s;
  });
  ConnectionCounts counts;
  Client client(std::make_unique<Driver>("127.0.0.1", server.port(), nullptr, counts.Options(true)),
                5s);
  for (int i = 0; i < 3; ++i) {
    auto r = client.Do(Replayable(server.port(), "hello"));
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().Text();
    EXPECT_EQ(r->status_code, 204);
  }
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(counts.reused, 3);
  EXPECT_EQ(counts.stale, 1);
  const auto received = server.Requests();
  ASSERT_EQ(received.size(), 5u);
  EXPECT_TRUE(received[0].starts_with("OPTIONS icap://127.0.0.1:")) << received[0];
  // The retried request went out whole.
  EXPECT_EQ(received.back(), received[1]);

  auto upload = MakeRequest(server.port(), "/dlp_fast", Reqmod("upload"));
  ASSERT_TRUE(client.Do(std::move(upload)).has_value());
  EXPECT_EQ(server.Connections(), 3);
  // The upload's connection was handed back: it serves the next exchange, whose answer closes it;
  // the one kept before it serves the one after.
  ASSERT_TRUE(client.Do(Replayable(server.port(), "close")).has_value());
  ASSERT_TRUE(client.Do(Replayable(server.port(), "hello")).has_value());
  ASSERT_TRUE(client.Do(Replayable(server.port(), "hello")).has_value());
  EXPECT_EQ(server.Connections(), 3);
  EXPECT_EQ(counts.reused, 6);

  // Reuse off: one connection per exchange, as ever.
  ScriptedICAPServer plain(ScriptedICAPServer::Script{{"ICAP/1.0 204 No Content\r\n\r\n"}});
  Client once(std::make_unique<Driver>("127.0.0.1", plain.port(), nullptr, counts.Options(false)),
              5s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(once.Do(Replayable(plain.port(), "hi")).has_value());
  EXPECT_EQ(plain.Connections(), 3);
}

// Over TLS a new connection resumes the endpoint's session instead of a full handshake, with
// and without kept connections; against the real DLP server.
TEST_F(ExchangeTest, TLSSessionsAreResumed) {
  auto& dlp = SharedDLPServer();
  for (const bool reuse : {false, true}) {
    ConnectionCounts counts;
    Client client(std::make_unique<Driver>("127.0.0.1", dlp.tls_port(), ClientTLS(dlp),
                                           counts.Options(reuse), "/dlp_fast"),
                  5s);
    for (int i = 0; i < 6; ++i) {
      auto r = client.Do(Replayable(dlp.tls_port(), "4111 1111 1111 1111"));
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      ASSERT_TRUE(r->content_response.has_value());
      EXPECT_EQ(r->content_response->status, 403);
    }
    // Kept connections: the OPTIONS' connection serves all six.
    EXPECT_EQ(counts.full, 1) << reuse;
    EXPECT_EQ(counts.resumed, reuse ? 0 : 5);
    EXPECT_EQ(counts.reused, reuse ? 6 : 0);
  }
}

// Exchanges run as calls of the worker pool: many at once on one thread, over TCP and TLS, with
// the same answers as when each blocks its own thread.
TEST_F(ExchangeTest, ManyAtOnceOnOneWorkerThread) {
  auto& dlp = SharedDLPServer();
  auto tls = ClientTLS(dlp);
  const Client plain = MakeClient(dlp.port(), 10s);
  const Client secure = MakeClient(dlp.tls_port(), 10s, tls);
  constexpr int kCalls = 12;
  std::mutex mu;
  std::vector<std::string> failures;
  std::atomic<int> done{0};
  {
    exec::Pool pool(1);
    for (int i = 0; i < kCalls; ++i) {
      pool.Spawn([&, i](exec::Waiter& w) {
        const bool over_tls = i % 2 == 1;
        const bool card = i % 3 == 0;
        const int port = over_tls ? dlp.tls_port() : dlp.port();
        auto req = MakeRequest(port, "/dlp_fast", Reqmod(card ? "4111 1111 1111 1111" : "hello"));
        req.ctx.waiter = &w;
        auto r = (over_tls ? secure : plain).Do(std::move(req));
        std::string failure;
        if (!r) {
          failure = r.error().Text();
        } else if (card != (r->content_response && r->content_response->status == 403)) {
          failure = fmt::format("call {}: unexpected verdict", i);
        }
        std::lock_guard lock(mu);
        if (!failure.empty()) failures.push_back(failure);
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), kCalls);
  EXPECT_TRUE(failures.empty()) << (failures.empty() ? "" : failures.front());
}

}  // namespace
}  // namespace veltrane::testing
