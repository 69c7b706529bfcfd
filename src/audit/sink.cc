#include "audit/sink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

namespace veltrane::audit {
namespace {

constexpr auto kFlushOnStop = std::chrono::seconds(2);

}  // namespace

Sink::Sink(std::string path, size_t max_queue_bytes, SinkHooks hooks, log::Logger logger)
    : path_(std::move(path)),
      max_queue_bytes_(max_queue_bytes),
      hooks_(std::move(hooks)),
      logger_(std::move(logger)) {
  writer_ = std::thread([this] { Run(); });
}

Sink::~Sink() {
  Flush(std::chrono::steady_clock::now() + kFlushOnStop);
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  writer_.join();
  // What the flush left behind is dropped, and counted.
  Dropped(queue_.size());
  Close();
}

void Sink::Append(std::string line, std::string_view outcome) {
  {
    std::lock_guard lock(mu_);
    ++appended_;
    if (stop_ || queued_bytes_ + line.size() > max_queue_bytes_) {
      ++settled_;
    } else {
      const size_t before = queued_bytes_;
      queued_bytes_ += line.size();
      queue_.push_back({std::move(line), outcome});
      // The writer is woken by the first record of a batch (it then gathers for kGatherTime) and
      // when the queue passes a quarter of its room.
      const size_t soon = max_queue_bytes_ / 4;
      if (queue_.size() == 1 || (before < soon && queued_bytes_ >= soon)) wake_.notify_one();
      return;
    }
  }
  if (hooks_.dropped) hooks_.dropped();
}

void Sink::Reopen() {
  {
    std::lock_guard lock(mu_);
    reopen_ = true;
  }
  wake_.notify_one();
}

void Sink::Flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  const uint64_t target = appended_;
  ++flushing_;
  wake_.notify_one();
  drained_.wait_until(lock, deadline, [&] { return settled_ >= target; });
  --flushing_;
}

void Sink::Run() {
  std::deque<Record> batch;
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [&] { return stop_ || reopen_ || !queue_.empty(); });
    wake_.wait_for(lock, kGatherTime, [&] {
      return stop_ || reopen_ || flushing_ > 0 || queued_bytes_ >= max_queue_bytes_ / 4;
    });
    if (stop_) return;
    const bool reopen = std::exchange(reopen_, false);
    batch.swap(queue_);
    queued_bytes_ = 0;
    lock.unlock();
    if (reopen && path_ != kStdout) {
      Close();
      open_failed_ = false;
      retry_at_ = {};
      if (Open()) logger_.Info(kMsgReopened, {log::String("path", path_)});
    }
    const size_t n = batch.size();
    if (n > 0) Write(batch);
    batch.clear();
    lock.lock();
    settled_ += n;
    drained_.notify_all();
  }
}

bool Sink::Open() {
  if (fd_ >= 0) return true;
  if (path_ == kStdout) {
    fd_ = STDOUT_FILENO;
    return true;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now < retry_at_) return false;
  // Non-blocking: a FIFO with no reader fails at once instead of holding the writer.
  const int fd =
      ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0640);
  if (fd < 0) {
    const int err = errno;
    retry_at_ = now + kReopenPause;
    if (!std::exchange(open_failed_, true)) {
      logger_.Error(kMsgOpenFailed,
                    {log::String("path", path_), log::String("error", std::strerror(err))});
    }
    return false;
  }
  open_failed_ = false;
  fd_ = fd;
  return true;
}

void Sink::Close() {
  if (fd_ >= 0 && fd_ != STDOUT_FILENO) ::close(fd_);
  fd_ = -1;
}

void Sink::Dropped(size_t n) {
  if (hooks_.dropped) {
    for (size_t i = 0; i < n; ++i) hooks_.dropped();
  }
}

void Sink::Write(std::deque<Record>& batch) {
  if (!Open()) {
    Dropped(batch.size());
    return;
  }
  size_t next = 0;  // the first record not yet wholly written
  size_t done = 0;  // bytes of batch[next] already written
  std::vector<iovec> iov;
  while (next < batch.size()) {
    iov.clear();
    for (size_t i = next; i < batch.size() && iov.size() < IOV_MAX; ++i) {
      const size_t skip = i == next ? done : 0;
      iov.push_back({batch[i].line.data() + skip, batch[i].line.size() - skip});
    }
    const ssize_t w = ::writev(fd_, iov.data(), static_cast<int>(iov.size()));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      // A pipe whose reader is slow: a short wait, then the rest is dropped.
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(kPipeWait.count())) > 0) continue;
    }
    if (w <= 0) {
      const int err = w < 0 ? errno : EIO;
      logger_.Error(kMsgWriteFailed,
                    {log::String("path", path_), log::String("error", std::strerror(err)),
                     log::Int("records", static_cast<int64_t>(batch.size() - next))});
      Dropped(batch.size() - next);
      // A reader that went away, a full disk: the file is opened again for the next batch.
      if (path_ != kStdout) Close();
      return;
    }
    size_t left = static_cast<size_t>(w);
    while (next < batch.size() && left >= batch[next].line.size() - done) {
      left -= batch[next].line.size() - done;
      if (hooks_.written) hooks_.written(batch[next].outcome);
      ++next;
      done = 0;
    }
    done += left;
  }
}

}  // namespace veltrane::audit
