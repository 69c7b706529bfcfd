// gRPC status code names as the platform's logs and error texts spell them ("PermissionDenied").
#pragma once

#include <fmt/format.h>
#include <grpcpp/support/status_code_enum.h>

#include <string>

namespace veltrane::rpc {

inline std::string CodeName(::grpc::StatusCode code) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const auto i = static_cast<size_t>(code);
  return i < std::size(kNames) ? kNames[i] : fmt::format("Code({})", i);
}

}  // namespace veltrane::rpc
