#include "exec/pool.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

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
#include <optional>
#include <thread>
#include <unordered_map>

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

// Socket readiness for the calls of one thread: an epoll set of the thread's own, itself watched
// by the thread's event loop. A wait costs one epoll_ctl: the registration is one-shot, so a
// readiness needs no removal, and closing the socket drops it from the set.
class ReadySet {
 public:
  explicit ReadySet(asio::io_context& ioc) : desc_(ioc) {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return;  // every wait then takes the short blocking form
    boost::system::error_code ec;
    desc_.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    Arm();
  }

  // Until fd is ready for `events` or `until` passes, suspending the call on its timer, which
  // `*current` shows while the wait lasts (a cancel of it ends the wait). False when the socket
  // did not become ready. nullopt when fd cannot be watched this way.
  std::optional<bool> Wait(int fd, short events, Clock::time_point until,
                           asio::yield_context& yield, asio::steady_timer** current) {
    if (!desc_.is_open()) return std::nullopt;
    const uint64_t key = ++next_key_;
    epoll_event ev{};
    ev.events = ((events & POLLOUT) != 0 ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
    ev.data.u64 = key;
    if (::epoll_ctl(desc_.native_handle(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      // Still registered from an earlier wait of this connection: armed again with this key.
      if (errno != EEXIST || ::epoll_ctl(desc_.native_handle(), EPOLL_CTL_MOD, fd, &ev) != 0) {
        return std::nullopt;
      }
    }
    asio::steady_timer timer(desc_.get_executor(), until);
    Pending pending{&timer, false};
    waiting_.emplace(key, &pending);
    *current = &timer;
    boost::system::error_code ec;
    timer.async_wait(yield[ec]);
    *current = nullptr;
    waiting_.erase(key);
    return pending.ready;
  }

  // Ends the standing wait, so that the loop can run out of work.
  void Close() {
    boost::system::error_code ignored;
    desc_.close(ignored);
  }

 private:
  struct Pending {
    asio::steady_timer* timer;
    bool ready;
  };

  void Arm() {
    desc_.async_wait(asio::posix::stream_descriptor::wait_read,
                     [this](const boost::system::error_code& ec) {
                       if (ec) return;  // the loop is closing
                       Dispatch();
                       Arm();
                     });
  }

  // Ends the waits whose sockets are ready; an event for a wait that already timed out is
  // dropped (its key is gone).
  void Dispatch() {
    epoll_event events[64];
    while (true) {
      const int n = ::epoll_wait(desc_.native_handle(), events, 64, 0);
      for (int i = 0; i < n; ++i) {
        auto it = waiting_.find(events[i].data.u64);
        if (it == waiting_.end()) continue;
        it->second->ready = true;
        it->second->timer->cancel();
      }
      if (n < 64) return;
    }
  }

  asio::posix::stream_descriptor desc_;
  uint64_t next_key_ = 0;
  std::unordered_map<uint64_t, Pending*> waiting_;  // touched only on the thread
};

struct ParkState {
  explicit ParkState(asio::io_context& ioc) : timer(ioc) {}
  asio::steady_timer timer;
  bool woken = false;                         // touched only on the call's thread
  asio::steady_timer* socket_wait = nullptr;  // likewise: the socket wait under way
};

class CallWaiter final : public Waiter {
 public:
  CallWaiter(asio::io_context& ioc, ReadySet& ready, asio::yield_context yield)
      : ioc_(ioc),
        ready_(ready),
        yield_(std::move(yield)),
        park_(std::make_shared<ParkState>(ioc)) {}

  bool WaitReady(int fd, short events, Clock::time_point until) override {
    if (Clock::now() >= until) return false;
    if (auto ready = ready_.Wait(fd, events, until, yield_, &park_->socket_wait)) return *ready;
    // Not a descriptor the event loop can watch: a short blocking wait instead.
    pollfd p{fd, events, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(ms.count(), 0, 50))) > 0;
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
      if (p->socket_wait != nullptr) p->socket_wait->cancel();
    });
  }

 private:
  asio::io_context& ioc_;
  ReadySet& ready_;
  asio::yield_context yield_;
  std::shared_ptr<ParkState> park_;
};

}  // namespace

struct Pool::Worker {
  StackCache stacks;  // declared first: outlives the calls of the loop
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  ReadySet ready{ioc};
  // Touched only on the thread: the loop ends once it is stopping and no call is left, which the
  // ready set's standing wait would otherwise prevent.
  int calls = 0;
  bool stopping = false;
  void EndIfDone() {
    if (stopping && calls == 0) ready.Close();
  }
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
  for (auto& w : workers_) {
    // Posted after every Spawn: each call is counted by the time this runs.
    asio::post(w->ioc, [w = w.get()] {
      w->stopping = true;
      w->EndIfDone();
    });
    w->guard.reset();
  }
  for (auto& w : workers_) w->thread.join();
}

void Pool::Spawn(std::function<void(Waiter&)> fn) {
  Worker& w = *workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()];
  // The call's stack comes from its thread's cache, so it is made on that thread.
  asio::post(w.ioc, [&w, fn = std::move(fn)]() mutable {
    ++w.calls;
    asio::spawn(
        w.ioc, std::allocator_arg, CachedStack{&w.stacks},
        [&w, fn = std::move(fn)](asio::yield_context yield) {
          {
            CallWaiter waiter(w.ioc, w.ready, std::move(yield));
            fn(waiter);
          }
          --w.calls;
          w.EndIfDone();
        },
        asio::detached);
  });
}

}  // namespace veltrane::exec
