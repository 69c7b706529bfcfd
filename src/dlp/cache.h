// The per-organization client cache: every entry expires a fixed time after it was stored
// (lookups don't extend it), an expired entry is never returned, and a cleanup task removes
// expired entries every 2 x TTL. At most `max_entries` are held: storing one more drops the one
// used least recently (its client, with its connections, goes once no call holds it). Safe for
// concurrent use; destruction stops the cleanup at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "dlp/client.h"

namespace veltrane::dlp {

inline constexpr size_t kDefaultCacheMaxEntries = 1024;

class ClientCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ClientCache(Clock::duration ttl, size_t max_entries = kDefaultCacheMaxEntries);
  ~ClientCache();
  ClientCache(const ClientCache&) = delete;
  ClientCache& operator=(const ClientCache&) = delete;

  std::shared_ptr<const Client> Get(const std::string& key) const;
  void Set(const std::string& key, std::shared_ptr<const Client> client);
  size_t Size() const;  // entries held, expired ones included until the cleanup

 private:
  struct Entry {
    std::shared_ptr<const Client> client;
    Clock::time_point expires;
    // When a lookup last returned it (lookups share the lock, so it is atomic).
    mutable std::atomic<Clock::rep> used{0};
  };
  void Cleanup();

  const Clock::duration ttl_;
  const size_t max_entries_;
  mutable std::shared_mutex mu_;  // lookups share it; stores and the cleanup take it alone
  std::map<std::string, Entry, std::less<>> entries_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread cleaner_;
};

}  // namespace veltrane::dlp
