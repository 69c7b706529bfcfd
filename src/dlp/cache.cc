#include "dlp/cache.h"

namespace veltrane::dlp {

ClientCache::ClientCache(Clock::duration ttl) : ttl_(ttl), cleaner_([this] { Cleanup(); }) {}

ClientCache::~ClientCache() {
  {
    std::lock_guard lock(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  cleaner_.join();
}

std::shared_ptr<const Client> ClientCache::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || Clock::now() >= it->second.expires) return nullptr;
  return it->second.client;
}

void ClientCache::Set(const std::string& key, std::shared_ptr<const Client> client) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(key, Entry{std::move(client), Clock::now() + ttl_});
}

size_t ClientCache::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

void ClientCache::Cleanup() {
  std::unique_lock stop_lock(stop_mu_);
  while (!stop_cv_.wait_for(stop_lock, 2 * ttl_, [this] { return stop_; })) {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    std::erase_if(entries_, [now](const auto& kv) { return now >= kv.second.expires; });
  }
}

}  // namespace veltrane::dlp
