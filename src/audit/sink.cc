#include "audit/sink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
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
// Non-blocking: a FIFO with no reader fails at once instead of holding the writer.
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK;
constexpr mode_t kFileMode = 0640;

int Millis(std::chrono::milliseconds d) { return static_cast<int>(d.count()); }

}  // namespace

Status CheckPath(const std::string& path) {
  if (path == kStdout) return {};
  const auto fail = [&](int err) {
    return Fail(fmt::format("{} {}: {}", kErrAuditPath, path, std::strerror(err)));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(errno);
    // Made to see that it can be, and removed: the check leaves nothing behind.
    const int fd = ::open(path.c_str(), kOpenFlags | O_EXCL, kFileMode);
    if (fd < 0) return fail(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return {};
  }
  const int fd = ::open(path.c_str(), kOpenFlags & ~O_CREAT);
  if (fd < 0) {
    // A FIFO whose reader has not come yet: the records wait for it (dropped meanwhile).
    if (errno == ENXIO && S_ISFIFO(st.st_mode)) return {};
    return fail(errno);
  }
  ::close(fd);
  return {};
}

Sink::Sink(std::string path, size_t max_queue_bytes, SinkHooks hooks, log::Logger logger)
    : path_(std::move(path)),
      hooks_(std::move(hooks)),
      logger_(std::move(logger)),
      max_queue_bytes_(max_queue_bytes) {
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
  GiveUpTorn();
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

void Sink::SetMaxQueue(size_t max_queue_bytes) {
  std::lock_guard lock(mu_);
  max_queue_bytes_ = max_queue_bytes;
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
  const auto woken = [&] { return stop_ || reopen_ || !queue_.empty(); };
  while (true) {
    if (torn_) {
      // A record is waiting to be finished: try again for room now and then, records or not.
      wake_.wait_for(lock, kPipeWait, woken);
    } else {
      wake_.wait(lock, woken);
    }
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
    if (n > 0 || torn_) Write(batch);
    batch.clear();
    lock.lock();
    settled_ += n;
    drained_.notify_all();
  }
}

bool Sink::Open() {
  if (fd_ >= 0) return true;
  if (path_ == kStdout) {
    // Never cut: standard output may be a file others write to as well.
    fd_ = STDOUT_FILENO;
    regular_ = false;
    return true;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now < retry_at_) return false;
  const int fd = ::open(path_.c_str(), kOpenFlags, kFileMode);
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
  struct stat st {};
  ::fstat(fd, &st);
  // A record left half-written in a pipe is finished only in that same pipe.
  if (torn_ && (st.st_dev != dev_ || st.st_ino != ino_)) GiveUpTorn();
  fd_ = fd;
  regular_ = S_ISREG(st.st_mode);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return true;
}

void Sink::Close() {
  if (fd_ < 0) return;
  // A file renamed by a rotation keeps no torn tail; a pipe's torn record may still be finished
  // once the same pipe is open again.
  if (torn_ && regular_) GiveUpTorn();
  if (fd_ != STDOUT_FILENO) ::close(fd_);
  fd_ = -1;
}

void Sink::GiveUpTorn() {
  if (!torn_) return;
  if (regular_ && fd_ >= 0) {
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end >= static_cast<off_t>(torn_done_)) {
      [[maybe_unused]] int rc = ::ftruncate(fd_, end - static_cast<off_t>(torn_done_));
    }
  }
  torn_.reset();
  torn_done_ = 0;
  Dropped(1);
}

void Sink::Dropped(size_t n) {
  if (hooks_.dropped) {
    for (size_t i = 0; i < n; ++i) hooks_.dropped();
  }
}

int Sink::WriteOut(int fd, std::deque<Record>& batch, size_t* next, size_t* done) {
  // Records not begun wait for a full pipe kPipeWait at most in all; a record begun waits for
  // room up to kTornWait at a time, as long as the reader takes something.
  const auto give_up = std::chrono::steady_clock::now() + kPipeWait;
  bool stalled = false;  // the pipe was found full during this write
  std::vector<iovec> iov;
  while (*next < batch.size()) {
    const bool begun = *done > 0;
    if (stalled && !begun && std::chrono::steady_clock::now() >= give_up) return EAGAIN;
    iov.clear();
    // Once the pipe has stalled, a record begun is finished alone: the next one is not begun
    // unless the reader keeps up.
    const size_t last = stalled && begun ? *next + 1 : batch.size();
    for (size_t i = *next; i < last && iov.size() < IOV_MAX; ++i) {
      const size_t skip = i == *next ? *done : 0;
      iov.push_back({batch[i].line.data() + skip, batch[i].line.size() - skip});
    }
    const ssize_t w = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      stalled = true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      const auto wait = begun ? std::chrono::milliseconds(kTornWait) : left;
      if (wait.count() > 0 && ::poll(&p, 1, Millis(wait)) > 0) continue;
      return EAGAIN;
    }
    if (w <= 0) return w < 0 ? errno : EIO;
    size_t left = static_cast<size_t>(w);
    while (*next < batch.size() && left >= batch[*next].line.size() - *done) {
      left -= batch[*next].line.size() - *done;
      if (hooks_.written) hooks_.written(batch[*next].outcome);
      ++*next;
      *done = 0;
    }
    *done += left;
  }
  return 0;
}

void Sink::Write(std::deque<Record>& batch) {
  if (!Open()) {
    Dropped(batch.size());
    return;
  }
  size_t next = 0;  // the first record not yet wholly written
  size_t done = 0;  // bytes of batch[next] already written
  if (torn_) {
    batch.push_front(std::move(*torn_));
    done = torn_done_;
    torn_.reset();
    torn_done_ = 0;
  }
  int err = 0;
  if (path_ == kStdout) {
    // Under the log's lock: no log line lands inside a record, nor a record inside a log line.
    [[maybe_unused]] auto st = logger_.WithStandardOutput([&](int fd) -> Status {
      err = WriteOut(fd, batch, &next, &done);
      return {};
    });
  } else {
    err = WriteOut(fd_, batch, &next, &done);
  }
  if (err == 0) return;
  if (done > 0) {
    // Begun, not finished: finished before anything else is written, or given up (and counted).
    torn_ = std::move(batch[next]);
    torn_done_ = done;
    ++next;
  }
  if (next < batch.size()) {
    logger_.Error(kMsgWriteFailed,
                  {log::String("path", path_), log::String("error", std::strerror(err)),
                   log::Int("records", static_cast<int64_t>(batch.size() - next))});
    Dropped(batch.size() - next);
  }
  if (err != EAGAIN) {
    // A reader that went away, a full disk: the torn record is cut off or given up, and the
    // file is opened again for the next batch.
    GiveUpTorn();
    Close();
  }
}

}  // namespace veltrane::audit
