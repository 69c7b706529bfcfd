/*
 * Runs the four inspection calls against the inspector and words their results as gRPC statuses.
 * The two newer calls check organization, mode and parameters in that order, stop at the first
 * that fails, and report the verdict as the status itself. The two older ones pass their fields
 * straight on and put the verdict in the response, keeping the status for failures. An uploaded
 * file is not gathered here first: the inspector pulls it through a chain of streams that ends at
 * the caller's messages. Texts from outside go through Outcome, which keeps them within the wire
 * limit.
 */
#include "grpc/handlers.h"

#include <fmt/format.h>

#include <algorithm>

#include "audit/digest.h"
#include "grpc/decisions.h"
#include "grpc/upload.h"

namespace veltrane::grpcapi {
namespace {

using ::grpc::Status;
using ::grpc::StatusCode;

// Bytes a status message byte takes on the wire: gRPC percent-encodes all but printable ASCII.
size_t EncodedSize(unsigned char c) { return (c < 0x20 || c > 0x7E || c == '%') ? 3 : 1; }

// A status whose message may carry outside text (a block page, an error quoting an answer).
Status Outcome(StatusCode code, std::string message) {
  return Status(code, CapStatusMessage(std::move(message)));
}

// Lets the handler keep the upload (and learn whether it was closed) while the request owns the
// content it reads through.
class Borrowed final : public domain::ContentStream {
 public:
  explicit Borrowed(domain::ContentStream& s) : s_(s) {}
  domain::ReadResult Read(std::span<char> buf) override { return s_.Read(buf); }
  veltrane::Status Close() override { return s_.Close(); }
  bool Lends() const override { return s_.Lends(); }
  domain::ReadResult Lend(size_t max, std::string_view* view) override {
    return s_.Lend(max, view);
  }

 private:
  // Not owned: the stream has to outlive this wrapper, which may be moved away inside a request.
  domain::ContentStream& s_;
};

Expected<domain::OrganizationID> Organization(std::string_view id, Status* status) {
  auto org = domain::NewOrganizationID(id);
  if (!org) {
    *status = Outcome(StatusCode::INVALID_ARGUMENT,
                      fmt::format("invalid organization id: {}", org.error().Text()));
  }
  return org;
}

std::optional<domain::Mode> ModeOf(int mode, Status* status) {
  switch (mode) {
    case INSPECTION_MODE_FAST:
      return domain::Mode(domain::kModeFast);
    case INSPECTION_MODE_FULL:
      return domain::Mode(domain::kModeFull);
    case INSPECTION_MODE_UNSPECIFIED:
      *status = Status(StatusCode::INVALID_ARGUMENT, std::string(kErrNoMode));
      return std::nullopt;
    // Proto3 enums are open, so a number the schema does not name, such as 7, arrives here
    // unchanged.
    default:
      *status =
          Status(StatusCode::INVALID_ARGUMENT, fmt::format("invalid inspection mode: {}", mode));
      return std::nullopt;
  }
}

Status InvalidParameters(const Error& err) {
  return Outcome(StatusCode::INVALID_ARGUMENT, fmt::format("invalid parameters: {}", err.Text()));
}

// A verdict, or the interactor's failure, as the call's status.
Status Verdict(const Expected<domain::Result>& result) {
  if (!result) {
    // No connection to the DLP server was free in time: overload, as when the service's own cap
    // is reached, so callers back off instead of counting it as a fault.
    const StatusCode code = result.error().Is(ErrorKind::kExhausted)
                                ? StatusCode::RESOURCE_EXHAUSTED
                                : StatusCode::INTERNAL;
    return Outcome(code, fmt::format("inspection failed: {}", result.error().Text()));
  }
  if (result->IsSuccess()) return Status::OK;
  // The block page is sent without a prefix, so the caller can show the message as it stands, up
  // to the size cap.
  if (result->IsForbidden()) return Outcome(StatusCode::PERMISSION_DENIED, result->message);
  // Neither a success nor a block: a result of 500 with the text "x" becomes "inspection failed:
  // x".
  return Outcome(StatusCode::INTERNAL, fmt::format("inspection failed: {}", result->message));
}

template <typename Map>
void CopyMetadata(const Map& metadata, domain::Request& req) {
  for (const auto& [k, v] : metadata) req.AddMetadata(k, v);
}

}  // namespace

std::string CapStatusMessage(std::string message) {
  size_t encoded = 0;
  size_t cut = 0;  // end of the last whole character that fits
  // Goes character by character, adding up wire bytes. A three-byte character costs 9, so 455 of
  // them take 4095; the next would make 4104, and the message is cut at 1365 bytes. Testing before
  // adding keeps a character from being split.
  for (size_t i = 0; i < message.size();) {
    const auto lead = static_cast<unsigned char>(message[i]);
    // Stays 1 for ASCII and also for a stray continuation byte, so malformed text still moves the
    // loop forward.
    size_t len = 1;
    if (lead >= 0xF0) {
      len = 4;
    } else if (lead >= 0xE0) {
      len = 3;
    } else if (lead >= 0xC0) {
      len = 2;
    }
    // A lead byte near the end may promise more bytes than are left; without this the cost loop
    // would read past the message.
    len = std::min(len, message.size() - i);
    size_t cost = 0;
    for (size_t j = i; j < i + len; ++j)
      cost += EncodedSize(static_cast<unsigned char>(message[j]));
    if (encoded + cost > kMaxStatusMessageBytes) {
      message.resize(cut);
      return message;
    }
    encoded += cost;
    i += len;
    cut = i;
  }
  return message;
}

StatusCode CodeForFailure(const Context& ctx, const Error& err) {
  // Tested before cancellation, because a call past its deadline may count as cancelled too and
  // the deadline is the more exact answer. With neither, and no exhaustion, the code is UNKNOWN.
  if (ctx.deadline && Context::Clock::now() >= *ctx.deadline) return StatusCode::DEADLINE_EXCEEDED;
  if (ctx.Cancelled() || err.Is(ErrorKind::kCancelled)) return StatusCode::CANCELLED;
  if (err.Is(ErrorKind::kExhausted)) return StatusCode::RESOURCE_EXHAUSTED;
  return StatusCode::UNKNOWN;
}

Status InspectText(const Context& ctx, const dlp::Inspector& it, const InspectTextRequest& req) {
  // Written by the helpers below only when they fail, and returned just then.
  Status refused;
  auto org = Organization(req.organization_id(), &refused);
  if (!org) return refused;
  auto mode = ModeOf(req.mode(), &refused);
  if (!mode) return refused;
  auto request = domain::NewTextRequest(req.http_method(), req.http_url(), *mode, req.content());
  if (!request) return InvalidParameters(request.error());
  // Metadata is added to the finished request, so it plays no part in the parameter check above.
  CopyMetadata(req.metadata(), *request);
  return Verdict(it.SendToInspection(ctx, *org, std::move(*request)));
}

Status InspectFile(const Context& ctx, const dlp::Inspector& it, UploadStream& upload,
                   audit::Decision* d, bool digest) {
  InspectFileRequest first;
  if (!upload.Read(&first)) {
    // A false Read alone does not tell a clean end from a broken one; a failure keeps its own code
    // here, such as CANCELLED.
    if (auto failure = upload.ReadFailure()) {
      return Outcome(failure->error_code(),
                     fmt::format("failed to receive stream: {}", failure->error_message()));
    }
    return Status::OK;  // nothing was uploaded: nothing to inspect
  }
  if (first.message_case() != InspectFileRequest::kFileInfo) {
    return Status(StatusCode::INVALID_ARGUMENT, std::string(kErrInvalidFileInfo));
  }
  const InspectFileInfo& info = first.fileinfo();
  // Done ahead of the checks, so that an upload refused for its organization or mode still has its
  // fields in the decision.
  if (d != nullptr) Describe(info, *d);
  Status refused;
  auto org = Organization(info.organization_id(), &refused);
  if (!org) return refused;
  auto mode = ModeOf(info.mode(), &refused);
  if (!mode) return refused;

  // Gets the declared size to hold the upload to: with 4 declared, both an upload of 2 bytes and
  // one of 5 fail.
  StreamReaderCloser stream(upload, info.filesize());
  std::unique_ptr<domain::ContentStream> content = std::make_unique<Borrowed>(stream);
  std::optional<audit::BackgroundDigest> sha;
  if (d != nullptr) {
    // True from three hardware threads up; a count of 0, which means unknown, gives false.
    if (digest) sha.emplace(std::thread::hardware_concurrency() > 2, ctx.waiter);
    // The wrapper is needed even without a digest, as it counts the bytes. It writes the count
    // through the pointer, so the decision must stay alive while the content is read.
    content = std::make_unique<audit::HashingStream>(std::move(content), sha ? &*sha : nullptr,
                                                     &d->content_bytes);
  }
  auto request = domain::NewFileRequest(info.http_method(), info.http_url(), *mode, content,
                                        info.filesize(), info.mime_type(), info.name());
  if (!request) return InvalidParameters(request.error());
  CopyMetadata(info.metadata(), *request);
  auto verdict = Verdict(it.SendToInspection(ctx, *org, std::move(*request)));
  // Asked for only after the inspection has returned, since the content is hashed while the
  // inspector reads it.
  if (sha) d->content_sha256 = sha->Hex();
  return verdict;
}

Status SendTextToInspection(const Context& ctx, const dlp::Inspector& it,
                            const SendTextToInspectionRequest& req, InspectionResponse* resp) {
  auto result = it.SendTextToFastInspection(ctx, req.request_method(), req.request_url(),
                                            req.client_ip(), req.username(), req.data());
  // On failure the response is left as it was and the code depends on the call's context: the same
  // error is DEADLINE_EXCEEDED once the deadline has passed.
  if (!result) {
    return Outcome(CodeForFailure(ctx, result.error()),
                   fmt::format("delivery SendTextToInspection error: {}", result.error().Text()));
  }
  resp->set_status_code(static_cast<int32_t>(result->status_code));
  resp->set_inspection_message(result->message);
  return Status::OK;
}

Status SendFileToInspection(const Context& ctx, const dlp::Inspector& it,
                            const SendFileToInspectionRequest& req, InspectionResponse* resp) {
  auto result =
      it.SendFileToFastInspection(ctx, req.request_method(), req.request_url(), req.client_ip(),
                                  req.username(), req.filename(), req.data());
  if (!result) {
    return Outcome(
        CodeForFailure(ctx, result.error()),
        fmt::format("delivery SendFileToFastInspection error: {}", result.error().Text()));
  }
  // A block is no failure here: 403 and its page travel in the response under an OK status.
  resp->set_status_code(static_cast<int32_t>(result->status_code));
  resp->set_inspection_message(result->message);
  return Status::OK;
}

}  // namespace veltrane::grpcapi
