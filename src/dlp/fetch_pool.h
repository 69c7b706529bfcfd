// A few threads that run the cloud mode's settings fetches, with a bounded queue: a storm of
// unknown organizations costs a fixed number of threads, and past the queue a fetch is refused at
// once instead of waiting behind the others.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace veltrane::dlp {

inline constexpr size_t kFetchThreads = 4;
inline constexpr size_t kFetchQueue = 256;

class FetchPool {
 public:
  FetchPool(size_t threads, size_t queue);
  // Runs what is queued, then joins the threads.
  ~FetchPool();
  FetchPool(const FetchPool&) = delete;
  FetchPool& operator=(const FetchPool&) = delete;

  // Queues the task; false (and the task is dropped) when the queue is full.
  bool Submit(std::function<void()> task);

 private:
  void Work();

  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace veltrane::dlp
