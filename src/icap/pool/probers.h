// The OPTIONS probes and idle sweeps of every DLP endpoint, on a few shared threads: a service
// that talks to hundreds of organizations' servers keeps a handful of threads for them, not one
// per organization. The threads start with the first task. A probe may wait on a server that
// hangs: while every thread runs a round, one more is started (up to `most`), so a round that
// falls due, a new endpoint's first OPTIONS among them, does not wait behind other tenants'; and
// among the rounds due, first rounds go first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace veltrane::icappool {

class Probers {
 public:
  using Clock = std::chrono::steady_clock;
  // One round of a task; returns when it is next due (nullopt: only when woken).
  using Task = std::function<std::optional<Clock::time_point>()>;

  // `threads` at first, `most` at the most (at least `threads`).
  explicit Probers(int threads, int most = 0);
  ~Probers();
  Probers(const Probers&) = delete;
  Probers& operator=(const Probers&) = delete;

  // A task, due at once.
  uint64_t Add(Task task);
  // Due now.
  void Wake(uint64_t id);
  // The task does not run again; a round under way is waited for.
  void Remove(uint64_t id);

 private:
  struct Entry {
    Task task;
    std::optional<Clock::time_point> due;
    bool running = false;
    bool woken = false;  // while running: run again at once
    // Its first round has not run: a new endpoint's first OPTIONS, which holds its calls, goes
    // before the rounds of endpoints already in service.
    bool first = true;
    bool removed = false;  // Remove waits for its round to end
  };
  void Run();
  // A thread more when every one runs a round, within most_. Under mu_.
  void Grow();

  const int threads_wanted_;
  const int most_;
  int running_ = 0;  // rounds under way
  std::mutex mu_;
  std::condition_variable cv_;       // a task is due, or the end
  std::condition_variable done_cv_;  // a round ended
  std::map<uint64_t, Entry> tasks_;
  uint64_t next_id_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace veltrane::icappool
