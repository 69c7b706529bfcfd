// The gRPC server of the Veltrane service: listens on ":" + address, optionally with mutual TLS,
// runs every unary call through the request-id, call-logging and recovery steps, and hands the
// calls to the handlers.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "config/config.h"
#include "dlp/interactor.h"
#include "log/context.h"

namespace grpc {
class Server;
}

namespace veltrane::exec {
class Pool;
}

namespace veltrane::grpcapi {

inline constexpr std::string_view kRequestIDHeader = "x-request-id";
inline constexpr std::string_view kMsgStartListening = "start listening";
inline constexpr std::string_view kMsgStartedCall = "started call";
inline constexpr std::string_view kMsgFinishedCall = "finished call";
inline constexpr std::string_view kMsgStackTrace = "stack_trace";
inline constexpr std::string_view kMsgPanicRecovered = "panic recovered";
inline constexpr std::string_view kErrUploadIdle = "upload sent nothing for";
inline constexpr std::chrono::seconds kDefaultUploadIdleTimeout{30};
// An upload must keep sending at least this many bytes a second, measured over each period of
// time spent waiting for it (time the service itself makes it wait is not counted).
inline constexpr std::string_view kErrUploadTooSlow = "upload sent less than";
inline constexpr int64_t kDefaultUploadMinRate = 8 << 10;
inline constexpr std::chrono::seconds kDefaultUploadRatePeriod{5};
inline constexpr std::chrono::seconds kDefaultDrainTimeout{10};
inline constexpr int64_t kDefaultMaxInFlight = 1024;
inline constexpr std::string_view kErrTooManyInFlight = "too many inspections in flight";
inline constexpr int64_t kDefaultMaxInFlightBytes = int64_t{64} << 20;
inline constexpr std::string_view kErrTooManyUploadBytes = "too many upload bytes in flight";
// The largest message the service takes (gRPC's default for a server).
inline constexpr int64_t kMaxUploadMessageBytes = int64_t{4} << 20;
inline constexpr std::string_view kServiceName = "veltrane.Veltrane";
// The health name of the Kafka front end's brokers, when it is on.
inline constexpr std::string_view kKafkaHealthName = "veltrane.Kafka";

class ServiceImpl;
}  // namespace veltrane::grpcapi
namespace veltrane::audit {
class AuditorSlot;
}  // namespace veltrane::audit
namespace veltrane::grpcapi {

// How a drain ended: calls that were running when it began and finished, and those cut off at
// its deadline.
struct DrainReport {
  int64_t finished = 0;
  int64_t cut = 0;
};

// Called for each call refused for its input (INVALID_ARGUMENT) before any inspection, with the
// gRPC method's name.
using RefusedHook = std::function<void(std::string_view method)>;

// What the server's start would refuse of its settings, checked without listening: the address
// and, with TLS on, the certificate, key and CA files.
veltrane::Status CheckSettings(const config::ServerGRPCConfig& cfg);

class Service {
 public:
  // Builds the server's credentials; nothing listens yet. The calls run on `pool` (shared with
  // the Kafka flow, and outliving the service), or on a pool of the service's own. The auditor in
  // `auditors` (outliving the service), when there is one, decides the monitor mode and records
  // every decision.
  static Expected<std::unique_ptr<Service>> New(const Context& ctx, const dlp::Inspector& it,
                                                const config::ServerGRPCConfig& cfg,
                                                RefusedHook refused = {},
                                                exec::Pool* pool = nullptr,
                                                const audit::AuditorSlot* auditors = nullptr);
  ~Service();

  // The limits a reload may change, for the calls that arrive from now on: calls in flight and
  // the upload pace (max_in_flight_bytes sizes the transport's windows: it needs a restart).
  void SetLimits(const config::ServerGRPCConfig& cfg);

  // Listens and serves; returns once the start window has passed. Health (when on) reports
  // NOT_SERVING until SetServing(true).
  veltrane::Status Start(const Context& ctx);
  int Port() const { return port_; }
  // Health status of "" and the Veltrane service.
  void SetServing(bool serving);
  // A dependency the service needs (the Kafka brokers): its own health name reports it, and ""
  // is SERVING only while every dependency is up (and the service serves).
  void SetDependency(std::string_view name, bool up);
  // Stops taking calls (a new one gets UNAVAILABLE), lets those running finish until `deadline`
  // and cancels the rest.
  DrainReport Drain(std::chrono::steady_clock::time_point deadline);

 private:
  Service() = default;
  void ApplyHealth();  // under health_mu_
  config::ServerGRPCConfig cfg_;
  std::unique_ptr<ServiceImpl> impl_;
  std::mutex health_mu_;
  bool serving_ = false;
  std::map<std::string, bool, std::less<>> dependencies_;
  std::shared_ptr<void> credentials_;  // ::grpc::ServerCredentials
  std::unique_ptr<::grpc::Server> server_;
  int port_ = 0;
};

// "/veltrane.Veltrane/InspectText" -> {"veltrane.Veltrane", "InspectText"}; "unknown" twice
// without a "/".
std::pair<std::string, std::string> SplitFullMethodName(std::string_view full);

// "ipv4:127.0.0.1:5000" -> "127.0.0.1:5000"; "ipv6:%5B::1%5D:5000" -> "[::1]:5000".
std::string PeerAddress(std::string_view peer);

}  // namespace veltrane::grpcapi
