// The worker pool of the inspection path: a few threads, each with its own event loop, running
// calls as coroutines. A call may block as plain code does; its waits on sockets and timers go
// through the Waiter it is given and suspend only the call.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "exec/waiter.h"

namespace veltrane::exec {

class Pool {
 public:
  // threads <= 0: one per core (at least 2, at most 16).
  explicit Pool(int threads = 0);
  // Waits for the calls still running to end.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs fn as a call on one of the threads, in turn. A call stays on its thread for its life.
  void Spawn(std::function<void(Waiter&)> fn);
  int Threads() const { return static_cast<int>(workers_.size()); }

 private:
  struct Worker;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<size_t> next_{0};
};

}  // namespace veltrane::exec
