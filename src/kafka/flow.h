// The Kafka road into the inspection core: request records in, result records out.
#pragma once

#include <atomic>
#include <boost/json/object.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audit/auditor.h"
#include "dlp/interactor.h"
#include "domain/uuid.h"
#include "exec/pool.h"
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
inline constexpr std::string_view kMsgCloseAbandoned =
    "kafka reader did not close in time: the last commits may be lost";
// What a result says in place of one the broker refused for good.
inline constexpr std::string_view kErrResultRefused = "result refused for good by the broker";
// The largest inspection message a result carries, as encoded (escapes counted): well below the
// producer's 1,000,000-byte record limit. A longer block page is cut, and the result then says
// so under kResultCutKey. Error texts are ours and short; they get a smaller cap.
inline constexpr size_t kMaxResultTextBytes = 256 << 10;
inline constexpr size_t kMaxResultErrorBytes = 8 << 10;
// The most a result record can take, its fixed fields included: what each record in flight
// holds in the window for its result until the result is delivered.
inline constexpr size_t kMaxResultBytes = kMaxResultTextBytes + kMaxResultErrorBytes + 256;
inline constexpr std::string_view kResultCutKey = "inspection_message_truncated";

// A request as decoded from its JSON value.
struct InspectionRequest {
  domain::UUID id{};
  bool is_fast_mode = false;
  std::string request_method, request_url, client_ip, username, filename, data;
};

// A request record's value, parsed once for both decodings below (JSON null: an empty object).
Expected<boost::json::object> ParseRecord(std::string_view json);
// Decodes only "id" (absent or null: the all-zero id).
Expected<domain::UUID> DecodeMessageID(const boost::json::object& record);
Expected<domain::UUID> DecodeMessageID(std::string_view json);
// Decodes the text or the file format (file data is Base64).
Expected<InspectionRequest> DecodeRequest(const boost::json::object& record, bool file);
Expected<InspectionRequest> DecodeRequest(std::string_view json, bool file);

// {"id","status_code","inspection_message"[,"inspection_message_truncated"][,"error"]} with
// Go-style escaping; texts longer than kMaxResultTextBytes encoded are cut.
std::string EncodeResult(const domain::UUID& id, const std::optional<domain::Result>& result,
                         const std::optional<Error>& err);

// How much of the request stream is in flight at once: records handed to the inspection and
// not yet answered, each with its request bytes and its result's: room for the largest result
// (kMaxResultBytes) while it is inspected, then its encoded size until it is delivered, so that
// results the broker does not take stay within the window.
struct FlowLimits {
  size_t records = 1024;
  size_t bytes = 64 << 20;  // a larger record is taken alone
};

// What the flow reports to the service's metrics; each hook may be left empty.
struct FlowCounters {
  std::function<void()> read;            // a record taken
  std::function<void()> written;         // a result delivered
  std::function<void(size_t)> given_up;  // results given up at a stop
  std::function<void()> committed;       // a record finished and handed to the commit
  std::function<void()> refused;         // a record that cannot be decoded into a request
  std::function<void()> undeliverable;   // a result the broker refused for good
};

// Decisions on records: the monitor mode and the record of each (the auditor outlives the flow).
struct FlowAudit {
  const audit::AuditorSlot* auditors = nullptr;  // the auditor in force, if any
  std::string topic;                             // the request topic, for the records
};

// Reads request records and runs each as a call on the worker pool, which decodes it, has the
// interactor inspect it in fast or full mode and sends a result with the request's id. The
// window, not a number of threads, bounds the records in flight: a slow DLP server costs
// latency, not throughput. Records finish out of order; the reader commits each partition only
// up to its first unfinished record.
class Flow {
 public:
  // `pool` runs the inspections (the gRPC calls' pool); without one the flow keeps its own.
  Flow(const log::Logger& service_logger, const dlp::Inspector& it, ResultWriter& writer,
       std::unique_ptr<MessageReader> reader, FlowLimits limits = {}, FlowCounters counters = {},
       exec::Pool* pool = nullptr, FlowAudit audit = {});
  // Drains (see Drain) with a bound of its own, unless drained already.
  ~Flow();

  // Starts the fetch task and returns at once.
  void Fetch(const Context& ctx);
  // Records read and not yet answered when a drain began: how many got their delivered result,
  // and how many were cut off (left uncommitted, to be read again).
  struct DrainReport {
    int64_t finished = 0;
    int64_t cut = 0;
  };
  // Stops fetching and lets the records read be answered until `deadline`; then cuts the
  // inspections still running and gives up the results not delivered. Last, the reader commits
  // what is finished and leaves its group. The flow takes no more records afterwards.
  DrainReport Drain(std::chrono::steady_clock::time_point deadline);
  // One record: decode, inspect, send the answer. `ended` runs once: true when the record is
  // finished (its answer delivered, or none owed), false when a drain cut it off unanswered.
  void Handle(const Context& ctx, const Message& msg, std::function<void(bool)> ended = {});

 private:
  void Loop(Context ctx);
  void Run(const Context& task_ctx, Message msg, exec::Waiter& w, audit::Clock::time_point read_at);
  // `held`: the window bytes kept for the record's result, when it came through the window: room
  // for the largest result until its result is encoded, then the result's own size.
  void Process(const Context& ctx, const Message& msg, const std::function<void(bool)>& ended,
               const std::shared_ptr<size_t>& held, audit::Clock::time_point read_at);
  void HandleRecord(const Context& ctx, const Message& msg, const std::function<void(bool)>& ended,
                    const std::shared_ptr<size_t>& held, audit::Decision* d,
                    const audit::Auditor* auditor);
  // Settles a record's decision (when decisions are kept): in monitor mode a block or an error
  // becomes a pass, which is what is sent.
  static void Decide(const audit::Auditor* auditor, audit::Decision* d,
                     std::optional<domain::Result>& result, std::optional<Error>& err);
  void Send(const domain::UUID& id, const std::string& id_text,
            const std::optional<domain::Result>& result, const std::optional<Error>& err,
            const std::function<void(bool)>& ended, const std::shared_ptr<size_t>& held);
  void Release(size_t records, size_t bytes, const std::shared_ptr<size_t>& held);
  // Under mu_: whether the reader may take another record now; and whether a reader that found
  // the window full may go on, which waits for an eighth of the window to be free so that it
  // wakes once per few records ended, not once per record.
  bool Room() const;
  bool Refilled() const;
  // Under mu_: whether a change just made is one a waiter is waiting for.
  bool Wanted() const { return drained_ || (loop_waiting_ && Refilled()); }

  log::Logger logger_;
  const dlp::Inspector& it_;
  ResultWriter& writer_;
  std::shared_ptr<MessageReader> reader_;  // shared with a close that outlasts the drain
  FlowLimits limits_;
  FlowCounters counters_;
  FlowAudit audit_;
  std::unique_ptr<exec::Pool> own_pool_;
  exec::Pool* pool_;
  std::thread task_;
  std::atomic<bool> cut_{false};  // a drain's deadline passed: inspections end now
  std::mutex mu_;
  std::condition_variable changed_;  // room in the window, a record ended, a call returned
  bool loop_waiting_ = false;        // the reader waits for the window to refill
  bool fetching_ = true;
  bool drained_ = false;
  size_t in_flight_ = 0;  // read and not ended
  size_t in_flight_bytes_ = 0;
  size_t running_ = 0;               // calls on the pool
  std::set<exec::Waiter*> waiting_;  // their waiters, woken at a cut
  int64_t finished_ = 0;             // records finished since the start
};

}  // namespace veltrane::kafka
