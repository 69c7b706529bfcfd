#include "exec/pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace veltrane::exec {
namespace {

using namespace std::chrono_literals;

// Waits (with a generous bound) until pred holds.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto until = Clock::now() + 20s;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Many calls wait on sockets at once on a single thread: each is woken by the one before it, and
// the first only once all of them are waiting. A pool that blocked its thread would never get
// past the first.
TEST(Pool, OneThreadCarriesManyWaitingCalls) {
  constexpr int kCalls = 200;
  std::vector<std::array<int, 2>> pairs(kCalls);
  for (auto& p : pairs)
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, p.data()), 0);
  std::atomic<int> waiting{0}, done{0}, timed_out{0};
  {
    Pool pool(1);
    for (int i = 0; i < kCalls; ++i) {
      pool.Spawn([&, i](Waiter& w) {
        ++waiting;
        if (!w.WaitReady(pairs[i][0], POLLIN, Clock::now() + 30s)) ++timed_out;
        if (i + 1 < kCalls) {
          EXPECT_EQ(::write(pairs[i + 1][1], "x", 1), 1);
        }
        ++done;
      });
    }
    ASSERT_TRUE(Eventually([&] { return waiting.load() == kCalls; }));
    ASSERT_EQ(::write(pairs[0][1], "x", 1), 1);
    ASSERT_TRUE(Eventually([&] { return done.load() == kCalls; }));
  }
  EXPECT_EQ(timed_out.load(), 0);
  for (auto& p : pairs) {
    ::close(p[0]);
    ::close(p[1]);
  }
}

TEST(Pool, WaitsEndAtTheirTime) {
  int p[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, p), 0);
  std::atomic<int> results{-1};
  std::atomic<bool> parked_alone{false};
  {
    Pool pool(1);
    pool.Spawn([&](Waiter& w) {
      const auto start = Clock::now();
      results = w.WaitReady(p[0], POLLIN, start + 30ms) ? 1 : 0;
      w.Park(Clock::now() + 30ms);  // nobody wakes it: returns at its time
      parked_alone = Clock::now() - start >= 60ms;
    });
  }
  EXPECT_EQ(results.load(), 0);
  EXPECT_TRUE(parked_alone.load());
  // The descriptor still belongs to its owner after the wait.
  EXPECT_EQ(::write(p[1], "x", 1), 1);
  char c = 0;
  pollfd pf{p[0], POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 1000), 1);
  EXPECT_EQ(::read(p[0], &c, 1), 1);
  ::close(p[0]);
  ::close(p[1]);
}

// A socket waited on again after a wait that timed out, a descriptor number reused by a new
// socket after a close, a write wait, and a descriptor that cannot be watched (a regular file).
TEST(Pool, SocketWaitsAgainAndAfterReuse) {
  int a[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, a), 0);
  std::vector<int> got;
  {
    Pool pool(1);
    pool.Spawn([&](Waiter& w) {
      got.push_back(w.WaitReady(a[0], POLLIN, Clock::now() + 20ms));  // times out
      EXPECT_EQ(::write(a[1], "x", 1), 1);
      got.push_back(w.WaitReady(a[0], POLLIN, Clock::now() + 5s));  // same socket, ready
      const int reused = a[0];
      ::close(a[0]);
      int b[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, b), 0);
      if (b[0] != reused) {  // a new socket under the old number
        ASSERT_EQ(::dup2(b[0], reused), reused);
        ::close(b[0]);
      }
      got.push_back(w.WaitReady(reused, POLLIN, Clock::now() + 20ms));  // nothing to read yet
      EXPECT_EQ(::write(b[1], "y", 1), 1);
      got.push_back(w.WaitReady(reused, POLLIN, Clock::now() + 5s));
      got.push_back(w.WaitReady(reused, POLLOUT, Clock::now() + 5s));
      ::close(reused);
      ::close(b[1]);
      const int file = ::open("/proc/self/stat", O_RDONLY);
      ASSERT_GE(file, 0);
      got.push_back(w.WaitReady(file, POLLIN, Clock::now() + 5s));
      ::close(file);
    });
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 0, 1, 1, 1}));
  ::close(a[1]);
}

// A wake ends a socket wait too (the caller's cancellation reaches a call waiting on its DLP
// server this way); the socket is still watched by the next wait.
TEST(Pool, WakeEndsASocketWait) {
  int p[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, p), 0);
  std::atomic<Waiter*> waiter{nullptr};
  std::atomic<bool> first_ready{true}, second_ready{false};
  std::atomic<bool> woken_early{false};
  {
    Pool pool(1);
    pool.Spawn([&](Waiter& w) {
      waiter = &w;
      const auto start = Clock::now();
      first_ready = w.WaitReady(p[0], POLLIN, start + 30s);
      woken_early = Clock::now() - start < 20s;
      EXPECT_EQ(::write(p[1], "x", 1), 1);
      second_ready = w.WaitReady(p[0], POLLIN, Clock::now() + 30s);
    });
    ASSERT_TRUE(Eventually([&] { return waiter.load() != nullptr; }));
    std::this_thread::sleep_for(20ms);
    waiter.load()->Wake();
  }
  EXPECT_FALSE(first_ready.load());
  EXPECT_TRUE(woken_early.load());
  EXPECT_TRUE(second_ready.load());
  ::close(p[0]);
  ::close(p[1]);
}

TEST(Pool, WakeFromAnotherThreadEndsAPark) {
  std::mutex mu;
  Waiter* waiter = nullptr;
  std::atomic<bool> woken_early{false}, second_immediate{false};
  std::atomic<bool> done{false};
  Pool pool(2);
  pool.Spawn([&](Waiter& w) {
    {
      std::lock_guard lock(mu);
      waiter = &w;
    }
    const auto start = Clock::now();
    w.Park(start + 30s);
    woken_early = Clock::now() - start < 20s;
    // A wake that came while the call was not parked ends its next park.
    {
      std::lock_guard lock(mu);
      waiter->Wake();
    }
    std::this_thread::sleep_for(5ms);
    const auto again = Clock::now();
    w.Park(again + 30s);
    second_immediate = Clock::now() - again < 20s;
    std::lock_guard lock(mu);
    waiter = nullptr;
    done = true;
  });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return waiter != nullptr;
  }));
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(mu);
    waiter->Wake();
  }
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  EXPECT_TRUE(woken_early.load());
  EXPECT_TRUE(second_immediate.load());
}

}  // namespace
}  // namespace veltrane::exec
