// Work handed off a caller's thread: tearing down a DLP client waits for its probe round to end,
// which a call's fiber (on a worker thread) must not do. One thread, started with the first piece
// of work, runs them in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace veltrane::exec {

class Reaper {
 public:
  Reaper() = default;
  // Work still queued runs first. Destroyed by its own work (the last owner let go there), it
  // leaves that work to its thread, which ends once the queue is empty.
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  void Post(std::function<void()> work);

  // `p` shared, deleted on `reaper`'s thread once its last holder lets go.
  template <typename T, typename Base = T>
  static std::shared_ptr<Base> Owned(std::unique_ptr<T> p, std::shared_ptr<Reaper> reaper) {
    if (!reaper) return std::shared_ptr<Base>(std::move(p));
    return std::shared_ptr<Base>(
        p.release(), [reaper = std::move(reaper)](T* raw) { reaper->Post([raw] { delete raw; }); });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool stop = false;
  };
  static void Run(const std::shared_ptr<State>& state);

  // Shared with the thread, which may outlive this object (see the destructor).
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;  // under state_->mu until the destructor
};

}  // namespace veltrane::exec
