// Where decision records go: a file of JSON lines (or standard output), written by a thread of
// its own. A call only queues its record: a full queue, a file that cannot be opened or a write
// that fails drops the record and counts it, and never holds the call. A record is counted as
// written only once its whole line is out, and no line is ever left torn for the next one to be
// appended to.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "domain/error.h"
#include "log/logger.h"

namespace veltrane::audit {

inline constexpr std::string_view kStdout = "-";
inline constexpr std::string_view kMsgOpenFailed = "audit log cannot be opened: records dropped";
inline constexpr std::string_view kMsgWriteFailed = "audit log write failed: records dropped";
inline constexpr std::string_view kMsgReopened = "audit log reopened";
inline constexpr std::string_view kErrAuditPath = "audit path cannot be opened";
// How long a path that could not be opened is left before it is tried again.
inline constexpr auto kReopenPause = std::chrono::seconds(1);
// How long one write may wait for a pipe with no room before the records not begun are dropped.
inline constexpr auto kPipeWait = std::chrono::milliseconds(200);
// How long a record already begun may wait for room to be finished: its line is completed
// rather than cut, so a reader that lags gets whole lines only.
inline constexpr auto kTornWait = std::chrono::seconds(5);
// Records are gathered this long before they are written (sooner once a quarter of the queue is
// taken): one wake-up and one write for many calls, not one for each.
inline constexpr auto kGatherTime = std::chrono::milliseconds(20);

struct SinkHooks {
  std::function<void(std::string_view outcome)> written;
  std::function<void()> dropped;
};

// Whether the records could go to `path`: an existing file or FIFO opened for appending (a FIFO
// without a reader yet passes), a new file created and removed again. Writes nothing.
Status CheckPath(const std::string& path);

class Sink {
 public:
  // `path`: a file, appended to and created 0640, or kStdout (written under the log's own lock
  // on standard output, so records and log lines never interleave). `max_queue_bytes`: records
  // waiting for the writer; past it new records are dropped.
  Sink(std::string path, size_t max_queue_bytes, SinkHooks hooks, log::Logger logger);
  // Writes what is queued, for at most the flush bound, then stops; what is left is dropped.
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Never waits for the disk. `outcome` must outlive the record (a constant).
  void Append(std::string line, std::string_view outcome);
  void SetMaxQueue(size_t max_queue_bytes);
  // The file is closed and opened again by path before the next write (after a rotation).
  void Reopen();
  // Waits until every record queued so far is written or dropped, or until `deadline`.
  void Flush(std::chrono::steady_clock::time_point deadline);
  const std::string& path() const { return path_; }

 private:
  struct Record {
    std::string line;
    std::string_view outcome;
  };
  void Run();
  // Opens the path if it is not open; false when it cannot be (the records are dropped).
  bool Open();
  // Closes the file; a record it holds half-written is cut off a regular file, or dropped.
  void Close();
  // Writes the batch (after the rest of a torn record); counts each record written or dropped.
  void Write(std::deque<Record>& batch);
  // From batch[*next], *done bytes of it already out: writes until all is out (0) or a write
  // fails (its errno).
  int WriteOut(int fd, std::deque<Record>& batch, size_t* next, size_t* done);
  // A record half-written to a regular file is cut off it again; elsewhere it is given up.
  // Either way it is counted as dropped.
  void GiveUpTorn();
  void Dropped(size_t n);

  const std::string path_;
  const SinkHooks hooks_;
  const log::Logger logger_;
  std::mutex mu_;
  std::condition_variable wake_;     // a record queued, a reopen, a stop
  std::condition_variable drained_;  // the writer finished a batch
  size_t max_queue_bytes_;
  std::deque<Record> queue_;
  size_t queued_bytes_ = 0;
  uint64_t appended_ = 0;  // records queued or dropped at the queue, since the start
  uint64_t settled_ = 0;   // of those, written, dropped or left torn
  bool reopen_ = false;
  bool stop_ = false;
  int flushing_ = 0;  // Flush calls waiting: no gathering meanwhile
  // The writer's own.
  int fd_ = -1;
  bool regular_ = false;  // fd_ is a regular file: a torn record can be cut off it
  dev_t dev_ = 0;         // what fd_ is: a torn record is finished only in the same file
  ino_t ino_ = 0;
  std::optional<Record> torn_;  // begun but not finished: written before anything else
  size_t torn_done_ = 0;        // its bytes already out
  bool open_failed_ = false;    // reported once until the path opens again
  std::chrono::steady_clock::time_point retry_at_{};
  std::thread writer_;  // last: started once the rest is ready
};

}  // namespace veltrane::audit
