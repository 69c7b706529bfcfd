/*
 * Each worker takes queued tasks in order of arrival; the destructor raises a flag under the same
 * mutex, and a worker leaves only when the queue is empty.
 */
#include "dlp/fetch_pool.h"

namespace veltrane::dlp {

FetchPool::FetchPool(size_t threads, size_t queue) : max_queued_(queue) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

FetchPool::~FetchPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

bool FetchPool::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    // Only waiting tasks count: 4 threads and a limit of 256 admit up to 260 at once.
    if (queue_.size() >= max_queued_) return false;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void FetchPool::Work() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs unlocked, so other workers can take tasks meanwhile.
    task();
  }
}

}  // namespace veltrane::dlp
