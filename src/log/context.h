// The call context: what travels with one request (or with start-up) through the layers.
// A default-constructed context has the discarding logger, no deadline and no metadata.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exec/waiter.h"
#include "log/logger.h"

namespace veltrane {

namespace audit {
struct Trace;
}

struct Context {
  using Clock = std::chrono::steady_clock;

  std::optional<log::Logger> logger;
  std::optional<Clock::time_point> deadline;
  // Polled by long operations; true once the caller has gone away.
  std::function<bool()> cancelled;
  // Metadata that calls made on behalf of this request must carry (the request id).
  std::vector<std::pair<std::string, std::string>> outgoing_metadata;
  // Set for a call running on the worker pool: its waits suspend the call, not the thread. Bound
  // to that call: a context handed to another thread must drop it.
  exec::Waiter* waiter = nullptr;
  // The caller's cancellation wakes `waiter`: its waits need not poll `cancelled` in slices.
  bool cancel_wakes_waiter = false;
  // Set while a decision is being recorded: the DLP exchange notes there where it went, what the
  // server answered and where the time went. Owned by the front end, which outlives the call.
  audit::Trace* trace = nullptr;

  bool Cancelled() const { return cancelled && cancelled(); }
};

namespace log {

// A child context carrying the logger; it hides the parent's.
inline Context ContextWithLogger(const Context& parent, Logger logger) {
  Context child = parent;
  child.logger = std::move(logger);
  return child;
}

// The context's logger, or one that discards every record.
inline const Logger& LoggerFromContext(const Context& ctx) {
  static const Logger kDiscard;  // immutable: it never writes
  return ctx.logger ? *ctx.logger : kDiscard;
}

}  // namespace log
}  // namespace veltrane
