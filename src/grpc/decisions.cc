/*
 * Fills a call's audit decision and settles what its caller is told. A Describe overload copies
 * the request's own fields into the decision; later Decide maps the finished status, and for the
 * older calls the response, to an outcome through OutcomeOf, has the decision recorded and returns
 * the status to send. In monitor mode the answer may become a pass while the decision keeps the
 * enforced outcome beside it. Describe has to run before Decide, which hands the decision to the
 * auditor.
 */
#include "grpc/decisions.h"

#include "audit/digest.h"
#include "dlp/interactor.h"
#include "domain/domain.h"
#include "rpc/code_names.h"

namespace veltrane::grpcapi {
namespace {

using ::grpc::StatusCode;

std::string_view ModeName(int mode) {
  switch (mode) {
    case INSPECTION_MODE_FAST:
      return domain::kModeFast;
    case INSPECTION_MODE_FULL:
      return domain::kModeFull;
    // An unspecified or unknown mode is recorded as empty text; refusing it is left to the
    // handler.
    default:
      return {};
  }
}

template <typename Map>
std::string Meta(const Map& metadata, std::string_view key) {
  auto it = metadata.find(std::string(key));
  return it == metadata.end() ? std::string() : it->second;
}

void Content(std::string_view content, bool digest, audit::Decision& d) {
  // The size is recorded either way; the hash takes a pass over the whole content, so it is made
  // only when asked for.
  d.content_bytes = static_cast<int64_t>(content.size());
  if (digest) d.content_sha256 = audit::Sha256Hex(content);
}

}  // namespace

void Describe(const InspectTextRequest& req, bool digest, audit::Decision& d) {
  d.organization = std::string(domain::TrimSpace(req.organization_id()));
  d.mode = std::string(ModeName(req.mode()));
  d.user = Meta(req.metadata(), dlp::kMetaUserName);
  d.client_ip = Meta(req.metadata(), dlp::kMetaClientIP);
  Content(req.content(), digest, d);
}

void Describe(const SendTextToInspectionRequest& req, bool digest, audit::Decision& d) {
  d.mode = std::string(domain::kModeFast);
  d.user = req.username();
  d.client_ip = req.client_ip();
  Content(req.data(), digest, d);
}

void Describe(const SendFileToInspectionRequest& req, bool digest, audit::Decision& d) {
  d.mode = std::string(domain::kModeFast);
  d.user = req.username();
  d.client_ip = req.client_ip();
  d.file_name = req.filename();
  d.mime_type = std::string(dlp::kFileContentType);
  Content(req.data(), digest, d);
}

void Describe(const InspectFileInfo& info, audit::Decision& d) {
  d.organization = std::string(domain::TrimSpace(info.organization_id()));
  d.mode = std::string(ModeName(info.mode()));
  d.user = Meta(info.metadata(), dlp::kMetaUserName);
  d.client_ip = Meta(info.metadata(), dlp::kMetaClientIP);
  d.file_name = info.name();
  d.mime_type = info.mime_type();
}

std::string_view OutcomeOf(const ::grpc::Status& status, const InspectionResponse* resp) {
  switch (status.error_code()) {
    case StatusCode::OK:
      // The older calls carry their verdict under an OK status: 299 passes, 403 blocks, and 300 or
      // 500 is an error.
      if (resp == nullptr || resp->status_code() < 300) return audit::kPass;
      return resp->status_code() == 403 ? audit::kBlock : audit::kError;
    case StatusCode::PERMISSION_DENIED:
      return audit::kBlock;
    case StatusCode::INVALID_ARGUMENT:
      return audit::kInvalid;
    case StatusCode::RESOURCE_EXHAUSTED:
      return audit::kRefused;
    case StatusCode::CANCELLED:
      return audit::kCancelled;
    default:
      // The older calls tell a request they could not build by its error text.
      if (resp != nullptr &&
          status.error_message().find(dlp::kErrCreateRequest) != std::string::npos) {
        return audit::kInvalid;
      }
      return audit::kError;
  }
}

::grpc::Status Decide(const audit::Auditor& auditor, audit::Decision& d, ::grpc::Status status,
                      InspectionResponse* resp) {
  const std::string_view enforced = OutcomeOf(status, resp);
  // A block page is the server's text about the content: never in a record.
  if (!status.ok() && enforced != audit::kBlock) d.reason = status.error_message();
  d.outcome = audit::Answered(d.monitor, enforced);
  if (d.monitor) {
    d.enforced_outcome = enforced;
    if (d.outcome != enforced) {
      // Any reason was taken from the old status above, so the record can still say why while the
      // caller sees a plain pass.
      status = ::grpc::Status::OK;
      if (resp != nullptr) {
        resp->set_status_code(200);
        resp->clear_inspection_message();
      }
    }
  }
  // Read after the replacement above, so that the record names the status that is returned.
  d.status = std::string(rpc::CodeName(status.error_code()));
  auditor.Record(d);
  return status;
}

}  // namespace veltrane::grpcapi
