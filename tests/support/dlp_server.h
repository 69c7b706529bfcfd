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
  // `address`: the local address it listens on; `port` and `tls_port`: its ports (0: free ones).
  explicit DLPServer(int max_keepalive_requests = -1, std::string address = "127.0.0.1",
                     int port = 0, int tls_port = 0);
  ~DLPServer();
  // Stops the server (SIGTERM) and starts it again on the same ports; returns once it answers.
  void Restart();
  // Kills the server and all its children at once (SIGKILL); Start brings it back.
  void Kill();
  void Start();
  // Freezes (SIGSTOP) or thaws (SIGCONT) all its processes: frozen, it still accepts connections
  // (the kernel does) but never answers.
  void Freeze(bool frozen);
  const std::string& address() const { return address_; }
  // REQMOD exchanges the server has logged so far (its access log; warm-up ones included).
  int Exchanges() const;
  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  const std::string& tls_dir() const { return tls_dir_; }  // ca.pem, server.pem, client.pem ...

 private:
  void Launch();
  void WarmUp();
  int max_keepalive_requests_;
  std::string address_;
  std::string state_dir_;
  std::string tls_dir_;
  int port_ = 0;
  int tls_port_ = 0;
  std::unique_ptr<Process> proc_;
};

// One server per test binary, started on first use.
DLPServer& SharedDLPServer();

// Sends raw bytes to 127.0.0.1:port and returns the answer read until `until` appears or 5 s.
std::string RawExchange(int port, const std::string& request, const std::string& until,
                        const std::string& host = "127.0.0.1");

}  // namespace veltrane::testing
