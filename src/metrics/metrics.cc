/*
 * Keeps the service's Prometheus metrics, serves them over HTTP, and wraps inspectors and ICAP
 * clients to measure them. The Metrics constructor registers the families in one registry, which
 * Serve exposes; the other methods find or add series in those families and change them.
 * MeteredInspector passes a call on and records its outcome, duration and in-flight count, while
 * MeteredClient times one exchange and has a failure sorted by kind. Decision and audit counters
 * count nothing until EnableDecisions has created their series.
 */
#include "metrics/metrics.h"

#include <fmt/format.h>
#include <prometheus/exposer.h>

#include <chrono>
#include <cstring>

#include "audit/decision.h"
#include "icap/client/client.h"
#include "icap/client/message.h"

namespace veltrane::metrics {
namespace {

using Clock = std::chrono::steady_clock;

// Seconds, from 1 ms to 30 s: chat texts take milliseconds, large files and timeouts seconds.
const prometheus::Histogram::BucketBoundaries kLatencyBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

// Makes a family with a single unlabelled series. Adding the series at once means it is exported
// as 0 before the first event. The family owns the counter, so the returned reference is good for
// as long as the registry lives.
prometheus::Counter& PlainCounter(prometheus::Registry& r, const std::string& name,
                                  const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(r).Add({});
}

// Maps a result to its outcome label. A result that is neither success nor forbidden counts as an
// error. A failed call is an error too, unless its text begins with the create-request prefix;
// putting other words in front of that prefix would turn kInvalid into kError.
std::string_view Outcome(const Expected<domain::Result>& result) {
  if (result) {
    if (result->IsSuccess()) return kPass;
    if (result->IsForbidden()) return kBlocked;
    return kError;
  }
  return result.error().Text().starts_with(dlp::kErrCreateRequest) ? kInvalid : kError;
}

}  // namespace

// The initializers dereference registry_, so it must be declared before the members that use it,
// because members are initialized in order of declaration. Series whose labels are known up front
// (open and idle, full and resumed, and so on) are added here and so are exported from 0. Families
// with labels known only at run time, such as inspections_ and kafka_lag_, get their series on
// first use.
Metrics::Metrics(std::string_view version)
    : kafka_records_read(PlainCounter(*registry_, "veltrane_kafka_records_read_total",
                                      "Request records read from Kafka")),
      kafka_results_written(PlainCounter(*registry_, "veltrane_kafka_results_written_total",
                                         "Result records delivered to Kafka")),
      kafka_results_given_up(PlainCounter(*registry_, "veltrane_kafka_results_given_up_total",
                                          "Result records given up at a stop (not delivered)")),
      kafka_offsets_committed(PlainCounter(*registry_, "veltrane_kafka_offsets_committed_total",
                                           "Request records finished and handed to the commit")),
      kafka_results_refused(PlainCounter(
          *registry_, "veltrane_kafka_results_refused_total",
          "Result records the broker refused for good (an error result went instead)")),
      kafka_rebalances(PlainCounter(*registry_, "veltrane_kafka_rebalances_total",
                                    "Partition assignments and revocations of the request reader")),
      cache_hits(PlainCounter(*registry_, "veltrane_cloud_cache_hits_total",
                              "Organization lookups answered from the client cache")),
      cache_misses(PlainCounter(*registry_, "veltrane_cloud_cache_misses_total",
                                "Organization lookups that went to the platform")),
      platform_failures(PlainCounter(*registry_, "veltrane_cloud_platform_failures_total",
                                     "Failed platform settings calls")),
      inspections_(prometheus::BuildCounter()
                       .Name("veltrane_inspections_total")
                       .Help("Inspections by front end, method, mode and outcome")
                       .Register(*registry_)),
      inspection_seconds_(prometheus::BuildHistogram()
                              .Name("veltrane_inspection_duration_seconds")
                              .Help("Time of one inspection, by front end")
                              .Register(*registry_)),
      in_flight_(prometheus::BuildGauge()
                     .Name("veltrane_inspections_in_flight")
                     .Help("Inspections running now, by front end")
                     .Register(*registry_)),
      icap_seconds_(prometheus::BuildHistogram()
                        .Name("veltrane_icap_exchange_duration_seconds")
                        .Help("Time of one exchange with a DLP server")
                        .Register(*registry_)
                        .Add({}, kLatencyBuckets)),
      icap_failures_(prometheus::BuildCounter()
                         .Name("veltrane_icap_failures_total")
                         .Help("Failed exchanges with a DLP server, by kind")
                         .Register(*registry_)),
      kafka_lag_(prometheus::BuildGauge()
                     .Name("veltrane_kafka_consumer_lag")
                     .Help("Request records behind the partition's end, by assigned partition")
                     .Register(*registry_)),
      kafka_connected_(prometheus::BuildGauge()
                           .Name("veltrane_kafka_connected")
                           .Help("1 while the Kafka client reaches a broker (TLS and SASL "
                                 "included), by client: reader, writer")
                           .Register(*registry_)),
      dlp_connections_(prometheus::BuildGauge()
                           .Name("veltrane_dlp_connections")
                           .Help("Connections to DLP servers: open (lent and kept) and kept idle")
                           .Register(*registry_)),
      dlp_open_(dlp_connections_.Add({{"state", "open"}})),
      dlp_idle_(dlp_connections_.Add({{"state", "idle"}})),
      dlp_reuses_(PlainCounter(*registry_, "veltrane_dlp_connection_reuses_total",
                               "Exchanges on a kept connection to a DLP server")),
      dlp_stale_(PlainCounter(*registry_, "veltrane_dlp_stale_retries_total",
                              "Kept connections found closed by the server; the exchange was sent "
                              "again on a new one")),
      dlp_refused_(PlainCounter(*registry_, "veltrane_dlp_connection_refusals_total",
                                "Calls refused for want of a free connection to their DLP server")),
      tls_handshakes_(prometheus::BuildCounter()
                          .Name("veltrane_dlp_tls_handshakes_total")
                          .Help("TLS handshakes with DLP servers, full or resumed")
                          .Register(*registry_)),
      tls_full_(tls_handshakes_.Add({{"kind", "full"}})),
      tls_resumed_(tls_handshakes_.Add({{"kind", "resumed"}})),
      dlp_previews_(prometheus::BuildCounter()
                        .Name("veltrane_dlp_previews_total")
                        .Help("Exchanges sent with a preview of the content, by outcome: decided "
                              "(the server answered the preview; any rest was not sent) or "
                              "continued (it asked for the rest)")
                        .Register(*registry_)),
      dlp_preview_decided_(dlp_previews_.Add({{"outcome", "decided"}})),
      dlp_preview_continued_(dlp_previews_.Add({{"outcome", "continued"}})),
      dlp_suspensions_(PlainCounter(*registry_, "veltrane_dlp_suspensions_total",
                                    "Addresses of DLP servers suspended after failures")),
      dlp_addresses_(prometheus::BuildGauge()
                         .Name("veltrane_dlp_addresses")
                         .Help("Addresses of DLP servers by state: active, or suspended after "
                               "failures until an OPTIONS answer")
                         .Register(*registry_)),
      dlp_active_(dlp_addresses_.Add({{"state", "active"}})),
      dlp_suspended_(dlp_addresses_.Add({{"state", "suspended"}})),
      reloads_(prometheus::BuildCounter()
                   .Name("veltrane_config_reloads_total")
                   .Help("Configuration reloads (SIGHUP), applied or rejected")
                   .Register(*registry_)),
      reloads_applied_(reloads_.Add({{"result", "applied"}})),
      reloads_rejected_(reloads_.Add({{"result", "rejected"}})),
      last_reload_(prometheus::BuildGauge()
                       .Name("veltrane_config_last_reload_success_timestamp_seconds")
                       .Help("When the last configuration reload was applied (Unix time)")
                       .Register(*registry_)
                       .Add({})),
      decisions_(prometheus::BuildCounter()
                     .Name("veltrane_decisions_total")
                     .Help("Decisions by front end, policy mode (monitor or enforce) and what "
                           "enforce mode answers")
                     .Register(*registry_)),
      audit_records_(prometheus::BuildCounter()
                         .Name("veltrane_audit_records_total")
                         .Help("Decision records written, by the outcome the caller got")
                         .Register(*registry_)),
      audit_dropped_(PlainCounter(*registry_, "veltrane_audit_records_dropped_total",
                                  "Decision records dropped: queue full or write failed")),
      monitor_organizations_(
          prometheus::BuildGauge()
              .Name("veltrane_monitor_organizations")
              .Help("Organizations listed in monitor mode (inspected, never blocked)")
              .Register(*registry_)),
      monitor_all_(prometheus::BuildGauge()
                       .Name("veltrane_monitor_all")
                       .Help("1 when every organization runs in monitor mode")
                       .Register(*registry_)) {
  // The value is a constant 1 and the information is in the version label. No member keeps the
  // gauge, since the registry owns it and it does not change again.
  prometheus::BuildGauge()
      .Name("veltrane_build_info")
      .Help("The running build")
      .Register(*registry_)
      .Add({{"version", std::string(version)}})
      .Set(1);
}

// Defined here, where prometheus::Exposer is a complete type, as destroying the exposer requires.
Metrics::~Metrics() = default;

namespace {

// The position in this table is the last index into decision_series_ and audit_series_. The loops
// in EnableDecisions read kOutcomes entries from it, so the two sizes must match, and kError must
// stay at index 2, which OutcomeIndex returns as its fallback.
constexpr std::string_view kDecisionOutcomes[] = {audit::kPass,    audit::kBlock,
                                                  audit::kError,   audit::kInvalid,
                                                  audit::kRefused, audit::kCancelled};

// Finds the outcome's position in the table: kInvalid gives 3, and a name not in the table gives
// 2. The result is in range whatever the caller passes, so it can index the series arrays
// directly.
size_t OutcomeIndex(std::string_view outcome) {
  for (size_t i = 0; i < std::size(kDecisionOutcomes); ++i) {
    if (kDecisionOutcomes[i] == outcome) return i;
  }
  return 2;  // an outcome unknown here is an error
}

}  // namespace

// A rejected reload leaves the timestamp alone, so the gauge keeps showing the last one that was
// applied. It reads 0 until the first.
void Metrics::Reloaded(bool applied) {
  if (!applied) {
    reloads_rejected_.Increment();
    return;
  }
  reloads_applied_.Increment();
  // Uses the system clock, not the steady one, because the gauge holds Unix time; the double keeps
  // fractions of a second.
  last_reload_.Set(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Creates the series for each mix of front end, mode and outcome, so they are exported as 0 before
// the first decision. The six outcomes in the table make 2 x 2 x 6 = 24 decision series and 6
// audit series. A repeated call is harmless to the totals: Add returns the existing series for the
// same labels, and only the two monitor gauges take new values.
void Metrics::EnableDecisions(bool monitor_all, size_t monitor_organizations) {
  for (size_t kafka = 0; kafka < 2; ++kafka) {
    for (size_t monitor = 0; monitor < 2; ++monitor) {
      for (size_t i = 0; i < kOutcomes; ++i) {
        // The plain assignment to an atomic is a sequentially consistent store. It pairs with the
        // acquire load in Decided, so a thread that sees the pointer also sees the finished
        // counter behind it.
        decision_series_[kafka][monitor][i] = &decisions_.Add(
            {{"front_end", std::string(kafka ? audit::kFrontEndKafka : audit::kFrontEndGRPC)},
             {"mode", monitor ? "monitor" : "enforce"},
             {"outcome", std::string(kDecisionOutcomes[i])}});
      }
    }
  }
  for (size_t i = 0; i < kOutcomes; ++i) {
    audit_series_[i] = &audit_records_.Add({{"outcome", std::string(kDecisionOutcomes[i])}});
  }
  monitor_all_.Add({}).Set(monitor_all ? 1 : 0);
  monitor_organizations_.Add({}).Set(static_cast<double>(monitor_organizations));
  decisions_enabled_ = true;
}

// Without an earlier EnableDecisions this returns at once, because Add would otherwise create the
// two monitor gauges. The counters and the stored pointers are left in place, so totals survive
// and a late Decided still counts.
void Metrics::NoDecisions() {
  if (!decisions_enabled_) return;
  monitor_all_.Add({}).Set(0);
  monitor_organizations_.Add({}).Set(0);
}

// The indexes are front end, mode and outcome: Kafka in enforce mode with kBlock is [1][0][1]. A
// front end other than Kafka is counted as gRPC. The pointer is null until EnableDecisions has
// run, and the call then does nothing.
void Metrics::Decided(std::string_view front_end, bool monitor, std::string_view outcome) {
  prometheus::Counter* c = decision_series_[front_end == audit::kFrontEndKafka ? 1 : 0]
                                           [monitor ? 1 : 0][OutcomeIndex(outcome)]
                                               .load(std::memory_order_acquire);
  if (c != nullptr) c->Increment();
}

// Shares OutcomeIndex with Decided, so an unknown outcome is counted under kError here too. Like
// Decided, it does nothing before EnableDecisions.
void Metrics::AuditWritten(std::string_view outcome) {
  if (prometheus::Counter* c =
          audit_series_[OutcomeIndex(outcome)].load(std::memory_order_acquire)) {
    c->Increment();
  }
}

// Builds the callbacks through which the connection pool reports its events. The lambdas capture
// this, so the Metrics object must outlive whatever holds the returned options, including copies
// of the shared hooks.
icapclient::ConnectionOptions Metrics::ConnectionHooks(icappool::Settings settings) {
  auto hooks = std::make_shared<icappool::Hooks>();
  // n is a change to add to the gauge, not the new count. The idle and addresses hooks work the
  // same way.
  hooks->open = [this](int64_t n) { dlp_open_.Increment(static_cast<double>(n)); };
  hooks->idle = [this](int64_t n) { dlp_idle_.Increment(static_cast<double>(n)); };
  hooks->reused = [this] { dlp_reuses_.Increment(); };
  hooks->stale = [this] { dlp_stale_.Increment(); };
  hooks->refused = [this] { dlp_refused_.Increment(); };
  hooks->suspended = [this] { dlp_suspensions_.Increment(); };
  hooks->preview = [this](bool decided) {
    (decided ? dlp_preview_decided_ : dlp_preview_continued_).Increment();
  };
  hooks->addresses = [this](bool suspended, int64_t n) {
    (suspended ? dlp_suspended_ : dlp_active_).Increment(static_cast<double>(n));
  };
  icapclient::ConnectionOptions out;
  out.pool = settings;
  out.hooks = std::move(hooks);
  // The handshake callback sits in the options themselves, beside the pool's hooks and not among
  // them.
  out.handshake = [this](bool resumed) { (resumed ? tls_resumed_ : tls_full_).Increment(); };
  return out;
}

// Add returns the existing series when the labels are the same, so a later report for the
// partition overwrites the earlier one.
void Metrics::KafkaLag(int32_t partition, int64_t records) {
  kafka_lag_.Add({{"partition", std::to_string(partition)}}).Set(static_cast<double>(records));
}

// A client has no series until its first report, so a missing value differs from a 0, which says
// that the client is down.
void Metrics::KafkaConnected(std::string_view client, bool up) {
  kafka_connected_.Add({{"client", std::string(client)}}).Set(up ? 1 : 0);
}

// Without the removal, a partition that is no longer assigned would go on exporting its last lag.
void Metrics::KafkaLagGone(int32_t partition) {
  // Remove needs the address of the series, and Add is how to look it up. If the partition had
  // none, one is created and removed again at once. The reference must not be used after the
  // removal.
  auto& g = kafka_lag_.Add({{"partition", std::to_string(partition)}});
  kafka_lag_.Remove(&g);
}

// The Exposer constructor throws when it cannot listen on the given port; the exception is turned
// into a Status, and exposer_ is left as it was.
Status Metrics::Serve(const std::string& port) {
  try {
    exposer_ = std::make_unique<prometheus::Exposer>(port);
  } catch (const std::exception& e) {
    return Fail(fmt::format("cannot serve metrics on \"{}\": {}", port, e.what()));
  }
  // The exposer keeps only a weak reference to the registry, so registry_ has to stay alive for
  // scrapes to find anything.
  exposer_->RegisterCollectable(registry_, std::string(kMetricsPath));
  return {};
}

// Returns the port actually listened on, which matters when Serve was given port 0 and the system
// chose one. It is 0 before Serve succeeds, and with several listeners it is the first.
int Metrics::Port() const {
  if (!exposer_) return 0;
  const auto ports = exposer_->GetListeningPorts();
  return ports.empty() ? 0 : ports.front();
}

// Finds the counter for four labels through a cache, so that a repeated mix does not build a label
// map again. The key is put together on the stack, so a hit needs no key string on the heap.
prometheus::Counter& Metrics::InspectionSeries(std::string_view front_end, std::string_view method,
                                               std::string_view mode, std::string_view outcome) {
  // The labels come from fixed sets, so the key is short; one that is not goes to the family.
  char buf[192];
  size_t len = 0;
  bool fits = true;
  for (const std::string_view part : {front_end, method, mode, outcome}) {
    // The extra 1 is for the separator, so four labels of up to 188 characters in total fit into
    // the 192 bytes.
    if (len + part.size() + 1 > sizeof buf) {
      fits = false;
      break;
    }
    std::memcpy(buf + len, part.data(), part.size());
    len += part.size();
    // The separator keeps different label lists apart: without it, "ab" and "c" would give the
    // same key as "a" and "bc".
    buf[len++] = '\x1f';
  }
  auto add = [&]() -> prometheus::Counter& {
    return inspections_.Add({{"front_end", std::string(front_end)},
                             {"method", std::string(method)},
                             {"mode", std::string(mode)},
                             {"outcome", std::string(outcome)}});
  };
  if (!fits) return add();
  const std::string_view k(buf, len);
  // Held from the lookup through the insert, so two threads with the same new key cannot both miss
  // and insert.
  std::lock_guard lock(inspection_series_mu_);
  if (auto it = inspection_series_.find(k); it != inspection_series_.end()) return *it->second;
  prometheus::Counter& c = add();
  // The map needs its own copy of the key, since k points into buf, which is gone after the
  // return. The stored pointer stays good because nothing here removes a series from inspections_.
  inspection_series_.emplace(std::string(k), &c);
  return c;
}

// The buckets take effect when the series is first created; later calls with the same front end
// return that same histogram.
prometheus::Histogram& Metrics::InspectionSeconds(std::string_view front_end) {
  return inspection_seconds_.Add({{"front_end", std::string(front_end)}}, kLatencyBuckets);
}

// Counts a request turned away before any inspection: the mode label is kNoMode, and neither
// duration nor in-flight count is touched.
void Metrics::Refused(std::string_view front_end, std::string_view method) {
  InspectionSeries(front_end, method, kNoMode, kInvalid).Increment();
}

// Returns the gauge itself, so the caller must pair each increment with a decrement.
prometheus::Gauge& Metrics::InFlight(std::string_view front_end) {
  return in_flight_.Add({{"front_end", std::string(front_end)}});
}

void Metrics::ICAPExchange(double seconds) { icap_seconds_.Observe(seconds); }

// Sorts a failure into one kind, and the order of the tests decides. A dial error whose text also
// says "i/o timeout" counts as connect, not timeout, because the dial test comes first. The texts
// are searched anywhere in the message, so words added around them do not change the kind. What
// matches nothing is "other".
void Metrics::ICAPFailure(const Error& err) {
  const std::string& text = err.Text();
  std::string_view kind = "other";
  if (text.find(icapclient::kErrDial) != std::string::npos) {
    kind = "connect";
  } else if (err.Is(ErrorKind::kTimeout) || text.find("i/o timeout") != std::string::npos) {
    kind = "timeout";
  } else if (err.Is(ErrorKind::kRequestFailed)) {
    kind = "status";
  } else if (text.find(icapclient::kErrConvertingResponse) != std::string::npos ||
             text.find(icapclient::kErrReadingSocket) != std::string::npos) {
    kind = "protocol";
  }
  icap_failures_.Add({{"kind", std::string(kind)}}).Increment();
}

// Runs one inspection and records it. If fn throws, the guard still lowers the in-flight gauge,
// but neither the outcome nor the duration is recorded, and the exception passes on to the caller.
template <typename Fn>
Expected<domain::Result> MeteredInspector::Observe(std::string_view method, std::string_view mode,
                                                   Fn&& fn) const {
  // Balanced on every way out, an exception from the inspection included.
  struct InFlight {
    prometheus::Gauge& gauge;
    explicit InFlight(prometheus::Gauge& g) : gauge(g) { gauge.Increment(); }
    ~InFlight() { gauge.Decrement(); }
  };
  // Clock is steady, so a change of the system time cannot distort the duration or make it
  // negative.
  const auto start = Clock::now();
  // The lambda gives the guard a scope of its own: the gauge drops as soon as the inspection ends,
  // before the outcome is counted.
  auto result = [&] {
    InFlight busy(in_flight_);
    return fn();
  }();
  // Outcome reads the result before it is returned, so passes, blocks, invalid requests and errors
  // are counted here, and all of them enter the duration histogram below.
  metrics_.InspectionSeries(front_end_, method, mode, Outcome(result)).Increment();
  seconds_.Observe(std::chrono::duration<double>(Clock::now() - start).count());
  return result;
}

Expected<domain::Result> MeteredInspector::SendFileToFullInspection(
    const Context& ctx, std::string_view method, std::string_view url, std::string_view client_ip,
    std::string_view user_name, std::string_view file_name, std::string file) const {
  // The file is moved inside the lambda, so Observe may call it only once; a second call would
  // pass on a moved-from string.
  return Observe("SendFileToFullInspection", domain::kModeFull, [&] {
    return inner_.SendFileToFullInspection(ctx, method, url, client_ip, user_name, file_name,
                                           std::move(file));
  });
}

Expected<domain::Result> MeteredInspector::SendFileToFastInspection(
    const Context& ctx, std::string_view method, std::string_view url, std::string_view client_ip,
    std::string_view user_name, std::string_view file_name, std::string file) const {
  // The lambda may capture by reference because Observe runs it before returning and does not
  // store it.
  return Observe("SendFileToFastInspection", domain::kModeFast, [&] {
    return inner_.SendFileToFastInspection(ctx, method, url, client_ip, user_name, file_name,
                                           std::move(file));
  });
}

Expected<domain::Result> MeteredInspector::SendTextToFullInspection(
    const Context& ctx, std::string_view method, std::string_view url, std::string_view client_ip,
    std::string_view user_name, std::string text) const {
  // The method name and the mode given here become metric labels, so changing either one starts a
  // new series.
  return Observe("SendTextToFullInspection", domain::kModeFull, [&] {
    return inner_.SendTextToFullInspection(ctx, method, url, client_ip, user_name, std::move(text));
  });
}

Expected<domain::Result> MeteredInspector::SendTextToFastInspection(
    const Context& ctx, std::string_view method, std::string_view url, std::string_view client_ip,
    std::string_view user_name, std::string text) const {
  // The mode label is fixed by the method here, whereas SendToInspection has to derive it from the
  // request.
  return Observe("SendTextToFastInspection", domain::kModeFast, [&] {
    return inner_.SendTextToFastInspection(ctx, method, url, client_ip, user_name, std::move(text));
  });
}

Expected<domain::Result> MeteredInspector::SendToInspection(const Context& ctx,
                                                            const domain::OrganizationID& org,
                                                            domain::Request req) const {
  // The mode was validated into one of the two when the request was built.
  const std::string_view mode =
      req.mode == domain::kModeFull ? domain::kModeFull : domain::kModeFast;
  // The label refers to one of the two constants and not to req.mode, because Observe reads it
  // after the lambda has moved req away.
  return Observe("SendToInspection", mode,
                 [&] { return inner_.SendToInspection(ctx, org, std::move(req)); });
}

// Times the exchange whether it succeeds or fails, then counts a failure by kind. A result that
// came back is not a failure here, whatever its verdict; an exception skips both records.
Expected<domain::Result> MeteredClient::SendToInspection(const Context& ctx,
                                                         domain::Request req) const {
  const auto start = Clock::now();
  auto result = inner_->SendToInspection(ctx, std::move(req));
  metrics_.ICAPExchange(std::chrono::duration<double>(Clock::now() - start).count());
  if (!result) metrics_.ICAPFailure(result.error());
  return result;
}

}  // namespace veltrane::metrics
