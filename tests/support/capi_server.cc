/*
 * Runs a gRPC server inside the test process that answers GetDLPSettings from a map filled by the
 * test. The handler runs on gRPC's threads while the test calls Set and reads the records from its
 * own, so the map and both lists are used under one mutex in Impl. Answers can be set or replaced
 * while the server runs, and the next lookup sees them.
 */
#include "support/capi_server.h"

#include <grpcpp/grpcpp.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "api_client/api_client.grpc.pb.h"

namespace veltrane::testing {

class CAPIServer::Impl final : public ::proto::ApiClients::Service {
 public:
  explicit Impl(CAPIServer* owner) : owner_(owner) {}
  ::grpc::Status GetDLPSettings(::grpc::ServerContext* ctx,
                                const ::proto::GetDLPSettingsRequest* req,
                                ::proto::GetDLPSettingsResponse* resp) override {
    ++owner_->calls;
    // The call is counted before the stall, so a test can see it arrive while it hangs. The sleep
    // comes before the lock, so that a stalled call holds up neither Set nor other calls.
    std::this_thread::sleep_for(owner_->stall);
    std::lock_guard lock(mu);
    auto id = ctx->client_metadata().find("x-request-id");
    // A call without the header is recorded as an empty id, which keeps ids and orgs in step: the
    // same index means the same call. Calls that end in NOT_FOUND are recorded as well.
    ids.push_back(id == ctx->client_metadata().end()
                      ? ""
                      : std::string(id->second.data(), id->second.size()));
    orgs.push_back(req->organizationid());
    auto it = answers.find(req->organizationid());
    if (it == answers.end())
      return ::grpc::Status(::grpc::StatusCode::NOT_FOUND, "organization not found");
    *resp = it->second;
    return ::grpc::Status::OK;
  }
  CAPIServer* owner_;
  std::mutex mu;
  std::map<std::string, ::proto::GetDLPSettingsResponse> answers;
  std::vector<std::string> ids, orgs;
};

namespace {
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

CAPIServer::CAPIServer(std::optional<TLSFiles> tls) : impl_(std::make_unique<Impl>(this)) {
  std::shared_ptr<::grpc::ServerCredentials> creds = ::grpc::InsecureServerCredentials();
  if (tls) {
    ::grpc::SslServerCredentialsOptions o(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    o.pem_root_certs = Read(tls->ca);
    o.pem_key_cert_pairs.push_back({Read(tls->key), Read(tls->cert)});
    creds = ::grpc::SslServerCredentials(o);
  }
  ::grpc::ServerBuilder b;
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Port 0 lets the kernel choose, and the chosen port is written to port_ only by BuildAndStart.
  // Port sharing is off, so another server cannot bind the same port and take some of the calls.
  b.AddListeningPort("127.0.0.1:0", creds, &port_);
  b.RegisterService(impl_.get());
  server_ = b.BuildAndStart();
}

// Calls still running after a second are cancelled. server_ is declared after impl_ and so
// destroyed before it, as gRPC needs the registered service to outlive the server.
CAPIServer::~CAPIServer() {
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

void CAPIServer::Set(const std::string& org, ::proto::GetDLPSettingsResponse answer) {
  std::lock_guard lock(impl_->mu);
  impl_->answers[org] = std::move(answer);
}

std::vector<std::string> CAPIServer::RequestIDs() {
  std::lock_guard lock(impl_->mu);
  return impl_->ids;
}

std::vector<std::string> CAPIServer::Organizations() {
  std::lock_guard lock(impl_->mu);
  return impl_->orgs;
}

}  // namespace veltrane::testing
