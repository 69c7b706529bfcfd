#include "exec/pool.h"

#include <poll.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <thread>

namespace veltrane::exec {
namespace {

namespace asio = boost::asio;

// Room for the deepest call path (TLS handshake, a settings call, formatting a record).
constexpr size_t kStackBytes = 512 << 10;
// Stacks kept per thread for reuse: a call needs no mapping of its own in the steady state, even
// with a thousand calls in flight (mapping and faulting in a stack per call cost 15 % of the CPU
// there). A kept stack holds only the pages its calls touched, a few KiB.
constexpr size_t kCachedStacks = 512;
constexpr int kMaxThreads = 16;

// Stacks with a guard page below them, reused by the thread whose calls ran on them.
class StackCache {
 public:
  ~StackCache() {
    for (auto& s : free_) alloc_.deallocate(s);
  }
  boost::context::stack_context Allocate() {
    if (free_.empty()) return alloc_.allocate();
    auto s = free_.back();
    free_.pop_back();
    return s;
  }
  void Deallocate(boost::context::stack_context& s) {
    if (free_.size() < kCachedStacks) {
      free_.push_back(s);
    } else {
      alloc_.deallocate(s);
    }
  }

 private:
  boost::context::protected_fixedsize_stack alloc_{kStackBytes};
  std::vector<boost::context::stack_context> free_;
};

// What spawn copies: a handle on the thread's cache. Used only on that thread.
struct CachedStack {
  StackCache* cache;
  boost::context::stack_context allocate() { return cache->Allocate(); }
  void deallocate(boost::context::stack_context& s) { cache->Deallocate(s); }
};

// One socket wait: the descriptor's readiness races a timer. Shared with the timer's handler,
// which may run after the call has moved on.
struct FdWait {
  FdWait(asio::io_context& ioc, Clock::time_point until) : desc(ioc), timer(ioc, until) {}
  asio::posix::stream_descriptor desc;
  asio::steady_timer timer;
  bool timed_out = false;
};

struct ParkState {
  explicit ParkState(asio::io_context& ioc) : timer(ioc) {}
  asio::steady_timer timer;
  bool woken = false;  // touched only on the call's thread
};

class CallWaiter final : public Waiter {
 public:
  CallWaiter(asio::io_context& ioc, asio::yield_context yield)
      : ioc_(ioc), yield_(std::move(yield)), park_(std::make_shared<ParkState>(ioc)) {}

  bool WaitReady(int fd, short events, Clock::time_point until) override {
    if (Clock::now() >= until) return false;
    auto w = std::make_shared<FdWait>(ioc_, until);
    boost::system::error_code ec;
    w->desc.assign(fd, ec);
    if (ec) {
      // Not a descriptor the event loop can watch: a short blocking wait instead.
      pollfd p{fd, events, 0};
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      return ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(ms.count(), 0, 50))) > 0;
    }
    w->timer.async_wait([w](const boost::system::error_code& tec) {
      if (tec) return;
      w->timed_out = true;
      boost::system::error_code ignored;
      w->desc.cancel(ignored);
    });
    w->desc.async_wait((events & POLLOUT) != 0 ? asio::posix::stream_descriptor::wait_write
                                               : asio::posix::stream_descriptor::wait_read,
                       yield_[ec]);
    w->timer.cancel();
    w->desc.release();  // the connection owns the descriptor
    return !w->timed_out;
  }

  void Park(Clock::time_point until) override {
    if (park_->woken) {
      park_->woken = false;
      return;
    }
    park_->timer.expires_at(until);
    boost::system::error_code ec;
    park_->timer.async_wait(yield_[ec]);
    park_->woken = false;
  }

  void Wake() override {
    asio::post(ioc_, [p = park_] {
      p->woken = true;
      p->timer.cancel();
    });
  }

 private:
  asio::io_context& ioc_;
  asio::yield_context yield_;
  std::shared_ptr<ParkState> park_;
};

}  // namespace

struct Pool::Worker {
  StackCache stacks;  // declared first: outlives the calls of the loop
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  std::thread thread;
};

Pool::Pool(int threads) {
  if (threads <= 0) {
    threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, kMaxThreads);
  }
  for (int i = 0; i < threads; ++i) {
    auto w = std::make_unique<Worker>();
    w->thread = std::thread([ioc = &w->ioc] { ioc->run(); });
    workers_.push_back(std::move(w));
  }
}

Pool::~Pool() {
  for (auto& w : workers_) w->guard.reset();
  for (auto& w : workers_) w->thread.join();
}

void Pool::Spawn(std::function<void(Waiter&)> fn) {
  Worker& w = *workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()];
  // The call's stack comes from its thread's cache, so it is made on that thread.
  asio::post(w.ioc, [&w, fn = std::move(fn)]() mutable {
    asio::spawn(
        w.ioc, std::allocator_arg, CachedStack{&w.stacks},
        [&w, fn = std::move(fn)](asio::yield_context yield) {
          CallWaiter waiter(w.ioc, std::move(yield));
          fn(waiter);
        },
        asio::detached);
  });
}

}  // namespace veltrane::exec
