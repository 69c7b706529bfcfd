// What every call of the service shares, whatever its kind: the level its end is logged at, the
// times in its records, its context, its request id, and the count of calls running.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "grpc/server.h"
#include "log/context.h"
#include "log/logger.h"

namespace veltrane::grpcapi {

inline constexpr std::string_view kService = kServiceName;

// The level a call's end is logged at, by its status.
log::Level LevelFor(::grpc::StatusCode code);
// RFC 3339 with whole seconds and the local zone offset.
std::string RFC3339(std::chrono::system_clock::time_point tp);
// The caller's deadline; none when it set none (gRPC's "infinite" is a century away).
std::optional<std::chrono::system_clock::time_point> DeadlineOf(
    const ::grpc::ServerContextBase& sc);
// The stack where a handler threw, for the record of a recovered panic.
std::string StackTrace();
// The request id of a call: the first x-request-id value as received, or a fresh UUID.
std::string RequestID(const ::grpc::ServerContextBase& sc);

// Counts a call as running for its whole life.
class Running {
 public:
  explicit Running(std::atomic<int64_t>& n) : n_(n) { ++n_; }
  ~Running() { --n_; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  std::atomic<int64_t>& n_;
};

// The call's context: its deadline and cancellation, no logger yet.
template <typename Cancelled>
Context BaseContext(const ::grpc::ServerContextBase& sc, Cancelled cancelled,
                    exec::Waiter* waiter) {
  Context ctx;
  if (auto d = DeadlineOf(sc)) {
    ctx.deadline = Context::Clock::now() + (*d - std::chrono::system_clock::now());
  }
  ctx.cancelled = std::move(cancelled);
  ctx.waiter = waiter;
  return ctx;
}

// What every call of a unary method puts in its logger and in its records, encoded once.
struct MethodFields {
  explicit MethodFields(std::string_view method)
      : name(method),
        context{log::String("protocol", "grpc"), log::String("grpc.service", kService),
                log::String("grpc.component", "server"), log::String("grpc.method", method),
                log::String("grpc.method_type", "unary")},
        record{log::String("protocol", "grpc"), log::String("grpc.component", "server"),
               log::String("grpc.service", kService), log::String("grpc.method", method),
               log::String("grpc.method_type", "unary")} {}
  std::string_view name;
  log::EncodedFields context;  // after the request id in the call's logger
  log::EncodedFields record;   // after the request text in its started/finished records
};

}  // namespace veltrane::grpcapi
