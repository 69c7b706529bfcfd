// The unary calls' reactor: each call runs as a call on the worker pool (or is refused where it
// arrived, past the cap), writes its started and finished records, keeps its decision, and is
// finished on gRPC's own reactor.
#pragma once

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "audit/auditor.h"
#include "exec/pool.h"
#include "grpc/call.h"
#include "grpc/decisions.h"
#include "grpc/request_text.h"
#include "grpc/server.h"
#include "log/logger.h"
#include "rpc/code_names.h"
#include "veltrane/veltrane.grpc.pb.h"

namespace veltrane::grpcapi {

// What the unary calls share with the rest of the service: its logger, the calls running and
// their cap, the hook for refused requests and the pool. All outlive the calls.
class UnaryCalls {
 public:
  UnaryCalls(log::Logger logger, std::atomic<int64_t>& running,
             const std::atomic<int64_t>& max_in_flight, const RefusedHook& refused)
      : logger_(std::move(logger)),
        running_(running),
        max_in_flight_(max_in_flight),
        refused_(refused) {}

  // `auditor`: the one in force when the call arrived (null: no decision kept).
  // The call runs on the pool; the reactor is finished from there. request_text makes the call
  // record's (redacted) request text, only when a record is written; describe fills the
  // decision's request fields, only with an auditor; resp is the older calls' answer.
  template <typename TextFn, typename Fn, typename DescribeFn>
  ::grpc::ServerUnaryReactor* Unary(::grpc::CallbackServerContext* sc, const MethodFields& method,
                                    TextFn request_text, Fn fn, DescribeFn describe,
                                    InspectionResponse* resp, exec::Pool& pool,
                                    std::shared_ptr<const audit::Auditor> auditor) {
    const auto arrived = auditor != nullptr ? audit::Clock::now() : audit::Clock::time_point{};
    // gRPC's own reactor: its completion runs where the call ends, with no hop to another thread
    // (a reactor of ours would have its OnDone handed to gRPC's executor thread, which cost more
    // per call than polling the cancellation while waiting).
    auto* reactor = sc->DefaultReactor();
    // A call stops counting once its reply has been handed to gRPC, not before: a drain that sees
    // no call running does not cut the last reply short.
    auto finish = [this, reactor](::grpc::Status status) {
      reactor->Finish(std::move(status));
      --running_;
    };
    // Counted from arrival, so calls queued for the pool count against the cap too.
    if (running_.fetch_add(1) + 1 > max_in_flight_.load(std::memory_order_relaxed)) {
      // Refused where it arrived: the answer does not wait for a busy pool.
      finish(RunUnary(sc, method, request_text, fn, true, nullptr, describe, resp, arrived,
                      auditor.get()));
      return reactor;
    }
    pool.Spawn([this, sc, &method, request_text, fn, finish, describe, resp, arrived,
                auditor = std::move(auditor)](exec::Waiter& w) {
      finish(RunUnary(sc, method, request_text, fn, false, &w, describe, resp, arrived,
                      auditor.get()));
    });
    return reactor;
  }

 private:
  template <typename TextFn, typename Fn, typename DescribeFn>
  ::grpc::Status RunUnary(::grpc::CallbackServerContext* sc, const MethodFields& method,
                          const TextFn& request_text, const Fn& fn, bool over, exec::Waiter* w,
                          const DescribeFn& describe, InspectionResponse* resp,
                          audit::Clock::time_point arrived, const audit::Auditor* auditor) {
    const auto start = std::chrono::system_clock::now();
    const auto steady_start = std::chrono::steady_clock::now();

    const std::string id = RequestID(*sc);

    Context ctx = BaseContext(
        *sc, [sc] { return sc->IsCancelled(); }, w);
    ctx.logger =
        log::LoggerBuilder(logger_, 256).String("x-request-id", id).Add(method.context).Build();
    ctx.outgoing_metadata = {{std::string(kRequestIDHeader), id}};
    std::optional<audit::Decision> decision;
    if (auditor != nullptr) {
      audit::Decision& d = decision.emplace();
      d.arrived = arrived;
      d.started = audit::Clock::now();
      d.request_id = id;
      d.front_end = audit::kFrontEndGRPC;
      d.call = std::string(method.name);
      describe(d, auditor->Digest());
      d.monitor = auditor->Monitored(d.organization);
      if (auditor->Recording()) ctx.trace = &d.dlp;
    }

    // The call records' fields cost a copy of the request and two time formats: built only for a
    // record that will be written.
    std::optional<log::Logger> call_log_store;
    auto call_log = [&]() -> const log::Logger& {
      if (call_log_store) return *call_log_store;
      log::LoggerBuilder b(logger_, 512);
      b.String("x-request-id", id)
          .String("request", request_text())
          .Add(method.record)
          .String("peer.address", PeerAddress(sc->peer()))
          .String("grpc.start_time", RFC3339(start));
      if (auto d = DeadlineOf(*sc)) b.String("grpc.request.deadline", RFC3339(*d));
      return call_log_store.emplace(b.Build());
    };
    auto elapsed_ms = [&] {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - steady_start)
                          .count();
      return fmt::format("{}", static_cast<float>(us) / 1000.0f);
    };
    if (logger_.Enabled(log::Level::kInfo)) {
      call_log().Info(kMsgStartedCall, {log::String("grpc.time_ms", elapsed_ms())});
    }

    ::grpc::Status status;
    try {
      // Overload is an answer: past the cap a call is refused at once, the others go on.
      status = over ? ::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED,
                                     std::string(kErrTooManyInFlight))
                    : fn(ctx);
    } catch (const std::exception& e) {
      log::LoggerFromContext(ctx).Error(
          kMsgStackTrace, {log::String("stack", StackTrace()), log::String("panic", e.what())});
      status = ::grpc::Status(::grpc::StatusCode::INTERNAL, std::string(kMsgPanicRecovered));
    } catch (...) {
      log::LoggerFromContext(ctx).Error(
          kMsgStackTrace, {log::String("stack", StackTrace()), log::String("panic", "unknown")});
      status = ::grpc::Status(::grpc::StatusCode::INTERNAL, std::string(kMsgPanicRecovered));
    }

    if (status.error_code() == ::grpc::StatusCode::INVALID_ARGUMENT && refused_)
      refused_(method.name);
    if (decision) {
      // A caller that went away ended its own call, whatever the inspection made of it.
      if (sc->IsCancelled() && !status.ok()) {
        status =
            ::grpc::Status(::grpc::StatusCode::CANCELLED, std::string(dlp::kErrContextCanceled));
      }
      status = Decide(*auditor, *decision, std::move(status), resp);
    }
    const log::Level level = LevelFor(status.error_code());
    if (!logger_.Enabled(level)) return status;
    if (status.ok()) {
      call_log().Log(level, log::Msg(kMsgFinishedCall),
                     {log::String("grpc.code", rpc::CodeName(status.error_code())),
                      log::String("grpc.time_ms", elapsed_ms())});
    } else {
      call_log().Log(level, log::Msg(kMsgFinishedCall),
                     {log::String("grpc.code", rpc::CodeName(status.error_code())),
                      log::String("grpc.error", fmt::format("rpc error: code = {} desc = {}",
                                                            rpc::CodeName(status.error_code()),
                                                            status.error_message())),
                      log::String("grpc.time_ms", elapsed_ms())});
    }
    return status;
  }

  const log::Logger logger_;
  std::atomic<int64_t>& running_;
  const std::atomic<int64_t>& max_in_flight_;
  const RefusedHook& refused_;
};

}  // namespace veltrane::grpcapi
