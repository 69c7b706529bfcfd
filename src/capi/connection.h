// Client connections to the platform API: plaintext or mutual TLS, one host or several spread
// round robin. Connections open lazily and reconnect by themselves.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "domain/error.h"

namespace grpc {
class Channel;
class ChannelCredentials;
}  // namespace grpc

namespace veltrane::capi {

struct ConnectionConfig {
  std::vector<std::string> hosts;
  bool tls = false;
  std::string cert_file;
  std::string key_file;
  std::string ca_file;
  bool skip_verify = false;
};

Expected<std::shared_ptr<::grpc::Channel>> NewConnection(const ConnectionConfig& cfg);

// Plaintext when TLS is off; otherwise the client certificate, the CA file as the only roots,
// and server verification unless skipped.
Expected<std::shared_ptr<::grpc::ChannelCredentials>> MakeTLSCredentials(
    const ConnectionConfig& cfg);

}  // namespace veltrane::capi
