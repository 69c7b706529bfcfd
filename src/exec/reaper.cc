#include "exec/reaper.h"

namespace veltrane::exec {

Reaper::~Reaper() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // its work is under way here; it holds the state it needs
  } else {
    thread_.join();
  }
}

void Reaper::Post(std::function<void()> work) {
  std::lock_guard lock(state_->mu);
  state_->queue.push_back(std::move(work));
  if (!thread_.joinable()) {
    thread_ = std::thread([state = state_] { Run(state); });
  }
  state_->cv.notify_one();
}

void Reaper::Run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mu);
  while (true) {
    state->cv.wait(lock, [&] { return state->stop || !state->queue.empty(); });
    if (state->queue.empty()) return;
    auto work = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // what it holds goes here too, off the caller's thread
    lock.lock();
  }
}

}  // namespace veltrane::exec
