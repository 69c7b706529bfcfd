// The service's calls as shared among DLP endpoints: each endpoint's calls (exchanges under way
// and calls waiting for a connection) count against one total, the service's own limit on calls
// in flight. While the endpoints together hold less than half of it, any endpoint may take more;
// past that, an endpoint takes more only within its share (the total over the endpoints there
// are), so that endpoints that stopped answering cannot hold every call of the service while
// another organization's server answers. Where organizations come and go, a share is kept for
// one more endpoint than there are: a newcomer finds room before its own endpoint exists.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace veltrane::icappool {

class Shares {
 public:
  explicit Shares(int64_t total, bool room_for_newcomer = false)
      : total_(total > 0 ? total : 1), newcomer_(room_for_newcomer ? 1 : 0) {}
  Shares(const Shares&) = delete;
  Shares& operator=(const Shares&) = delete;

  // An endpoint comes or goes.
  void Join() { endpoints_.fetch_add(1, std::memory_order_relaxed); }
  void Leave() { endpoints_.fetch_sub(1, std::memory_order_relaxed); }

  // Takes one call for an endpoint that holds `held` already; false when it may not.
  bool Take(int64_t held) {
    const int64_t all = held_.load(std::memory_order_relaxed);
    if (all >= total_ / 2) {
      const int64_t endpoints =
          std::max<int64_t>(1, endpoints_.load(std::memory_order_relaxed) + newcomer_);
      if (held >= std::max<int64_t>(1, total_ / endpoints)) return false;
    }
    held_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void Give() { held_.fetch_sub(1, std::memory_order_relaxed); }

  int64_t Total() const { return total_; }
  int64_t Held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const int64_t total_;
  const int64_t newcomer_;
  std::atomic<int64_t> endpoints_{0};
  std::atomic<int64_t> held_{0};
};

}  // namespace veltrane::icappool
