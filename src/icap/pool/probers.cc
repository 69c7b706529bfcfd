#include "icap/pool/probers.h"

#include <algorithm>
#include <utility>

namespace veltrane::icappool {

Probers::Probers(int threads, int most)
    : threads_wanted_(threads > 0 ? threads : 1), most_(std::max(most, threads_wanted_)) {}

void Probers::Grow() {
  if (running_ >= static_cast<int>(threads_.size()) && static_cast<int>(threads_.size()) < most_) {
    threads_.emplace_back([this] { Run(); });
  }
}

Probers::~Probers() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // No thread is started once the stop is seen.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

uint64_t Probers::Add(Task task) {
  std::lock_guard lock(mu_);
  const uint64_t id = ++next_id_;
  tasks_[id] = Entry{std::move(task), Clock::now()};
  if (threads_.empty()) {
    for (int i = 0; i < threads_wanted_; ++i) threads_.emplace_back([this] { Run(); });
  }
  cv_.notify_one();
  return id;
}

void Probers::Wake(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end() || it->second.removed) return;
  if (it->second.running) {
    it->second.woken = true;
  } else {
    it->second.due = Clock::now();
    cv_.notify_one();
  }
}

void Probers::Remove(uint64_t id) {
  std::unique_lock lock(mu_);
  // Not started again meanwhile: a task always due would otherwise never be seen idle.
  if (auto it = tasks_.find(id); it != tasks_.end()) {
    it->second.removed = true;
    it->second.due.reset();
  }
  done_cv_.wait(lock, [&] {
    auto it = tasks_.find(id);
    return it == tasks_.end() || !it->second.running;
  });
  tasks_.erase(id);
}

void Probers::Run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    // Of the rounds due: a first round, else the one due longest.
    uint64_t due_id = 0;
    const Entry* pick = nullptr;
    for (auto& [id, e] : tasks_) {
      if (e.running || !e.due) continue;
      if (*e.due <= now) {
        if (pick == nullptr || (e.first && !pick->first) ||
            (e.first == pick->first && *e.due < *pick->due)) {
          due_id = id;
          pick = &e;
        }
        continue;
      }
      if (!next || *e.due < *next) next = e.due;
    }
    if (due_id == 0) {
      if (next) {
        cv_.wait_until(lock, *next);
      } else {
        cv_.wait(lock);
      }
      continue;
    }
    Entry& e = tasks_[due_id];
    e.running = true;
    e.first = false;
    ++running_;
    Grow();  // a thread stays free for the next round that falls due
    Task task = e.task;
    lock.unlock();
    const auto again = task();
    lock.lock();
    --running_;
    // The entry stays while it runs: Remove waits for the round to end.
    Entry& after = tasks_[due_id];
    after.running = false;
    after.due = after.removed                       ? std::nullopt
                : std::exchange(after.woken, false) ? std::optional(Clock::now())
                                                    : again;
    done_cv_.notify_all();
    if (after.due) cv_.notify_one();
  }
}

}  // namespace veltrane::icappool
