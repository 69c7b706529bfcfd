/*
 * Runs the DLP server as a child process from the scripts in deployments/dlp-server and talks to
 * it over raw sockets. The constructor prepares the state directory, certificates and ports once,
 * and Launch reuses them for each start, so clients can keep their settings across a restart.
 * Launch returns only after an OPTIONS request got a 200 and the warm-up requests were sent.
 * RawExchange carries both and reports trouble only through what it returns.
 */
#include "support/dlp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace veltrane::testing {

using namespace std::chrono_literals;

std::string RawExchange(int port, const std::string& request, const std::string& until,
                        const std::string& host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // MSG_NOSIGNAL keeps a closed connection from killing the test with SIGPIPE. The result is
    // ignored because a failed send shows up as a missing answer.
    [[maybe_unused]] auto w = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const auto end = std::chrono::steady_clock::now() + 5s;
    char buf[4096];
    while (out.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      // The short poll brings the loop back to the five-second limit even when the server accepts
      // the connection and stays silent, as it does when frozen.
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

DLPServer::DLPServer(int max_keepalive_requests, std::string address, int port, int tls_port)
    : max_keepalive_requests_(max_keepalive_requests), address_(std::move(address)) {
  // The name holds the requested port, which is 0 for a free one, not the port picked later. Two
  // servers alive in one process therefore need different addresses or requested ports, as the
  // directory is wiped here.
  const auto base =
      std::filesystem::temp_directory_path() /
      ("veltrane-dlp-" + std::to_string(::getpid()) + "-" + address_ + "-" + std::to_string(port));
  std::filesystem::remove_all(base);
  state_dir_ = (base / "state").string();
  tls_dir_ = (base / "tls").string();
  std::filesystem::create_directories(state_dir_);
  const std::string kit = SourceDir() + "/deployments/dlp-server";
  {
    Process mk(Process::Options{{"/bin/sh", kit + "/tls/mkcerts.sh", tls_dir_}, {}, {}, ""});
    if (mk.Wait(60s) != 0) throw std::runtime_error("mkcerts failed: " + mk.Stderr());
  }
  port_ = port != 0 ? port : FreePort();
  tls_port_ = tls_port != 0 ? tls_port : FreePort();
  while (tls_port_ == port_) tls_port_ = FreePort();
  Launch();
}

void DLPServer::Restart() {
  proc_->Signal(SIGTERM);
  // The old process has to be gone before Launch, which binds the same ports again.
  proc_->Wait(10s);
  Launch();
}

void DLPServer::Kill() {
  proc_->SignalGroup(SIGKILL);
  proc_->Wait(10s);
}

void DLPServer::Start() { Launch(); }

int DLPServer::Exchanges() const {
  std::ifstream in(state_dir_ + "/log/access.log");
  int n = 0;
  // The comparison adds 1 for a line with the method in it and 0 otherwise, so OPTIONS probes do
  // not count. Without a log file the result is 0.
  for (std::string line; std::getline(in, line);) n += line.find(" REQMOD ") != std::string::npos;
  return n;
}

void DLPServer::Freeze(bool frozen) { proc_->SignalGroup(frozen ? SIGSTOP : SIGCONT); }

void DLPServer::Launch() {
  const std::string kit = SourceDir() + "/deployments/dlp-server";
  proc_ = std::make_unique<Process>(Process::Options{
      {"/bin/sh", kit + "/start.sh", std::to_string(port_), std::to_string(tls_port_)},
      {{"CICAP_STATE_DIR", state_dir_},
       {"CICAP_TLS_DIR", tls_dir_},
       {"CICAP_MAX_KEEPALIVE_REQUESTS", std::to_string(max_keepalive_requests_)},
       {"CICAP_ADDRESS", address_}},
      {},
      ""});
  const std::string options = "OPTIONS icap://" + address_ + ":" + std::to_string(port_) +
                              "/dlp_fast ICAP/1.0\r\nHost: " + address_ +
                              "\r\nEncapsulated: null-body=0\r\n\r\n";
  for (int i = 0; i < 150; ++i) {
    // A refused connection gives an empty string, which does not start with the status line and so
    // counts as not ready yet.
    if (RawExchange(port_, options, "\r\n\r\n", address_).rfind("ICAP/1.0 200", 0) == 0) {
      WarmUp();
      return;
    }
    // The wait doubles as the pause between attempts, and a true result ends them early. Without
    // one, 150 pauses of 100 ms give the server at least 15 seconds.
    if (proc_->Wait(100ms)) break;
  }
  throw std::runtime_error("DLP server did not start: " + proc_->Stderr());
}

// c-icap 0.5 can crash (in ci_headers_addheaders) when the first inspections of a fresh child
// arrive at once; one of each kind, one after the other, before the tests begin avoids it.
void DLPServer::WarmUp() {
  for (const std::string path : {"/dlp_full", "/dlp_fast"}) {
    for (const std::string body : {"hello", "card 4111 1111 1111 1111 TOPSECRET"}) {
      const std::string http =
          "POST http://chat.example/m HTTP/1.1\r\nHost: chat.example\r\n"
          "Content-Type: text/plain\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n";
      char size[16];
      // ICAP sends the body in chunks with the size in hexadecimal, while Content-Length is
      // decimal: the second body has 34 bytes, so its chunk size is 22.
      std::snprintf(size, sizeof size, "%zx", body.size());
      // The req-body offset is the length of the HTTP header block, since the body starts right
      // after it. The zero-size chunk at the end closes the body.
      const std::string req = "REQMOD icap://127.0.0.1:" + std::to_string(port_) + path +
                              " ICAP/1.0\r\nHost: 127.0.0.1\r\nAllow: 204\r\nEncapsulated: "
                              "req-hdr=0, req-body=" +
                              std::to_string(http.size()) + "\r\n\r\n" + http + size + "\r\n" +
                              body + "\r\n0\r\n\r\n";
      RawExchange(port_, req, "\r\n\r\n", address_);
    }
  }
}

DLPServer::~DLPServer() {
  // A stopped process does not act on SIGTERM until it is continued, so a server left frozen by a
  // test is thawed first.
  proc_->SignalGroup(SIGCONT);
  proc_->Signal(SIGTERM);
  proc_->Wait(5s);
  proc_.reset();
  // The parent of the state directory also holds the certificates, so both go at once, after the
  // process object has been released.
  std::filesystem::remove_all(std::filesystem::path(state_dir_).parent_path());
}

DLPServer& SharedDLPServer() {
  static DLPServer server;  // test-only: one per test binary, stopped at exit
  return server;
}

}  // namespace veltrane::testing
