#include "icap/pool/pool.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "icap/pool/probers.h"

namespace veltrane::icappool {
namespace {

using namespace std::chrono_literals;

// A connection that only says whether it is alive; counts how many are open.
class FakeConn final : public icapclient::Conn {
 public:
  FakeConn(std::atomic<int>& open, int id) : open_(open), id(id) { ++open_; }
  ~FakeConn() override { --open_; }
  Expected<size_t> ReadSome(std::span<char>) override { return size_t{0}; }
  void SetTimeouts(Duration, Duration, Clock::time_point) override {}
  Status WriteAll(std::string_view) override { return {}; }
  void Rebind(const Context&) override {}
  bool Alive() override { return alive; }

  std::atomic<int>& open_;
  const int id;
  bool alive = true;
};

struct Fixture {
  std::atomic<int> open{0};
  std::atomic<int> dialed{0};
  Endpoint::Dial dial = [this](const Context&) -> Expected<std::unique_ptr<icapclient::Conn>> {
    return std::unique_ptr<icapclient::Conn>(new FakeConn(open, ++dialed));
  };
  static int Id(Lease&& l) { return static_cast<FakeConn&>(l.conn()).id; }
  static int Id(Lease& l) { return static_cast<FakeConn&>(l.conn()).id; }
};

TEST(Endpoint, KeepsAndLendsAgainWithinItsLimits) {
  Fixture f;
  Settings s;
  s.reuse = true;
  s.max_requests = 3;
  s.idle_timeout = 200ms;
  int64_t reused = 0;
  auto hooks = std::make_shared<Hooks>();
  hooks->reused = [&] { ++reused; };
  Endpoint ep(s, hooks);
  // An exchange that leaves its connection clean hands it to the next; one that does not, closes
  // it.
  for (int i = 0; i < 3; ++i) {
    auto l = ep.Acquire({}, true, f.dial);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(Fixture::Id(*l), 1);
    EXPECT_EQ(l->reused(), i > 0);
    l->Keep();
  }
  // max_requests reached: the third exchange closed it.
  EXPECT_EQ(f.open, 0);
  EXPECT_EQ(reused, 2);
  {
    auto l = ep.Acquire({}, true, f.dial);
    EXPECT_EQ(Fixture::Id(*l), 2);
  }  // dropped without Keep: closed
  EXPECT_EQ(f.open, 0);
  // Not for an exchange that may not reuse, nor after the idle limit, nor once closed by the
  // server.
  auto a = ep.Acquire({}, true, f.dial);
  a->Keep();
  EXPECT_EQ(Fixture::Id(*ep.Acquire({}, false, f.dial)), 4);
  auto b = ep.Acquire({}, true, f.dial);
  EXPECT_EQ(Fixture::Id(*b), 3);
  static_cast<FakeConn&>(b->conn()).alive = false;
  b->Keep();
  EXPECT_EQ(Fixture::Id(*ep.Acquire({}, true, f.dial)), 5);
  auto c = ep.Acquire({}, true, f.dial);
  c->Keep();
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(Fixture::Id(*ep.Acquire({}, true, f.dial)), 7);
  EXPECT_EQ(ep.Open(), 0);

  // reuse off: never kept.
  Endpoint off(Settings{}, nullptr);
  auto d = off.Acquire({}, true, f.dial);
  d->Keep();
  EXPECT_EQ(off.Open(), 0);
  EXPECT_EQ(f.open, 0);
}

TEST(Endpoint, ACapWithABoundedQueue) {
  Fixture f;
  Settings s;
  s.max_per_endpoint = 2;
  s.max_waiting = 2;
  s.queue_timeout = 300ms;
  std::atomic<int> refused = 0;
  auto hooks = std::make_shared<Hooks>();
  hooks->refused = [&] { ++refused; };
  Endpoint ep(s, hooks);
  auto first = ep.Acquire({}, true, f.dial);
  auto second = ep.Acquire({}, true, f.dial);
  ASSERT_TRUE(first && second);

  // Two wait their turn; the first is served when a connection comes back.
  auto waiter = [&] {
    return std::async(std::launch::async, [&] { return ep.Acquire({}, true, f.dial); });
  };
  auto w1 = waiter();
  auto w2 = waiter();
  std::this_thread::sleep_for(50ms);
  // A third finds the queue full: refused at once.
  const auto start = Clock::now();
  auto over = ep.Acquire({}, true, f.dial);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(ErrorKind::kExhausted));
  EXPECT_EQ(over.error().Text(), kErrEndpointBusy);
  EXPECT_LT(Clock::now() - start, 50ms);
  *first = Lease();  // closed: room for one more
  // One waiter gets it; the other waits out its queue_timeout.
  auto r1 = w1.get();
  auto r2 = w2.get();
  EXPECT_NE(r1.has_value(), r2.has_value());
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(ep.Open(), 2);

  // A caller's deadline shorter than the queue's bounds the wait.
  Context ctx;
  ctx.deadline = Clock::now() + 50ms;
  const auto t = Clock::now();
  EXPECT_FALSE(ep.Acquire(ctx, true, f.dial).has_value());
  EXPECT_LT(Clock::now() - t, 250ms);
}

TEST(Endpoint, AFailedDialGivesItsPlaceBack) {
  Settings s;
  s.max_per_endpoint = 1;
  Endpoint ep(s, nullptr);
  Endpoint::Dial failing = [](const Context&) -> Expected<std::unique_ptr<icapclient::Conn>> {
    return Fail("dial tcp: connect: connection refused");
  };
  for (int i = 0; i < 3; ++i) {
    auto l = ep.Acquire({}, true, failing);
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().Text(), "dial tcp: connect: connection refused");
  }
  EXPECT_EQ(ep.Open(), 0);
}

// On trial (the address failed since its last answer) one exchange at a time, kept connections
// included; the others wait their turn and go out as soon as it ends.
TEST(Endpoint, OnTrialOneExchangeAtATime) {
  Fixture f;
  Settings s;
  s.reuse = true;
  s.queue_timeout = 200ms;
  Endpoint ep(s, nullptr);
  std::vector<Lease> kept;
  for (int i = 0; i < 3; ++i) kept.push_back(*ep.Acquire({}, true, f.dial));
  for (auto& l : kept) l.Keep();
  ep.Trial(true);
  auto one = ep.Acquire({}, true, f.dial);
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(one->reused());
  auto two = ep.Acquire({}, true, f.dial);
  ASSERT_FALSE(two.has_value());
  EXPECT_TRUE(two.error().Is(ErrorKind::kExhausted));
  auto waiting = std::async(std::launch::async, [&] { return ep.Acquire({}, true, f.dial); });
  std::this_thread::sleep_for(50ms);
  one->Keep();
  auto next = waiting.get();
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->reused());
  next->Keep();
  // Answered again: the full cap.
  ep.Trial(false);
  auto a = ep.Acquire({}, true, f.dial);
  auto b = ep.Acquire({}, true, f.dial);
  EXPECT_TRUE(a.has_value() && b.has_value());
}

// Idle connections are closed on the sweep, without another exchange coming by.
TEST(Endpoint, ExpireIdleClosesWithoutTraffic) {
  Fixture f;
  Settings s;
  s.reuse = true;
  s.idle_timeout = 100ms;
  Endpoint ep(s, nullptr);
  auto a = ep.Acquire({}, true, f.dial);
  auto b = ep.Acquire({}, true, f.dial);
  const auto kept_at = Clock::now();
  a->Keep();
  b->Keep();
  auto due = ep.ExpireIdle();
  ASSERT_TRUE(due.has_value());
  EXPECT_LE(*due, kept_at + 150ms);
  EXPECT_EQ(f.open, 2);
  std::this_thread::sleep_for(120ms);
  EXPECT_FALSE(ep.ExpireIdle().has_value());
  EXPECT_EQ(f.open, 0);
  EXPECT_EQ(ep.Open(), 0);
}

// Endpoints take calls freely while half the total is free; past that, each only within its
// share, with a share kept for one more where organizations come and go.
// The first contact: calls wait while the endpoint is held for its OPTIONS, the release hands
// them their turns, and calls that come while those turns are on their way line up behind them.
// With room for all, none of them waits for a connection to come back: each is lent one at once,
// though no connection is returned meanwhile.
TEST(Endpoint, CallsThatLineUpBehindTurnsOnTheirWayAreWoken) {
  Fixture f;
  Settings s;
  s.max_per_endpoint = 64;
  s.queue_timeout = 1s;
  s.max_waiting = 1000;
  Endpoint ep(s, nullptr);
  ep.Hold();
  std::vector<std::future<Expected<Lease>>> calls;
  const auto acquire = [&] { return ep.Acquire({}, false, f.dial); };
  for (int i = 0; i < 16; ++i) calls.push_back(std::async(std::launch::async, acquire));
  std::this_thread::sleep_for(50ms);
  ep.Release();
  for (int i = 0; i < 16; ++i) calls.push_back(std::async(std::launch::async, acquire));
  const auto start = Clock::now();
  std::vector<Lease> held;  // none is given back while the others wait
  for (auto& c : calls) {
    auto lease = c.get();
    ASSERT_TRUE(lease.has_value()) << lease.error().Text();
    held.push_back(std::move(*lease));
  }
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_EQ(ep.Lent(), 32);
}

// Four rounds that hang (probes of servers that never answer) hold the four threads; a round that
// falls due meanwhile (a new endpoint's first OPTIONS) runs at once on a thread more, within the
// most allowed.
TEST(Probers, ARoundThatFallsDueIsNotHeldBehindHangingOnes) {
  Probers probers(4, 8);
  std::atomic<bool> release{false};
  std::vector<uint64_t> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(probers.Add([&]() -> std::optional<Probers::Clock::time_point> {
      while (!release) std::this_thread::sleep_for(5ms);
      return std::nullopt;
    }));
  }
  std::this_thread::sleep_for(100ms);
  std::atomic<bool> ran{false};
  const auto added = Clock::now();
  std::atomic<int64_t> waited_ms{-1};
  ids.push_back(probers.Add([&]() -> std::optional<Probers::Clock::time_point> {
    waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - added).count();
    ran = true;
    return std::nullopt;
  }));
  const auto until = Clock::now() + 2s;
  while (!ran && Clock::now() < until) std::this_thread::sleep_for(5ms);
  release = true;
  EXPECT_TRUE(ran);
  EXPECT_LT(waited_ms, 100);
  for (auto id : ids) probers.Remove(id);
}

// One thread, kept busy by rounds that are always due again: they take turns (the one due
// longest goes next), and a task added now has its first round next, not after every older task.
TEST(Probers, AFirstRoundGoesBeforeRoundsAlreadyDue) {
  Probers probers(1, 1);
  std::vector<uint64_t> ids;
  std::array<std::atomic<int>, 3> rounds{};
  for (auto& r : rounds) {
    ids.push_back(probers.Add([&r]() -> std::optional<Probers::Clock::time_point> {
      ++r;
      std::this_thread::sleep_for(10ms);
      return Probers::Clock::now();
    }));
  }
  std::this_thread::sleep_for(50ms);
  std::atomic<bool> ran{false};
  ids.push_back(probers.Add([&]() -> std::optional<Probers::Clock::time_point> {
    ran = true;
    return std::nullopt;
  }));
  const auto until = Clock::now() + 2s;
  while (!ran && Clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(ran);
  for (const auto& r : rounds) EXPECT_GE(r.load(), 1);
  for (auto id : ids) probers.Remove(id);
}

TEST(Shares, FreeUntilHalfTakenThenEachWithinItsShare) {
  struct Case {
    const char* name;
    int64_t total;
    bool newcomer;
    int endpoints;
    int64_t taken_elsewhere;  // calls other endpoints hold
    int64_t held;             // calls the asking endpoint holds
    bool may;
  } cases[] = {
      {"one endpoint takes all", 1024, false, 1, 0, 1000, true},
      {"under half, past its share", 16, false, 2, 0, 7, true},
      {"past half, within its share", 16, false, 2, 4, 7, true},
      {"past half, at its share", 16, false, 2, 0, 8, false},
      {"a share kept for a newcomer", 16, true, 2, 0, 5, true},
      {"newcomer's share taken", 16, true, 2, 3, 5, false},
      {"always one", 2, false, 4, 1, 0, true},
  };
  for (const auto& c : cases) {
    Shares s(c.total, c.newcomer);
    for (int i = 0; i < c.endpoints; ++i) s.Join();
    // An endpoint that holds nothing may always take one.
    for (int64_t i = 0; i < c.taken_elsewhere + c.held; ++i) ASSERT_TRUE(s.Take(0));
    EXPECT_EQ(s.Take(c.held), c.may) << c.name;
  }
}

}  // namespace
}  // namespace veltrane::icappool
