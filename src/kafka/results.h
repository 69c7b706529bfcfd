// Result records on their way to the result topic. A result that cannot be delivered is sent
// again, with growing pauses, until it is delivered or the flow stops: its request's offset is
// committed only after delivery, so a failed write is never taken for an answer. A result the
// broker refuses for good is not sent again: a short error result takes its place, so that one
// record cannot stop its partition.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "kafka/clients.h"
#include "log/logger.h"

namespace veltrane::kafka {

inline constexpr std::chrono::milliseconds kFirstRetryPause{100};
inline constexpr std::chrono::milliseconds kLongestRetryPause{5000};

// How a record's answer ended.
enum class Answer {
  kResult,       // its result was delivered
  kErrorResult,  // its result was refused for good; the error result in its place was delivered
  kNone,         // both were refused for good: the record ends unanswered rather than stick
};

class ResultWriter {
 public:
  explicit ResultWriter(std::unique_ptr<MessageWriter> writer);
  ~ResultWriter();
  ResultWriter(const ResultWriter&) = delete;
  ResultWriter& operator=(const ResultWriter&) = delete;

  // Sends one result; `fallback` makes the error result sent instead when the broker refuses the
  // result for good (made only then). Each failed attempt is logged on `failures` as "sending
  // response to kafka error: <error>, message id: <id>". `finished` runs once the answer has ended
  // as Answer says, never for one given up at Close.
  void Send(std::string value, std::function<std::string()> fallback, std::string id,
            const log::Logger& failures, std::function<void(Answer)> finished);
  // Waits up to `wait` for the results on their way (their retries included), then gives up
  // the rest and returns how many. Nothing is sent after it.
  size_t Close(std::chrono::milliseconds wait);
  // Results not yet delivered nor given up.
  size_t Pending() const;

 private:
  struct Outgoing {
    std::string value;
    std::function<std::string()> fallback;  // dropped once its result has taken the value's place
    std::string id;
    log::Logger failures;
    std::function<void(Answer)> finished;
    Answer answer = Answer::kResult;
    std::chrono::milliseconds pause{0};  // before the next attempt
  };
  struct Retry {
    std::chrono::steady_clock::time_point due;
    std::shared_ptr<Outgoing> out;
    bool operator>(const Retry& o) const { return due > o.due; }
  };
  void Attempt(std::shared_ptr<Outgoing> out);
  void Settled(Outgoing& out, Answer answer);
  void RetryLoop();

  std::unique_ptr<MessageWriter> writer_;
  mutable std::mutex mu_;
  // Two wake-ups kept apart, so that a delivered result wakes no thread on its own: `retry_` for
  // the retry thread (a retry queued, or the end), `settled_` for a Close waiting for results.
  std::condition_variable retry_;
  std::condition_variable settled_;
  std::priority_queue<Retry, std::vector<Retry>, std::greater<>> retries_;
  size_t pending_ = 0;
  bool closing_ = false;  // no new retries
  bool closed_ = false;
  std::thread retrier_;
};

}  // namespace veltrane::kafka
