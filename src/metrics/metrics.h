// The service's Prometheus metrics, declared once here. Front ends and clients get them through
// decorators (MeteredInspector, MeteredClient) or the few counters they take; label values come
// from fixed sets, never from caller input. Without a metrics address nothing is created.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "dlp/interactor.h"
#include "icap/client/client.h"

namespace prometheus {
class Exposer;
}

namespace veltrane::metrics {

inline constexpr std::string_view kMetricsPath = "/metrics";

// Outcomes of one inspection.
inline constexpr std::string_view kPass = "pass";
inline constexpr std::string_view kBlocked = "blocked";
inline constexpr std::string_view kInvalid = "invalid";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kNoMode = "none";

class Metrics {
  // First: every metric below registers in it.
  std::shared_ptr<prometheus::Registry> registry_ = std::make_shared<prometheus::Registry>();

 public:
  explicit Metrics(std::string_view version);
  ~Metrics();

  // Serves the page on ":" + port (all addresses), path /metrics.
  Status Serve(const std::string& port);
  int Port() const;

  prometheus::Registry& registry() { return *registry_; }

  // A request refused for its input before any inspection (mode "none").
  void Refused(std::string_view front_end, std::string_view method);
  prometheus::Gauge& InFlight(std::string_view front_end);
  prometheus::Histogram& InspectionSeconds(std::string_view front_end);
  // The inspection counter of these labels, made once: a call builds no label map.
  prometheus::Counter& InspectionSeries(std::string_view front_end, std::string_view method,
                                        std::string_view mode, std::string_view outcome);
  void ICAPExchange(double seconds);
  void ICAPFailure(const Error& err);

  prometheus::Counter& kafka_records_read;
  prometheus::Counter& kafka_results_written;
  prometheus::Counter& kafka_results_given_up;
  prometheus::Counter& kafka_offsets_committed;
  prometheus::Counter& kafka_results_refused;
  prometheus::Counter& kafka_rebalances;
  // Records of an assigned partition not yet committed (or, without commits, not yet read).
  void KafkaLag(int32_t partition, int64_t records);
  // The partition is no longer assigned: its gauge leaves the page.
  void KafkaLagGone(int32_t partition);
  // Whether the Kafka client ("reader", "writer") reaches a broker.
  void KafkaConnected(std::string_view client, bool up);
  // The DLP connection layer's hooks and the handshake counter, for each endpoint's client.
  icapclient::ConnectionOptions ConnectionHooks(icappool::Settings settings);

  // One decision of a front end: monitor or enforce mode, and what enforce mode answers.
  void Decided(std::string_view front_end, bool monitor, std::string_view outcome);
  // Decision records written (by the outcome the caller got) and dropped.
  void AuditWritten(std::string_view outcome);
  void AuditDropped() { audit_dropped_.Increment(); }
  // Before the first decision, once: the decision and record series, and the organizations
  // listed in monitor mode and whether every one is. Without it decisions are not counted.
  void EnableDecisions(bool monitor_all, size_t monitor_organizations);
  // Neither records nor monitor mode any more (a reload): the monitor gauges, if shown, read 0.
  void NoDecisions();

  // A configuration reload, applied or rejected; an applied one sets the time of the last.
  void Reloaded(bool applied);

  prometheus::Counter& cache_hits;
  prometheus::Counter& cache_misses;
  prometheus::Counter& platform_failures;

 private:
  prometheus::Family<prometheus::Counter>& inspections_;
  prometheus::Family<prometheus::Histogram>& inspection_seconds_;
  prometheus::Family<prometheus::Gauge>& in_flight_;
  prometheus::Histogram& icap_seconds_;
  prometheus::Family<prometheus::Counter>& icap_failures_;
  prometheus::Family<prometheus::Gauge>& kafka_lag_;
  prometheus::Family<prometheus::Gauge>& kafka_connected_;
  prometheus::Family<prometheus::Gauge>& dlp_connections_;
  prometheus::Gauge& dlp_open_;
  prometheus::Gauge& dlp_idle_;
  prometheus::Counter& dlp_reuses_;
  prometheus::Counter& dlp_stale_;
  prometheus::Counter& dlp_refused_;
  prometheus::Family<prometheus::Counter>& tls_handshakes_;
  prometheus::Counter& tls_full_;
  prometheus::Counter& tls_resumed_;
  prometheus::Family<prometheus::Counter>& dlp_previews_;
  prometheus::Counter& dlp_preview_decided_;
  prometheus::Counter& dlp_preview_continued_;
  prometheus::Counter& dlp_suspensions_;
  prometheus::Family<prometheus::Gauge>& dlp_addresses_;
  prometheus::Gauge& dlp_active_;
  prometheus::Gauge& dlp_suspended_;
  prometheus::Family<prometheus::Counter>& reloads_;
  prometheus::Counter& reloads_applied_;
  prometheus::Counter& reloads_rejected_;
  prometheus::Gauge& last_reload_;
  prometheus::Family<prometheus::Counter>& decisions_;
  prometheus::Family<prometheus::Counter>& audit_records_;
  prometheus::Counter& audit_dropped_;
  prometheus::Family<prometheus::Gauge>& monitor_organizations_;
  prometheus::Family<prometheus::Gauge>& monitor_all_;
  // The series of the two counter families above, made at EnableDecisions: a decision costs no
  // label look-up.
  static constexpr size_t kOutcomes = 6;
  // Atomic: a reload may switch them on while calls read them.
  std::atomic<prometheus::Counter*> decision_series_[2][2][kOutcomes] = {};  // [kafka][monitor]
  std::atomic<prometheus::Counter*> audit_series_[kOutcomes] = {};
  std::atomic<bool> decisions_enabled_{false};
  std::mutex inspection_series_mu_;
  std::map<std::string, prometheus::Counter*, std::less<>> inspection_series_;
  std::unique_ptr<prometheus::Exposer> exposer_;
};

// Counts and times every inspection that passes through it, for one front end.
class MeteredInspector final : public dlp::Inspector {
 public:
  MeteredInspector(const dlp::Inspector& inner, Metrics& metrics, std::string front_end)
      : inner_(inner),
        metrics_(metrics),
        front_end_(std::move(front_end)),
        in_flight_(metrics.InFlight(front_end_)),
        seconds_(metrics.InspectionSeconds(front_end_)) {}

  Expected<domain::Result> SendFileToFullInspection(
      const Context& ctx, std::string_view method, std::string_view url, std::string_view client_ip,
      std::string_view user_name, std::string_view file_name, std::string file) const override;
  Expected<domain::Result> SendFileToFastInspection(
      const Context& ctx, std::string_view method, std::string_view url, std::string_view client_ip,
      std::string_view user_name, std::string_view file_name, std::string file) const override;
  Expected<domain::Result> SendTextToFullInspection(const Context& ctx, std::string_view method,
                                                    std::string_view url,
                                                    std::string_view client_ip,
                                                    std::string_view user_name,
                                                    std::string text) const override;
  Expected<domain::Result> SendTextToFastInspection(const Context& ctx, std::string_view method,
                                                    std::string_view url,
                                                    std::string_view client_ip,
                                                    std::string_view user_name,
                                                    std::string text) const override;
  Expected<domain::Result> SendToInspection(const Context& ctx, const domain::OrganizationID& org,
                                            domain::Request req) const override;

 private:
  template <typename Fn>
  Expected<domain::Result> Observe(std::string_view method, std::string_view mode, Fn&& fn) const;
  const dlp::Inspector& inner_;
  Metrics& metrics_;
  std::string front_end_;
  prometheus::Gauge& in_flight_;
  prometheus::Histogram& seconds_;
};

// Times every exchange of one DLP endpoint's client and counts its failures by kind.
class MeteredClient final : public dlp::Client {
 public:
  MeteredClient(std::shared_ptr<const dlp::Client> inner, Metrics& metrics)
      : inner_(std::move(inner)), metrics_(metrics) {}
  Expected<domain::Result> SendToInspection(const Context& ctx, domain::Request req) const override;

 private:
  std::shared_ptr<const dlp::Client> inner_;
  Metrics& metrics_;
};

}  // namespace veltrane::metrics
