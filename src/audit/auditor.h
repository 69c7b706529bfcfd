// The decision side of every front end: which organizations run in monitor mode (inspected,
// never blocked), and the record of each decision. Built only when the audit log or the monitor
// mode is on; front ends without one answer and record exactly as before.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "audit/decision.h"
#include "audit/sink.h"

namespace veltrane::audit {

struct MonitorPolicy {
  bool all = false;
  std::set<std::string, std::less<>> organizations;

  // Requests without an organization (the older calls, Kafka records) are covered by `all` only.
  bool Covers(std::string_view organization) const {
    return all || (!organization.empty() && organizations.contains(organization));
  }
  bool On() const { return all || !organizations.empty(); }
};

// What enforce mode would answer becomes, in monitor mode, what the caller gets: a block, an
// error and a refusal pass; an invalid request stays invalid and a cancelled call cancelled.
inline std::string_view Answered(bool monitor, std::string_view enforced) {
  if (monitor && (enforced == kBlock || enforced == kError || enforced == kRefused)) return kPass;
  return enforced;
}

struct AuditorHooks {
  // Every decision, recorded or not: its policy and what enforce mode would have answered.
  std::function<void(std::string_view front_end, bool monitor, std::string_view enforced)> decided;
};

class Auditor {
 public:
  // `sink` null: no record is written (monitor mode only). `digest`: records carry the content's
  // SHA-256. The sink may be shared with the auditor this one replaces (the same path).
  Auditor(MonitorPolicy monitor, bool digest, std::shared_ptr<Sink> sink, AuditorHooks hooks = {})
      : monitor_(std::move(monitor)),
        digest_(digest && sink != nullptr),
        sink_(std::move(sink)),
        hooks_(std::move(hooks)) {}

  bool Monitored(std::string_view organization) const { return monitor_.Covers(organization); }
  const MonitorPolicy& Monitor() const { return monitor_; }
  // Whether decisions are written: only then are digests and the DLP side traced.
  bool Recording() const { return sink_ != nullptr; }
  bool Digest() const { return digest_; }

  // The decision is final: `outcome` is what the caller was answered, `enforced_outcome` what
  // enforce mode would have (set both; they differ in monitor mode only).
  void Record(const Decision& d) const {
    if (hooks_.decided) {
      hooks_.decided(d.front_end, d.monitor, d.monitor ? d.enforced_outcome : d.outcome);
    }
    if (sink_) {
      sink_->Append(Encode(d, std::chrono::system_clock::now(), Clock::now()), d.outcome);
    }
  }

 private:
  const MonitorPolicy monitor_;
  const bool digest_;
  const std::shared_ptr<Sink> sink_;
  const AuditorHooks hooks_;
};

// The auditor in force (null: neither records nor monitor mode), replaced by a configuration
// reload. A call takes the current one when it starts and keeps it to its end.
class AuditorSlot {
 public:
  explicit AuditorSlot(std::shared_ptr<const Auditor> first = nullptr)
      : current_(std::move(first)) {}
  std::shared_ptr<const Auditor> Get() const { return current_.load(std::memory_order_acquire); }
  std::shared_ptr<const Auditor> Swap(std::shared_ptr<const Auditor> next) {
    return current_.exchange(std::move(next), std::memory_order_acq_rel);
  }

 private:
  std::atomic<std::shared_ptr<const Auditor>> current_;
};

}  // namespace veltrane::audit
