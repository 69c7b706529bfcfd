// The gRPC calls' decisions: what each request says of itself for its record, what a call's
// status comes to, and the monitor mode's answer in place of a block, an error or a refusal.
#pragma once

#include <grpcpp/support/status.h>

#include <string_view>

#include "audit/auditor.h"
#include "veltrane/veltrane.pb.h"

namespace veltrane::grpcapi {

// The request's own fields for its record; `digest`: its content's SHA-256 as well.
void Describe(const InspectTextRequest& req, bool digest, audit::Decision& d);
void Describe(const SendTextToInspectionRequest& req, bool digest, audit::Decision& d);
void Describe(const SendFileToInspectionRequest& req, bool digest, audit::Decision& d);
// An upload's first message (its content is counted and hashed as it passes).
void Describe(const InspectFileInfo& info, audit::Decision& d);

// What enforce mode answers with `status` (and, for the two older calls, `resp`'s verdict).
std::string_view OutcomeOf(const ::grpc::Status& status, const InspectionResponse* resp);

// Settles the decision: its outcome, status and reason, in monitor mode the pass the caller gets
// instead (for the older calls through `resp`, which may be null otherwise), and its record.
// Returns the status to send.
::grpc::Status Decide(const audit::Auditor& auditor, audit::Decision& d, ::grpc::Status status,
                      InspectionResponse* resp);

}  // namespace veltrane::grpcapi
