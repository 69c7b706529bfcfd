#include "icap/pool/health.h"

#include <algorithm>

namespace veltrane::icappool {

bool FailureCount::Failed(Clock::time_point now) {
  ++in_row_;
  recent_.push_back(now);
  while (!recent_.empty() && now - recent_.front() > window_) recent_.pop_front();
  // The window's list need not grow past the limit.
  while (static_cast<int64_t>(recent_.size()) > std::max<int64_t>(limit_, 1)) recent_.pop_front();
  return in_row_ >= limit_ || static_cast<int64_t>(recent_.size()) >= limit_;
}

void RetryBudget::Refill(Clock::time_point now) {
  if (last_ != Clock::time_point{}) {
    const double seconds = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(kMax, tokens_ + std::max(0.0, seconds) * kPerSecond);
  }
  last_ = now;
}

void RetryBudget::Deposit(Clock::time_point now) {
  std::lock_guard lock(mu_);
  Refill(now);
  tokens_ = std::min(kMax, tokens_ + kRatio);
}

bool RetryBudget::Take(Clock::time_point now) {
  std::lock_guard lock(mu_);
  Refill(now);
  // Tenths added up in floating point fall a hair short of whole ones.
  if (tokens_ < 1 - 1e-9) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace veltrane::icappool
