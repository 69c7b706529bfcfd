/*
 * Turns the server's gRPC settings into the limits the service runs with, replacing each value
 * that is zero or negative by its default.
 */
#include "grpc/caps.h"

namespace veltrane::grpcapi {

UploadPace PaceOf(const config::ServerGRPCConfig& cfg) {
  // Each field falls back by itself: a config that sets only the rate keeps it beside the default
  // idle time and period.
  return UploadPace{
      cfg.upload_idle_timeout > std::chrono::nanoseconds(0) ? cfg.upload_idle_timeout
                                                            : kDefaultUploadIdleTimeout,
      cfg.upload_min_rate > 0 ? cfg.upload_min_rate : kDefaultUploadMinRate,
      cfg.upload_rate_period > std::chrono::nanoseconds(0) ? cfg.upload_rate_period
                                                           : kDefaultUploadRatePeriod};
}

int64_t MaxInFlight(const config::ServerGRPCConfig& cfg) {
  return cfg.max_in_flight > 0 ? cfg.max_in_flight : kDefaultMaxInFlight;
}

int64_t MaxUploadBytes(const config::ServerGRPCConfig& cfg) {
  return cfg.max_in_flight_bytes > 0 ? cfg.max_in_flight_bytes : kDefaultMaxInFlightBytes;
}

}  // namespace veltrane::grpcapi
