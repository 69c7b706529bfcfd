/*
 * Hands each result to the client and follows it until the callback settles it, swaps in the error
 * result or queues another try. A heap ordered by due time feeds one retry thread, which puts
 * results through the same Attempt as Send. `mu_` guards the queue, the end flags and the pending
 * count, and is released around calls to the client and to `finished`.
 */
#include "kafka/results.h"

#include <algorithm>
#include <utility>

namespace veltrane::kafka {

ResultWriter::ResultWriter(std::unique_ptr<MessageWriter> writer) : writer_(std::move(writer)) {
  retrier_ = std::thread([this] { RetryLoop(); });
}

ResultWriter::~ResultWriter() { Close(std::chrono::milliseconds(0)); }

void ResultWriter::Send(std::string value, std::function<std::string()> fallback, std::string id,
                        const log::Logger& failures, std::function<void(Answer)> finished) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;  // given up: never delivered
    ++pending_;
  }
  Attempt(std::make_shared<Outgoing>(Outgoing{std::move(value), std::move(fallback), std::move(id),
                                              failures, std::move(finished)}));
}

void ResultWriter::Attempt(std::shared_ptr<Outgoing> out) {
  // The value stays in `out` until its report has run: the client does not copy it.
  writer_->Send(out->value, [this, out](Status st) {
    if (st) return Settled(*out, out->answer);
    out->failures.Errorf("sending response to kafka error: {}, message id: {}", st.error().Text(),
                         out->id);
    if (st.error().Is(ErrorKind::kUndeliverable)) {
      if (!out->fallback) return Settled(*out, Answer::kNone);
      // Emptying `fallback` marks the swap: if the error result is refused too, the branch above
      // ends the record with kNone instead of looping.
      out->value = std::exchange(out->fallback, nullptr)();
      out->answer = Answer::kErrorResult;
      return Attempt(out);
    }
    std::lock_guard lock(mu_);
    if (closing_) {
      --pending_;
      settled_.notify_all();
      return;
    }
    // `pause` starts at 0, so the pauses run 100, 200, 400, 800, 1600, 3200 and then 5000 ms.
    out->pause = std::clamp(out->pause * 2, kFirstRetryPause, kLongestRetryPause);
    retries_.push({std::chrono::steady_clock::now() + out->pause, out});
    retry_.notify_one();
  });
}

// Runs `finished` before counting the result off, so a Close that sees `pending_` reach 0 has the
// callbacks behind it.
void ResultWriter::Settled(Outgoing& out, Answer answer) {
  if (out.finished) out.finished(answer);
  std::lock_guard lock(mu_);
  --pending_;
  if (closed_) settled_.notify_all();  // only Close waits for it
}

void ResultWriter::RetryLoop() {
  std::unique_lock lock(mu_);
  while (!closing_) {
    if (retries_.empty()) {
      retry_.wait(lock);
      continue;
    }
    const auto due = retries_.top().due;
    if (std::chrono::steady_clock::now() < due) {
      retry_.wait_until(lock, due);
      continue;
    }
    auto out = retries_.top().out;
    retries_.pop();
    // The callback in Attempt takes `mu_`, which is not recursive.
    lock.unlock();
    Attempt(std::move(out));
    lock.lock();
  }
}

size_t ResultWriter::Close(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (closed_) return 0;
  closed_ = true;
  // Retries go on while the results on their way are waited for.
  settled_.wait_until(lock, std::chrono::steady_clock::now() + wait, [&] { return pending_ == 0; });
  closing_ = true;
  // Counted before the queued retries come off: with 5 pending and 2 of them queued it returns 5,
  // and the other 3 are counted off by their own callbacks.
  const size_t given_up = pending_;
  pending_ -= retries_.size();
  retries_ = {};
  retry_.notify_all();
  // The retry thread needs `mu_` to see `closing_` and leave its loop; a join with it held would
  // not end.
  lock.unlock();
  if (retrier_.joinable()) retrier_.join();
  // Whatever is still with the client fails now; its failures are counted, not retried.
  writer_->Close(std::chrono::milliseconds(0));
  return given_up;
}

size_t ResultWriter::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

}  // namespace veltrane::kafka
