// The platform settings client: one organization's DLP settings from GetDLPSettings, with a
// per-call deadline, turned into the domain's Settings.
#pragma once

#include <chrono>
#include <memory>

#include "dlp/client.h"

namespace grpc {
class Channel;
}

namespace veltrane::capi {

inline constexpr std::string_view kErrInvalidRequestTimeout = "invalid request timeout value";
inline constexpr std::string_view kErrGRPCCallFailed = "grpc call failed";
inline constexpr std::string_view kErrParseTemplate = "failed to parse template";
inline constexpr std::string_view kErrParseSettings = "failed to parse settings";

// Only declared here, so users of this header do not pull in the generated gRPC code.
class StubHolder;

class Client final : public dlp::SettingsClient {
 public:
  // Fails on a timeout under one millisecond or a null connection.
  static Expected<std::unique_ptr<Client>> New(std::shared_ptr<::grpc::Channel> conn,
                                               std::chrono::nanoseconds request_timeout);
  ~Client() override;

  // Blocks until the answer or the deadline. It changes no member, and each call has its own
  // context, so calls share just the stub.
  Expected<domain::Settings> Settings(const Context& ctx,
                                      const domain::OrganizationID& org) const override;

 private:
  Client() = default;
  std::unique_ptr<StubHolder> stub_;
  // Set once by New; the time is counted afresh for each call.
  std::chrono::nanoseconds request_timeout_{};
};

}  // namespace veltrane::capi
