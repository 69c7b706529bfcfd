#include "icap/pool/members.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace veltrane::icappool {
namespace {

using namespace std::chrono_literals;

TEST(FailureCount, SuspendsAtTheLimitWithinTheWindowOrInARow) {
  HealthSettings s;
  s.failure_limit = 3;
  s.failure_window = 10s;
  const auto t0 = Clock::now();
  struct Case {
    const char* name;
    std::vector<std::pair<int, bool>> events;  // seconds after t0, failed (or answered)
    bool suspends;
  };
  const std::vector<Case> cases = {
      {"three in a row", {{0, true}, {1, true}, {2, true}}, true},
      {"three within the window, answers between",
       {{0, true}, {1, false}, {2, true}, {3, false}, {4, true}},
       true},
      {"three in a row, far apart", {{0, true}, {30, true}, {60, true}}, true},
      {"spread past the window, answers between",
       {{0, true}, {6, false}, {8, true}, {15, false}, {16, true}},
       false},
      {"two", {{0, true}, {1, true}}, false},
  };
  for (const auto& c : cases) {
    FailureCount f(s);
    bool suspended = false;
    for (auto [at, failed] : c.events) {
      if (failed) {
        suspended = f.Failed(t0 + std::chrono::seconds(at)) || suspended;
      } else {
        f.Succeeded();
      }
    }
    EXPECT_EQ(suspended, c.suspends) << c.name;
  }
}

TEST(RetryBudget, ATenthOfTheCallsPlusAFewASecond) {
  RetryBudget b;
  const auto t0 = Clock::now();
  // The initial reserve, then nothing until calls or time add to it.
  int taken = 0;
  while (b.Take(t0)) ++taken;
  EXPECT_EQ(taken, static_cast<int>(RetryBudget::kMax / 2));
  for (int i = 0; i < 100; ++i) b.Deposit(t0);
  taken = 0;
  while (b.Take(t0)) ++taken;
  EXPECT_EQ(taken, 10);
  EXPECT_TRUE(b.Take(t0 + 1s));
}

class FakeConn final : public icapclient::Conn {
 public:
  Expected<size_t> ReadSome(std::span<char>) override { return size_t{0}; }
  void SetTimeouts(Duration, Duration, Clock::time_point) override {}
  Status WriteAll(std::string_view) override { return {}; }
  void Rebind(const Context&) override {}
  bool Alive() override { return true; }
};

Address Parse(const char* ip) {
  Address a{};
  auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
  in->sin_family = AF_INET;
  in->sin_port = htons(1344);
  ::inet_pton(AF_INET, ip, &in->sin_addr);
  a.len = sizeof(sockaddr_in);
  a.family = AF_INET;
  return a;
}

// Two addresses behind one name; each refuses connects while it is "down". Counts the dials and
// the probes per address.
struct Pair {
  std::map<std::string, std::atomic<bool>> down;
  std::map<std::string, std::atomic<int>> dials, probes;
  std::atomic<int> suspensions{0};
  std::unique_ptr<Members> members;

  std::mutex list_mu;
  std::shared_ptr<const AddressList> list =
      std::make_shared<const AddressList>(AddressList{Parse("127.0.0.1"), Parse("127.0.0.2")});

  // The name resolves to these from now on.
  void Resolve(AddressList to) {
    std::lock_guard lock(list_mu);
    list = std::make_shared<const AddressList>(std::move(to));
  }

  explicit Pair(bool reuse = false, const std::function<void(Members::Parts&)>& tune = {}) {
    for (const char* a : {"127.0.0.1:1344", "127.0.0.2:1344"}) {
      down[a] = false;
      dials[a] = 0;
      probes[a] = 0;
    }
    Members::Parts p;
    p.settings.reuse = reuse;
    p.health.failure_limit = 3;
    p.health.revival_delay = 100ms;
    auto hooks = std::make_shared<Hooks>();
    hooks->suspended = [this] { ++suspensions; };
    p.hooks = hooks;
    p.resolve = [this](const Context&, const Duration&) {
      std::lock_guard lock(list_mu);
      return list;
    };
    p.dial = [this](const Context&, const Address& a) {
      ++probes[AddressText(a)];
      return Connect(a);
    };
    p.probe = [this](const Context&, Lease& l) -> Expected<ServerOptions> {
      (void)l;
      ServerOptions o;
      o.istag = "\"tag-1\"";
      return o;
    };
    if (tune) tune(p);
    members = std::make_unique<Members>(std::move(p));
  }
  Expected<std::unique_ptr<icapclient::Conn>> Connect(const Address& a) {
    if (down[AddressText(a)]) return Fail("connect: Connection refused");
    return std::unique_ptr<icapclient::Conn>(new FakeConn());
  }
  // One exchange: where it went, or the error.
  Expected<std::string> Exchange() {
    const Context ctx;
    auto lease = members->Acquire(ctx, true, [this](const Context&, const Address& a) {
      ++dials[AddressText(a)];
      return Connect(a);
    });
    if (!lease) return std::unexpected(lease.error());
    members->Answered(lease->where());
    return std::string("ok");
  }
};

TEST(Members, SharesTheCallsAndSendsARefusedOneElsewhere) {
  Pair pair;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pair.Exchange().has_value());
  EXPECT_EQ(pair.dials["127.0.0.1:1344"], 50);
  EXPECT_EQ(pair.dials["127.0.0.2:1344"], 50);

  // One refuses: its calls go to the other, until it is suspended and no longer dialed.
  pair.down["127.0.0.2:1344"] = true;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pair.Exchange().has_value()) << i;
  EXPECT_EQ(pair.suspensions, 1);
  EXPECT_EQ(pair.dials["127.0.0.2:1344"], 50 + 3);

  // Both down: a few failures, then every call fails at once, without a dial.
  pair.down["127.0.0.1:1344"] = true;
  int failed = 0;
  for (int i = 0; i < 10; ++i) failed += !pair.Exchange().has_value();
  EXPECT_EQ(failed, 10);
  EXPECT_EQ(pair.suspensions, 2);
  const int dials = pair.dials["127.0.0.1:1344"] + pair.dials["127.0.0.2:1344"];
  auto refused = pair.Exchange();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrorKind::kSuspended)) << refused.error().Text();
  EXPECT_EQ(pair.dials["127.0.0.1:1344"] + pair.dials["127.0.0.2:1344"], dials);

  // Back up: the probes find it and the calls go there again.
  pair.down["127.0.0.1:1344"] = false;
  pair.down["127.0.0.2:1344"] = false;
  const auto start = Clock::now();
  while (!pair.Exchange().has_value() && Clock::now() - start < 5s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(Clock::now() - start, 1s);
}

// An address that failed since its last answer takes one exchange at a time: a frozen server
// holds one call, not a pile of them, until its failures add up or it answers again.
TEST(Members, AFailedAddressTakesOneExchangeAtATime) {
  Pair pair(false, [](Members::Parts& p) { p.settings.queue_timeout = 100ms; });
  pair.Resolve({Parse("127.0.0.1")});
  auto dial = [&](const Context&, const Address& a) { return pair.Connect(a); };
  auto a = pair.members->Acquire({}, true, dial);
  auto b = pair.members->Acquire({}, true, dial);
  ASSERT_TRUE(a && b);
  pair.members->Failed({}, a->where(), Error("read tcp: i/o timeout", ErrorKind::kTimeout));
  *a = Lease();
  // b is still out: no room for another.
  auto c = pair.members->Acquire({}, true, dial);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(ErrorKind::kExhausted)) << c.error().Text();
  // An answer ends the trial.
  pair.members->Answered(b->where());
  auto d = pair.members->Acquire({}, true, dial);
  auto e = pair.members->Acquire({}, true, dial);
  EXPECT_TRUE(d && e);
}

// An OPTIONS refresh that our own cap refuses (every connection busy with our exchanges) says
// nothing of the server: it is not counted, and the address is never suspended for it.
TEST(Members, AnOptionsRefreshRefusedByOurCapIsNoFailure) {
  Pair pair(true, [](Members::Parts& p) {
    p.settings.max_per_endpoint = 1;
    p.settings.queue_timeout = 20ms;
    p.health.options_ttl = 50ms;
    p.health.failure_limit = 2;
  });
  pair.Resolve({Parse("127.0.0.1")});
  auto dial = [&](const Context&, const Address& a) { return pair.Connect(a); };
  auto held = pair.members->Acquire({}, true, dial);
  ASSERT_TRUE(held.has_value());
  std::this_thread::sleep_for(600ms);  // about ten refreshes, each refused
  EXPECT_EQ(pair.suspensions, 0);
  pair.members->Answered(held->where());
  *held = Lease();
  EXPECT_TRUE(pair.members->Acquire({}, true, dial).has_value());
}

// An address the name no longer resolves to is no longer probed; it is again once it is back.
TEST(Members, AnAddressTheNameLostIsNotProbed) {
  Pair pair;
  pair.down["127.0.0.2:1344"] = true;
  for (int i = 0; i < 20 && pair.suspensions == 0; ++i) (void)pair.Exchange();
  ASSERT_EQ(pair.suspensions, 1);
  std::this_thread::sleep_for(250ms);
  EXPECT_GT(pair.probes["127.0.0.2:1344"], 0);  // probed every revival_delay while listed
  pair.Resolve({Parse("127.0.0.1")});
  ASSERT_TRUE(pair.Exchange().has_value());
  std::this_thread::sleep_for(150ms);
  const int probes = pair.probes["127.0.0.2:1344"];
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(pair.probes["127.0.0.2:1344"], probes);
  // Back in the name and up: probed again, and revived.
  pair.down["127.0.0.2:1344"] = false;
  pair.Resolve({Parse("127.0.0.1"), Parse("127.0.0.2")});
  ASSERT_TRUE(pair.Exchange().has_value());
  const auto start = Clock::now();
  while (pair.dials["127.0.0.2:1344"] == 0 && Clock::now() - start < 2s) {
    (void)pair.Exchange();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(pair.dials["127.0.0.2:1344"], 0);
}

// With every address down, the revival probes back off from a tenth of a second to at most 5 s
// (revival_delay being longer): a few probes over 12 s, not a hundred, and one that succeeds
// brings the address back at once.
TEST(Members, RevivalProbesBackOffWhileEveryAddressIsDown) {
  Pair pair(false, [](Members::Parts& p) { p.health.revival_delay = 30s; });
  pair.Resolve({Parse("127.0.0.1")});
  pair.down["127.0.0.1:1344"] = true;
  for (int i = 0; i < 10 && pair.suspensions == 0; ++i) (void)pair.Exchange();
  ASSERT_EQ(pair.suspensions, 1);
  const int before = pair.probes["127.0.0.1:1344"];
  std::this_thread::sleep_for(12s);
  // 0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 5 s (each within a tenth): about seven.
  const int probes = pair.probes["127.0.0.1:1344"] - before;
  EXPECT_GE(probes, 5);
  EXPECT_LE(probes, 9);
  pair.down["127.0.0.1:1344"] = false;
  const auto start = Clock::now();
  while (!pair.Exchange().has_value() && Clock::now() - start < 10s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(Clock::now() - start, 5500ms);
}

}  // namespace
}  // namespace veltrane::icappool
