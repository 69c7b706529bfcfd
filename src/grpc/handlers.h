// The four inspection handlers, apart from the gRPC server flavour: they turn messages into the
// interactor's input and verdicts and errors into statuses, so they can be tested without a
// server and run under either gRPC API.
#pragma once

#include <grpcpp/support/status.h>

#include <string_view>

#include "audit/decision.h"
#include "dlp/interactor.h"
#include "log/context.h"
#include "veltrane/veltrane.pb.h"

namespace veltrane::grpcapi {

inline constexpr std::string_view kErrNoMode = "no inspection mode specified";
inline constexpr std::string_view kErrInvalidFileInfo = "invalid file info request";

// What a status message may take on the wire: a larger one (a block page) makes callers' gRPC
// libraries refuse the whole answer, so the call would end with an error instead of its verdict.
inline constexpr size_t kMaxStatusMessageBytes = 4096;

// The longest prefix of message, cut between UTF-8 characters, whose percent-encoded form (as gRPC
// sends it) takes at most kMaxStatusMessageBytes.
std::string CapStatusMessage(std::string message);

// The messages of one InspectFile upload, received one at a time.
class UploadStream {
 public:
  virtual ~UploadStream() = default;
  // False when the upload has ended or receiving failed.
  virtual bool Read(InspectFileRequest* msg) = 0;
  // Why the last Read returned false: nothing (the caller half-closed), or the failure.
  virtual std::optional<::grpc::Status> ReadFailure() const = 0;
};

::grpc::Status InspectText(const Context& ctx, const dlp::Inspector& it,
                           const InspectTextRequest& req);
// `d`, when given, is described from the upload's first message and gets its content's size
// and, with `digest`, its SHA-256, both taken as the content passes.
::grpc::Status InspectFile(const Context& ctx, const dlp::Inspector& it, UploadStream& upload,
                           audit::Decision* d = nullptr, bool digest = false);
::grpc::Status SendTextToInspection(const Context& ctx, const dlp::Inspector& it,
                                    const SendTextToInspectionRequest& req,
                                    InspectionResponse* resp);
::grpc::Status SendFileToInspection(const Context& ctx, const dlp::Inspector& it,
                                    const SendFileToInspectionRequest& req,
                                    InspectionResponse* resp);

// The domain error's status when it comes from the call's own deadline or cancellation.
::grpc::StatusCode CodeForFailure(const Context& ctx, const Error& err);

}  // namespace veltrane::grpcapi
