#include "exec/pool.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace veltrane::exec {
namespace {

namespace ctx = boost::context;

// Room for the deepest call path (TLS handshake, a settings call, formatting a record).
constexpr size_t kStackBytes = 512 << 10;
// Stacks kept per thread for reuse: a call needs no mapping of its own in the steady state, even
// with a thousand calls in flight (mapping and faulting in a stack per call cost 15 % of the CPU
// there). A kept stack holds only the pages its calls touched, a few KiB.
constexpr size_t kCachedStacks = 512;
constexpr int kMaxThreads = 16;
constexpr int kEventsPerWait = 64;
// The key of the thread's own wake-up descriptor in its epoll set; socket waits take keys from 1.
constexpr uint64_t kWakeKey = 0;

// Stacks with a guard page below them, reused by the thread whose calls ran on them.
class StackCache {
 public:
  ~StackCache() {
    for (auto& s : free_) alloc_.deallocate(s);
  }
  ctx::stack_context Allocate() {
    if (free_.empty()) return alloc_.allocate();
    auto s = free_.back();
    free_.pop_back();
    return s;
  }
  void Deallocate(ctx::stack_context& s) {
    if (free_.size() < kCachedStacks) {
      free_.push_back(s);
    } else {
      alloc_.deallocate(s);
    }
  }

 private:
  ctx::protected_fixedsize_stack alloc_{kStackBytes};
  std::vector<ctx::stack_context> free_;
};

// What a fiber copies: a handle on the thread's cache. Used only on that thread.
struct CachedStack {
  StackCache* cache;
  ctx::stack_context allocate() { return cache->Allocate(); }
  void deallocate(ctx::stack_context& s) { cache->Deallocate(s); }
};

int TimeoutMs(Clock::time_point until, Clock::time_point now) {
  if (until <= now) return 0;
  // Rounded up: a wait that wakes before its time would only go round again.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
  return static_cast<int>(std::min<int64_t>((us + 999) / 1000, INT_MAX));
}

class Call;

// One thread of the pool: its own epoll set watches the calls' sockets and a wake-up descriptor;
// the nearest deadline of its waiting calls is the timeout of its epoll_wait. A socket wait thus
// costs one epoll_ctl (the registration is one-shot, kept between waits and dropped by the
// kernel when the socket closes) and its readiness comes straight back from the one epoll_wait.
class Loop {
 public:
  Loop();
  ~Loop();
  void Run();
  // On the thread: the loop ends once no call is left.
  void Stop() { stopping_ = true; }
  // From any thread: fn runs on the thread, in the order posted.
  void Post(std::function<void()> fn);
  void Start(std::function<void(Waiter&)> fn);

  // Touched only on the thread.
  bool Watch(int fd, short events, uint64_t key);
  void Ready(Call* call) { ready_.push_back(call); }
  std::multimap<Clock::time_point, Call*>::iterator AddTimer(Clock::time_point at, Call* call) {
    return timers_.emplace(at, call);
  }
  void CancelTimer(std::multimap<Clock::time_point, Call*>::iterator it) { timers_.erase(it); }
  uint64_t NextKey() { return ++next_key_; }
  void AddSocketWait(uint64_t key, Call* call) { sockets_.emplace(key, call); }
  void DropSocketWait(uint64_t key) { sockets_.erase(key); }
  StackCache& stacks() { return stacks_; }
  ctx::fiber& loop() { return loop_; }

 private:
  void TakePosted();
  void RunReady();
  void Resume(Call* call);
  void Expire(Clock::time_point now);

  StackCache stacks_;  // declared first: outlives the calls of the loop
  int epfd_ = -1;
  int wakefd_ = -1;
  // Posts from other threads; the thread sleeps in epoll_wait only with none left, and a post
  // writes the wake-up descriptor only while it sleeps.
  std::mutex mu_;
  std::vector<std::function<void()>> posted_;  // under mu_
  std::atomic<bool> sleeping_{false};
  std::vector<std::function<void()>> taking_;  // the thread's copy of posted_, reused
  std::vector<Call*> ready_;
  std::vector<Call*> resuming_;  // the round of ready_ being resumed, its room reused
  std::multimap<Clock::time_point, Call*> timers_;
  std::unordered_map<uint64_t, Call*> sockets_;
  std::unordered_set<int> watched_;  // descriptors registered once, perhaps closed since
  uint64_t next_key_ = 0;
  int calls_ = 0;
  bool stopping_ = false;
  ctx::fiber loop_;  // the loop's own context while a call runs
};

// What a Wake from another thread reaches: the call while it lives, nothing after.
struct WakeTarget {
  Call* call = nullptr;  // touched only on the worker's thread
};

// A call: a fiber on its worker's thread, suspended while it waits.
class Call final : public Waiter {
 public:
  Call(Loop& w, std::function<void(Waiter&)> fn)
      : w_(w), fn_(std::move(fn)), target_(std::make_shared<WakeTarget>()) {
    target_->call = this;
  }
  ~Call() override { target_->call = nullptr; }

  // Runs the call until it first waits or ends; true when it ended.
  bool Begin() {
    self_ = ctx::fiber(std::allocator_arg, CachedStack{&w_.stacks()},
                       [this](ctx::fiber&& loop) -> ctx::fiber {
                         w_.loop() = std::move(loop);
                         fn_(*this);
                         fn_ = nullptr;  // what it holds goes on this stack's thread
                         return std::move(w_.loop());
                       });
    return Continue();
  }
  // Resumes the call until its next wait or its end; true when it ended.
  bool Continue() {
    self_ = std::move(self_).resume();
    return !self_;
  }

  bool WaitReady(int fd, short events, Clock::time_point until) override {
    if (Clock::now() >= until) return false;
    const uint64_t key = w_.NextKey();
    if (!w_.Watch(fd, events, key)) {
      // Not a descriptor the loop can watch: a short blocking wait instead.
      pollfd p{fd, events, 0};
      return ::poll(&p, 1, std::clamp(TimeoutMs(until, Clock::now()), 0, 50)) > 0;
    }
    socket_key_ = key;
    socket_ready_ = false;
    w_.AddSocketWait(key, this);
    Suspend(until);  // the wait's end drops its key
    socket_key_ = 0;
    return socket_ready_;
  }

  void Park(Clock::time_point until) override {
    if (!woken_) {
      parked_ = true;
      Suspend(until);
      parked_ = false;
    }
    woken_ = false;
  }

  void Wake() override {
    w_.Post([t = target_] {
      if (t->call != nullptr) t->call->Woken();
    });
  }

  // On the thread: the socket of the current wait is ready.
  void SocketReady() {
    socket_ready_ = true;
    EndWait();
  }
  // On the thread: the deadline of the current wait passed.
  void Expired() { EndWait(); }

 private:
  void Woken() {
    woken_ = true;
    if (parked_ || socket_key_ != 0) EndWait();
  }

  // Back to the loop until the wait ends (ready, expired or woken).
  void Suspend(Clock::time_point until) {
    waiting_ = true;
    if (until != Clock::time_point::max()) {
      timer_ = w_.AddTimer(until, this);
      timer_set_ = true;
    }
    w_.loop() = std::move(w_.loop()).resume();
  }

  void EndWait() {
    if (!waiting_) return;
    waiting_ = false;
    if (timer_set_) {
      w_.CancelTimer(timer_);
      timer_set_ = false;
    }
    // The wait's socket event, should it still come, finds no key and is dropped.
    if (socket_key_ != 0) w_.DropSocketWait(socket_key_);
    w_.Ready(this);
  }

  Loop& w_;
  std::function<void(Waiter&)> fn_;
  std::shared_ptr<WakeTarget> target_;
  ctx::fiber self_;
  bool waiting_ = false;
  bool parked_ = false;
  bool woken_ = false;
  uint64_t socket_key_ = 0;
  bool socket_ready_ = false;
  bool timer_set_ = false;
  std::multimap<Clock::time_point, Call*>::iterator timer_;
};

Loop::Loop() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epfd_ >= 0 && wakefd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev) != 0) {
      ::close(epfd_);
      epfd_ = -1;
    }
  }
}

Loop::~Loop() {
  if (epfd_ >= 0) ::close(epfd_);
  if (wakefd_ >= 0) ::close(wakefd_);
}

void Loop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
  }
  if (sleeping_.exchange(false)) {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakefd_, &one, sizeof one);
  }
}

void Loop::Start(std::function<void(Waiter&)> fn) {
  auto* call = new Call(*this, std::move(fn));
  ++calls_;
  if (call->Begin()) {
    delete call;
    --calls_;
  }
}

bool Loop::Watch(int fd, short events, uint64_t key) {
  if (epfd_ < 0) return false;
  epoll_event ev{};
  ev.events = ((events & POLLOUT) != 0 ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
  ev.data.u64 = key;
  // A kept connection is still registered from its last wait on this thread: armed again. A
  // descriptor closed since was dropped by the kernel, and its number may be a new socket's.
  if (watched_.contains(fd)) {
    if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0) return true;
    if (errno != ENOENT) return false;
  }
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    if (errno != EEXIST || ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) != 0) return false;
  }
  watched_.insert(fd);
  return true;
}

void Loop::TakePosted() {
  {
    std::lock_guard lock(mu_);
    taking_.swap(posted_);
  }
  for (auto& fn : taking_) fn();
  taking_.clear();
}

void Loop::Resume(Call* call) {
  if (call->Continue()) {
    delete call;
    --calls_;
  }
}

void Loop::RunReady() {
  // Calls made ready while these run wait for the next round.
  resuming_.swap(ready_);
  for (Call* c : resuming_) Resume(c);
  resuming_.clear();
}

void Loop::Expire(Clock::time_point now) {
  while (!timers_.empty() && timers_.begin()->first <= now) {
    timers_.begin()->second->Expired();  // removes its own entry
  }
}

void Loop::Run() {
  epoll_event events[kEventsPerWait];
  while (true) {
    TakePosted();
    RunReady();
    if (!ready_.empty()) continue;
    bool idle;
    {
      std::lock_guard lock(mu_);
      idle = posted_.empty();
      if (idle && stopping_ && calls_ == 0) return;
      if (idle) sleeping_.store(true);
    }
    int timeout = 0;
    if (idle) {
      timeout = timers_.empty() ? -1 : TimeoutMs(timers_.begin()->first, Clock::now());
    }
    int n = 0;
    if (epfd_ >= 0) {
      n = ::epoll_wait(epfd_, events, kEventsPerWait, timeout);
    } else if (timeout != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sleeping_.store(false);
    for (int i = 0; i < n; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == kWakeKey) {
        uint64_t count = 0;
        [[maybe_unused]] auto r = ::read(wakefd_, &count, sizeof count);
        continue;
      }
      auto it = sockets_.find(key);
      if (it != sockets_.end()) it->second->SocketReady();
    }
    Expire(Clock::now());
  }
}

}  // namespace

struct Pool::Worker {
  Loop loop;
  std::thread thread;
};

Pool::Pool(int threads) {
  if (threads <= 0) {
    threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, kMaxThreads);
  }
  for (int i = 0; i < threads; ++i) {
    auto w = std::make_unique<Worker>();
    w->thread = std::thread([loop = &w->loop] { loop->Run(); });
    workers_.push_back(std::move(w));
  }
}

Pool::~Pool() {
  // Posted after every Spawn: each call is counted by the time this runs.
  for (auto& w : workers_) {
    Loop* loop = &w->loop;
    loop->Post([loop] { loop->Stop(); });
  }
  for (auto& w : workers_) w->thread.join();
}

void Pool::Spawn(std::function<void(Waiter&)> fn) {
  Loop& loop = workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->loop;
  // The call's stack comes from its thread's cache, so it is made on that thread.
  loop.Post([&loop, fn = std::move(fn)]() mutable { loop.Start(std::move(fn)); });
}

}  // namespace veltrane::exec
