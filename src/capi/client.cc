/*
 * Fetches one organization's DLP settings with a single blocking gRPC call and builds the domain's
 * Settings from the answer. New refuses a bad timeout or a null connection, so Settings uses the
 * stub and the timeout without checking them again. A failed call, template or settings is wrapped
 * under its own error text. Nothing is retried or cached here.
 */
#include "capi/client.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "api_client/api_client.grpc.pb.h"
#include "rpc/code_names.h"

namespace veltrane::capi {

class StubHolder {
 public:
  explicit StubHolder(std::shared_ptr<::grpc::Channel> conn)
      : stub(::proto::ApiClients::NewStub(conn)) {}
  std::unique_ptr<::proto::ApiClients::Stub> stub;
};

Expected<std::unique_ptr<Client>> Client::New(std::shared_ptr<::grpc::Channel> conn,
                                              std::chrono::nanoseconds request_timeout) {
  // The cast cuts towards zero, so anything under one millisecond is refused like zero: 999
  // microseconds count as 0. The value kept below is the uncut one.
  if (std::chrono::duration_cast<std::chrono::milliseconds>(request_timeout).count() <= 0) {
    return Fail(std::string(kErrInvalidRequestTimeout));
  }
  if (!conn) return Fail("no platform API connection");
  std::unique_ptr<Client> c(new Client());
  c->stub_ = std::make_unique<StubHolder>(std::move(conn));
  c->request_timeout_ = request_timeout;
  return c;
}

// Defined here because unique_ptr needs the complete StubHolder to delete it.
Client::~Client() = default;

Expected<domain::Settings> Client::Settings(const Context& ctx,
                                            const domain::OrganizationID& org) const {
  // The earlier of the caller's deadline and the request timeout.
  auto deadline = std::chrono::steady_clock::now() + request_timeout_;
  if (ctx.deadline && *ctx.deadline < deadline) deadline = *ctx.deadline;
  ::grpc::ClientContext call;
  // gRPC takes a wall-clock deadline here, so the time left is carried over: 3 s left becomes now
  // plus 3 s. One already past ends the call with DEADLINE_EXCEEDED.
  call.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        deadline - std::chrono::steady_clock::now()));
  for (const auto& [k, v] : ctx.outgoing_metadata) call.AddMetadata(k, v);

  ::proto::GetDLPSettingsRequest req;
  req.set_organizationid(org.String());
  ::proto::GetDLPSettingsResponse resp;
  const auto st = stub_->stub->GetDLPSettings(&call, req, &resp);
  if (!st.ok()) {
    return Fail(Error::Wrap(kErrGRPCCallFailed, Error(fmt::format("rpc error: code = {} desc = {}",
                                                                  rpc::CodeName(st.error_code()),
                                                                  st.error_message()))));
  }
  auto tmpl = domain::NewTemplate(resp.icaptemplate());
  if (!tmpl) return std::unexpected(Error::Wrap(kErrParseTemplate, tmpl.error()));
  auto tls = std::make_shared<const domain::TLS>(
      domain::TLS{resp.has_tls() && resp.tls().enabled(), resp.has_tls() && resp.tls().verify()});
  auto settings =
      domain::NewSettings(resp.host(), static_cast<int64_t>(resp.port()), resp.fullcheckpath(),
                          resp.fastcheckpath(), std::move(tls), std::move(*tmpl));
  if (!settings) return std::unexpected(Error::Wrap(kErrParseSettings, settings.error()));
  return settings;
}

}  // namespace veltrane::capi
