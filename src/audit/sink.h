// Where decision records go: a file of JSON lines (or standard output), written by a thread of
// its own. A call only queues its record: a full queue, a file that cannot be opened or a write
// that fails drops the record and counts it, and never holds the call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "log/logger.h"

namespace veltrane::audit {

inline constexpr std::string_view kStdout = "-";
inline constexpr std::string_view kMsgOpenFailed = "audit log cannot be opened: records dropped";
inline constexpr std::string_view kMsgWriteFailed = "audit log write failed: records dropped";
inline constexpr std::string_view kMsgReopened = "audit log reopened";
// How long a path that could not be opened is left before it is tried again.
inline constexpr auto kReopenPause = std::chrono::seconds(1);
// How long one write may wait for a pipe with no room before its records are dropped.
inline constexpr auto kPipeWait = std::chrono::milliseconds(200);
// Records are gathered this long before they are written (sooner once a quarter of the queue is
// taken): one wake-up and one write for many calls, not one for each.
inline constexpr auto kGatherTime = std::chrono::milliseconds(20);

struct SinkHooks {
  std::function<void(std::string_view outcome)> written;
  std::function<void()> dropped;
};

class Sink {
 public:
  // `path`: a file, appended to and created 0640, or kStdout. `max_queue_bytes`: records waiting
  // for the writer; past it new records are dropped.
  Sink(std::string path, size_t max_queue_bytes, SinkHooks hooks, log::Logger logger);
  // Writes what is queued, for at most the flush bound, then stops.
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Never waits for the disk. `outcome` must outlive the record (a constant).
  void Append(std::string line, std::string_view outcome);
  // The file is closed and opened again by path before the next write (after a rotation).
  void Reopen();
  // Waits until every record queued so far is written or dropped, or until `deadline`.
  void Flush(std::chrono::steady_clock::time_point deadline);

 private:
  struct Record {
    std::string line;
    std::string_view outcome;
  };
  void Run();
  // Opens the path if it is not open; false when it cannot be (the records are dropped).
  bool Open();
  void Close();
  // Writes the batch; counts each record written or dropped.
  void Write(std::deque<Record>& batch);
  void Dropped(size_t n);

  const std::string path_;
  const size_t max_queue_bytes_;
  const SinkHooks hooks_;
  const log::Logger logger_;
  std::mutex mu_;
  std::condition_variable wake_;     // a record queued, a reopen, a stop
  std::condition_variable drained_;  // the writer finished a batch
  std::deque<Record> queue_;
  size_t queued_bytes_ = 0;
  uint64_t appended_ = 0;  // records queued or dropped at the queue, since the start
  uint64_t settled_ = 0;   // of those, written or dropped
  bool reopen_ = false;
  bool stop_ = false;
  int flushing_ = 0;  // Flush calls waiting: no gathering meanwhile
  // The writer's own.
  int fd_ = -1;
  bool open_failed_ = false;  // reported once until the path opens again
  std::chrono::steady_clock::time_point retry_at_{};
  std::thread writer_;  // last: started once the rest is ready
};

}  // namespace veltrane::audit
