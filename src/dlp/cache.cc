/*
 * Serves clients from a locked map while one background thread sweeps out expired entries. Get and
 * Set stamp an entry with the time of use, and Set compares those stamps to choose a victim when
 * the map is full. The stop flag has its own mutex, so waiting between sweeps does not block
 * lookups.
 */
#include "dlp/cache.h"

#include <algorithm>

namespace veltrane::dlp {

// A limit of 0 is raised to 1. The thread uses the other members at once, so cleaner_ must stay
// declared last.
ClientCache::ClientCache(Clock::duration ttl, size_t max_entries)
    : ttl_(ttl), max_entries_(std::max<size_t>(1, max_entries)), cleaner_([this] { Cleanup(); }) {}

ClientCache::~ClientCache() {
  {
    // Holding the mutex keeps the signal from falling between the cleanup's check of stop_ and its
    // sleep.
    std::lock_guard lock(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  cleaner_.join();
}

std::shared_ptr<const Client> ClientCache::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(key);
  const auto now = Clock::now();
  if (it == entries_.end() || now >= it->second.expires) return nullptr;
  it->second.used.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  return it->second.client;
}

void ClientCache::Set(const std::string& key, std::shared_ptr<const Client> client) {
  std::shared_ptr<const Client> dropped;  // released outside the lock: it may close connections
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  // Replacing a key already held does not grow the map, so it evicts nothing.
  if (entries_.size() >= max_entries_ && !entries_.contains(key)) {
    // Full: expired entries go first, else the one used least recently (a scan: stores happen
    // only on misses).
    std::erase_if(entries_, [now](const auto& kv) { return now >= kv.second.expires; });
    if (entries_.size() >= max_entries_) {
      auto oldest =
          std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return a.second.used.load(std::memory_order_relaxed) <
                   b.second.used.load(std::memory_order_relaxed);
          });
      dropped = std::move(oldest->second.client);
      entries_.erase(oldest);
    }
  }
  auto& e = entries_[key];
  e.client = std::move(client);
  e.expires = now + ttl_;
  e.used.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

size_t ClientCache::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

void ClientCache::Cleanup() {
  std::unique_lock stop_lock(stop_mu_);
  // A timeout yields false and runs a sweep; a set stop_ yields true and ends the loop.
  while (!stop_cv_.wait_for(stop_lock, 2 * ttl_, [this] { return stop_; })) {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    std::erase_if(entries_, [now](const auto& kv) { return now >= kv.second.expires; });
  }
}

}  // namespace veltrane::dlp
