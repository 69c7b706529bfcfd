#include "support/icap_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace veltrane::testing {

ScriptedICAPServer::ScriptedICAPServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      const int now_open = ++open_;
      for (int m = max_open_.load();
           now_open > m && !max_open_.compare_exchange_weak(m, now_open);) {
      }
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

ScriptedICAPServer::~ScriptedICAPServer() {
  stop_ = true;
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
}

std::vector<std::string> ScriptedICAPServer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void ScriptedICAPServer::Serve(int fd) {
  bool counted = true;
  ServeOne(fd, counted);
  if (counted) --open_;
}

void ScriptedICAPServer::ServeOne(int fd, bool& counted) {
  std::string request;
  char buf[65536];
  bool connection_served = false;  // an earlier request on this connection was answered
next_request:
  // Reads until the request's last chunk; bounded by the stop flag.
  auto complete = [&] {
    // An OPTIONS request is its head alone.
    if (request.starts_with("OPTIONS ")) return request.find("\r\n\r\n") != std::string::npos;
    return request.size() >= 5 && request.compare(request.size() - 5, 5, "0\r\n\r\n") == 0;
  };
  Script script = handler_(request);
  if (script.read_request) {
    while (!stop_ && !complete()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        // A kept connection the client closed between requests: nothing more to answer.
        if (request.empty() && connection_served) {
          ::close(fd);
          return;
        }
        break;
      }
      request.append(buf, static_cast<size_t>(n));
    }
    script = handler_(request);
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  std::this_thread::sleep_for(script.delay_before);
  auto reset = [fd] {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  };
  if (script.reset) return reset();
  for (size_t i = 0; i < script.parts.size() && !stop_; ++i) {
    if (i > 0) std::this_thread::sleep_for(script.delay_between);
    // Counted out before the answer's last part goes: once it is there the client may open the
    // next connection at once.
    if (i + 1 == script.parts.size() && !script.keep_serving && counted) {
      --open_;
      counted = false;
    }
    // The client has gone: stop writing (a drip feed would otherwise run on).
    if (::send(fd, script.parts[i].data(), script.parts[i].size(), MSG_NOSIGNAL) < 0) break;
  }
  if (script.reset_after) return reset();
  if (script.keep_serving && !stop_) {
    request.clear();
    connection_served = true;
    goto next_request;
  }
  // Like a keep-alive server: the connection stays open until the client closes it.
  while (!stop_ && !script.close_after) {
    if (script.deaf) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::read(fd, buf, sizeof buf) <= 0) break;
    if (script.stall) continue;
  }
  ::close(fd);
}

std::string BlockAnswer(std::string_view http_status_line, std::string_view body) {
  const std::string http_head =
      fmt::format("{}\r\nContent-Type: text/html\r\n\r\n", http_status_line);
  return fmt::format(
      "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body={}\r\n\r\n{}{:x}\r\n{}\r\n0\r\n\r\n",
      http_head.size(), http_head, body.size(), body);
}

}  // namespace veltrane::testing
