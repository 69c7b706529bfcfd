#include "audit/sinks.h"

#include <algorithm>

namespace veltrane::audit {
namespace {

// How long a new sink waits for the one being let go on the same path.
constexpr auto kSamePathWait = std::chrono::seconds(5);

}  // namespace

Sinks::Sinks(SinkHooks hooks, log::Logger logger)
    : hooks_(std::move(hooks)), logger_(std::move(logger)) {}

std::shared_ptr<Sink> Sinks::For(const std::string& path, size_t max_queue_bytes) {
  std::unique_lock lock(live_->mu);
  const auto same_path = [&](const auto& entry) { return entry.path == path; };
  for (const auto& entry : live_->sinks) {
    if (entry.path != path) continue;
    if (auto sink = entry.alive.lock()) {
      sink->SetMaxQueue(max_queue_bytes);
      return sink;
    }
  }
  // One being destroyed still writes its last records: two writers of one file could tear them.
  live_->gone.wait_for(lock, kSamePathWait, [&] {
    return std::none_of(live_->sinks.begin(), live_->sinks.end(), same_path);
  });
  auto* raw = new Sink(path, max_queue_bytes, hooks_, logger_);
  std::shared_ptr<Sink> sink(raw, [live = live_](Sink* s) {
    delete s;  // flushes first
    std::lock_guard lock(live->mu);
    std::erase_if(live->sinks, [s](const auto& entry) { return entry.sink == s; });
    live->gone.notify_all();
  });
  live_->sinks.push_back({raw, path, sink});
  return sink;
}

std::vector<std::shared_ptr<Sink>> Sinks::Alive() const {
  std::vector<std::shared_ptr<Sink>> out;
  std::lock_guard lock(live_->mu);
  for (const auto& entry : live_->sinks) {
    if (auto sink = entry.alive.lock()) out.push_back(std::move(sink));
  }
  return out;
}

void Sinks::Reopen() const {
  for (const auto& sink : Alive()) sink->Reopen();
}

void Sinks::Flush(Clock::time_point deadline) const {
  for (const auto& sink : Alive()) sink->Flush(deadline);
  std::unique_lock lock(live_->mu);
  live_->gone.wait_until(lock, deadline, [&] {
    return std::all_of(live_->sinks.begin(), live_->sinks.end(),
                       [](const auto& entry) { return !entry.alive.expired(); });
  });
}

}  // namespace veltrane::audit
