// The Kafka road into the inspection core: request records in, result records out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dlp/interactor.h"
#include "domain/uuid.h"
#include "kafka/clients.h"
#include "kafka/results.h"
#include "log/context.h"

namespace veltrane::kafka {

inline constexpr std::string_view kFlowLoggerName = "dlp kafka adapter";
inline constexpr std::string_view kWriterLoggerName = "dlp writer kafka adapter";
inline constexpr std::string_view kDataTypeHeader = "dataType";
inline constexpr std::string_view kMsgAcksZero =
    "kafka writer runs with required_acks 0: results are not confirmed by the broker";
inline constexpr std::string_view kDataTypeText = "text";
inline constexpr std::string_view kDataTypeFile = "file";
inline constexpr std::string_view kErrIncorrectDataType = "incorrect data type";
inline constexpr std::string_view kErrInvalidDataType = "invalid data type";
inline constexpr std::string_view kErrHandleFailed = "failed to handle message";
inline constexpr std::string_view kErrUnmarshal = "unmarshal error";

// A request as decoded from its JSON value.
struct InspectionRequest {
  domain::UUID id{};
  bool is_fast_mode = false;
  std::string request_method, request_url, client_ip, username, filename, data;
};

// Decodes only "id" (absent or null: the all-zero id).
Expected<domain::UUID> DecodeMessageID(std::string_view json);
// Decodes the text or the file format (file data is Base64).
Expected<InspectionRequest> DecodeRequest(std::string_view json, bool file);

// {"id","status_code","inspection_message"[,"error"]} with Go-style escaping.
std::string EncodeResult(const domain::UUID& id, const std::optional<domain::Result>& result,
                         const std::optional<Error>& err);

// How much of the request stream is in flight at once: records handed to the inspection and
// not yet answered (their result not yet delivered).
struct FlowLimits {
  size_t records = 1024;
  size_t bytes = 64 << 20;  // a larger record is taken alone
  size_t workers = 0;       // inspections at once; 0: from the number of cores
};

// What the flow reports to the service's metrics; each hook may be left empty.
struct FlowCounters {
  std::function<void()> read;            // a record taken
  std::function<void()> written;         // a result delivered
  std::function<void(size_t)> given_up;  // results given up at a stop
  std::function<void()> committed;       // a record finished and handed to the commit
  std::function<void()> refused;         // a record that cannot be decoded into a request
};

// Reads request records and hands them to a pool of workers, which decode them, have the
// interactor inspect them in fast or full mode and send a result with the request's id. Records
// finish out of order; the reader commits each partition only up to its first unfinished record.
class Flow {
 public:
  Flow(const log::Logger& service_logger, const dlp::Inspector& it, ResultWriter& writer,
       std::unique_ptr<MessageReader> reader, FlowLimits limits = {}, FlowCounters counters = {});
  // Drains (see Drain) with a bound of its own, unless drained already.
  ~Flow();

  // Starts the fetch task and the workers and returns at once.
  void Fetch(const Context& ctx);
  // Records read and not yet answered when a drain began: how many got their delivered result,
  // and how many were cut off (left uncommitted, to be read again).
  struct DrainReport {
    int64_t finished = 0;
    int64_t cut = 0;
  };
  // Stops fetching and lets the workers answer every record read, until `deadline`; then gives up
  // what is left. The flow takes no more records afterwards.
  DrainReport Drain(std::chrono::steady_clock::time_point deadline);
  // One record: decode, inspect, send the answer. `finished` runs once the answer was delivered
  // (at once when none is owed).
  void Handle(const Context& ctx, const Message& msg, std::function<void()> finished = {});

 private:
  void Loop(Context ctx);
  void Work(Context ctx);
  void HandleRecord(const Context& ctx, const Message& msg, const std::function<void()>& finished);
  void Release(size_t bytes);
  // `finished`, counted as a delivered result.
  std::function<void()> Delivered(std::function<void()> finished) const;

  log::Logger logger_;
  const dlp::Inspector& it_;
  ResultWriter& writer_;
  std::unique_ptr<MessageReader> reader_;
  FlowLimits limits_;
  FlowCounters counters_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> fetching_{true};
  bool drained_ = false;
  std::thread task_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable room_;  // the window has room again
  std::condition_variable work_;  // a record is queued
  std::deque<Message> queue_;     // read, waiting for a worker
  size_t in_flight_ = 0;          // read and not finished
  size_t in_flight_bytes_ = 0;
};

}  // namespace veltrane::kafka
