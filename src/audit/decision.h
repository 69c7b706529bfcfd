// One decision record: what was asked, by whom, of which DLP server, what it said and what the
// caller was answered. Plain data, filled by the front end that took the request and by the ICAP
// client (through the call's context), encoded once as one JSON line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::audit {

using Clock = std::chrono::steady_clock;

// What the caller was answered (and, in monitor mode, what enforce mode would have answered).
inline constexpr std::string_view kPass = "pass";
inline constexpr std::string_view kBlock = "block";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kInvalid = "invalid";
inline constexpr std::string_view kRefused = "refused";
inline constexpr std::string_view kCancelled = "cancelled";

inline constexpr std::string_view kFrontEndGRPC = "grpc";
inline constexpr std::string_view kFrontEndKafka = "kafka";
inline constexpr std::string_view kCallKafka = "kafka";

// What an attempt at the DLP server came to.
inline constexpr std::string_view kAttemptAnswered = "answered";
inline constexpr std::string_view kAttemptStale = "stale";  // a kept connection found closed
inline constexpr std::string_view kAttemptConnectFailed = "connect_failed";
inline constexpr std::string_view kAttemptFailed = "failed";

// An error text in a record is cut to this many bytes: it may quote a server's answer.
inline constexpr size_t kMaxReasonBytes = 1024;

struct Attempt {
  std::string address;  // "ip:port"
  std::string_view outcome;
  Clock::duration took{};
};

// The DLP side of one decision, filled as the exchange goes. Written by the one call it belongs
// to, read once the call has ended: no lock.
struct Trace {
  std::string address;  // where the answer came from
  int64_t icap_status = 0;
  std::string istag;
  std::vector<Attempt> attempts;
  Clock::duration connect{};          // waiting for a connection and opening it
  Clock::duration dlp{};              // writing the request and reading the answer
  Clock::time_point connect_start{};  // of the connection attempt under way

  void Add(std::string address_text, std::string_view outcome, Clock::duration took) {
    attempts.push_back({std::move(address_text), outcome, took});
  }
};

struct Decision {
  Clock::time_point arrived{};  // the request reached the service
  Clock::time_point started{};  // its work began (after the queue)
  std::string request_id;
  std::string_view front_end;
  std::string call;  // the gRPC method, or kCallKafka
  // Kafka records only.
  std::string topic;
  int32_t partition = -1;
  int64_t offset = -1;
  std::string organization;
  std::string mode;  // fast/full, empty when the request named none
  std::string user;
  std::string client_ip;
  std::string file_name;
  std::string mime_type;
  int64_t content_bytes = 0;
  std::string content_sha256;  // empty: not computed
  std::string_view outcome;
  std::string status;  // the gRPC code name, or the Kafka result's status code
  std::string reason;  // an error text, never a block page
  bool monitor = false;
  std::string_view enforced_outcome;  // monitor mode only
  Trace dlp;
};

// The record as one JSON line (line feed included); `now` is the decision's wall-clock time.
std::string Encode(const Decision& d, std::chrono::system_clock::time_point now,
                   Clock::time_point steady_now);

}  // namespace veltrane::audit
