/*
 * Helpers that surround a call rather than inspect anything: they pick a log level from its
 * status, read its deadline and request id from the server context, and render times and stacks as
 * text. None calls another, so they need no order. The only state kept is the pair of cached texts
 * in RFC3339, held per thread and so needing no lock.
 */
#include "grpc/call.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

#include "domain/uuid.h"

namespace veltrane::grpcapi {

using ::grpc::StatusCode;

log::Level LevelFor(StatusCode code) {
  switch (code) {
    case StatusCode::OK:
    case StatusCode::CANCELLED:
    case StatusCode::INVALID_ARGUMENT:
    case StatusCode::NOT_FOUND:
    case StatusCode::ALREADY_EXISTS:
    case StatusCode::UNAUTHENTICATED:
      return log::Level::kInfo;
    case StatusCode::DEADLINE_EXCEEDED:
    case StatusCode::PERMISSION_DENIED:
    case StatusCode::RESOURCE_EXHAUSTED:
    case StatusCode::FAILED_PRECONDITION:
    case StatusCode::ABORTED:
    case StatusCode::OUT_OF_RANGE:
    case StatusCode::UNAVAILABLE:
      return log::Level::kWarn;
    default:
      return log::Level::kError;
  }
}

// The last two made are kept per thread: calls' starts and deadlines mostly fall in seconds
// already formatted.
std::string RFC3339(std::chrono::system_clock::time_point tp) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(tp);
  struct Slot {
    std::time_t secs = -1;
    std::string text;
  };
  thread_local Slot slots[2];
  thread_local unsigned next = 0;
  for (const auto& slot : slots) {
    if (slot.secs == secs) return slot.text;
  }
  std::string& cached = slots[next].text;
  slots[next].secs = secs;
  // Alternates between 0 and 1, so a miss overwrites the entry made earlier, even if that one was
  // hit last.
  next ^= 1;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    cached = std::string(buf) + "Z";
  } else {
    // The sign is printed apart, so hours and minutes come from the magnitude: -12600 gives 12600,
    // then 3 and 30, hence "-03:30".
    const long a = off < 0 ? -off : off;
    cached = fmt::format("{}{}{:02d}:{:02d}", buf, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return cached;
}

std::optional<std::chrono::system_clock::time_point> DeadlineOf(
    const ::grpc::ServerContextBase& sc) {
  const auto d = sc.deadline();
  if (d >= std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 100))
    return std::nullopt;
  return d;
}

std::string StackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && symbols != nullptr; ++i) {
    out += symbols[i];
    out += '\n';
  }
  // One free releases the strings too, as they share the array's block; a null from a failed call
  // is accepted and leaves the text empty.
  std::free(symbols);
  return out;
}

std::string RequestID(const ::grpc::ServerContextBase& sc) {
  const auto& md = sc.client_metadata();
  auto it = md.find(::grpc::string_ref(kRequestIDHeader.data(), kRequestIDHeader.size()));
  // A header sent with an empty value still counts as present, so no UUID is made for it.
  return it != md.end() ? std::string(it->second.data(), it->second.size())
                        : domain::FormatUUID(domain::NewUUIDv4());
}

}  // namespace veltrane::grpcapi
