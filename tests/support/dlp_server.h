// The bundled DLP server (c-icap with the project's configuration) started for a test binary on
// free ports: plain ICAP and ICAP over TLS with a throw-away CA.
#pragma once

#include <memory>
#include <string>

#include "support/process.h"

namespace veltrane::testing {

class DLPServer {
 public:
  // `max_keepalive_requests`: the server closes a connection after that many (-1: never).
  explicit DLPServer(int max_keepalive_requests = -1);
  ~DLPServer();
  // Stops the server (SIGTERM) and starts it again on the same ports; returns once it answers.
  void Restart();
  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  const std::string& tls_dir() const { return tls_dir_; }  // ca.pem, server.pem, client.pem ...

 private:
  void Launch();
  void WarmUp();
  int max_keepalive_requests_;
  std::string state_dir_;
  std::string tls_dir_;
  int port_ = 0;
  int tls_port_ = 0;
  std::unique_ptr<Process> proc_;
};

// One server per test binary, started on first use.
DLPServer& SharedDLPServer();

// Sends raw bytes to 127.0.0.1:port and returns the answer read until `until` appears or 5 s.
std::string RawExchange(int port, const std::string& request, const std::string& until);

}  // namespace veltrane::testing
