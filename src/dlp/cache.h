// The per-organization client cache: every entry expires a fixed time after it was stored
// (lookups don't extend it), an expired entry is never returned, and a cleanup task removes
// expired entries every 2 x TTL. Safe for concurrent use; destruction stops the cleanup at once.
#pragma once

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

class ClientCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ClientCache(Clock::duration ttl);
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
  };
  void Cleanup();

  const Clock::duration ttl_;
  mutable std::shared_mutex mu_;  // lookups share it; stores and the cleanup take it alone
  std::map<std::string, Entry, std::less<>> entries_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread cleaner_;
};

}  // namespace veltrane::dlp
