// The Kafka road into the inspection core: one task reads request records, decodes them, has the
// interactor inspect them in fast or full mode, and writes a result record with the request's id.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "dlp/interactor.h"
#include "domain/uuid.h"
#include "kafka/clients.h"
#include "log/context.h"

namespace veltrane::kafka {

inline constexpr std::string_view kFlowLoggerName = "dlp kafka adapter";
inline constexpr std::string_view kWriterLoggerName = "dlp writer kafka adapter";
inline constexpr std::string_view kDataTypeHeader = "dataType";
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

// The result writer adapter.
class ResultWriter {
 public:
  ResultWriter(std::unique_ptr<MessageWriter> writer, log::Logger logger)
      : writer_(std::move(writer)), logger_(std::move(logger)) {}
  Status Send(const domain::UUID& id, const std::optional<domain::Result>& result,
              const std::optional<Error>& err);

 private:
  std::unique_ptr<MessageWriter> writer_;
  log::Logger logger_;
};

class Flow {
 public:
  Flow(const log::Logger& service_logger, const dlp::Inspector& it, ResultWriter& writer,
       std::unique_ptr<MessageReader> reader);
  ~Flow();

  // Starts the fetch task and returns at once.
  void Fetch(const Context& ctx);
  // One record: decode, inspect, answer. The record is finished when this returns.
  void Handle(const Context& ctx, const Message& msg);

 private:
  void Loop(Context ctx);
  void HandleRecord(const Context& ctx, const Message& msg);

  log::Logger logger_;
  const dlp::Inspector& it_;
  ResultWriter& writer_;
  std::unique_ptr<MessageReader> reader_;
  std::atomic<bool> stop_{false};
  std::thread task_;
};

}  // namespace veltrane::kafka
