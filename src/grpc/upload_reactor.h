// The InspectFile uploads' reactor: the upload's messages pulled by its inspection, one read at a
// time within the upload budget and pace; and the refusal of an upload before it starts.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <memory>
#include <string_view>

#include "audit/auditor.h"
#include "dlp/interactor.h"
#include "exec/pool.h"
#include "grpc/caps.h"
#include "grpc/server.h"
#include "log/logger.h"
#include "veltrane/veltrane.grpc.pb.h"

namespace veltrane::grpcapi {

inline constexpr std::string_view kInspectFile = "InspectFile";

// An upload that runs: its window has been reserved in `budget` and is given back when the
// reactor goes; it counts in `running` for its life. The reactor deletes itself once done.
::grpc::ServerReadReactor<InspectFileRequest>* NewUploadReactor(
    ::grpc::CallbackServerContext* sc, const log::Logger& logger, const dlp::Inspector& it,
    const UploadPace& pace, std::atomic<int64_t>& running, const RefusedHook& refused,
    UploadBudget& budget, exec::Pool& pool, std::shared_ptr<const audit::Auditor> auditor);
// An upload refused before its first message, with `status`.
::grpc::ServerReadReactor<InspectFileRequest>* NewRefusal(::grpc::Status status);

}  // namespace veltrane::grpcapi
