#include "support/icap_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace veltrane::testing {

// One accepted connection, plain or TLS (blocking; the tests' clients bound every wait).
struct ScriptedICAPServer::Link {
  int fd;
  std::atomic<int64_t>* received;
  SSL* ssl = nullptr;
  ~Link() {
    if (ssl != nullptr) SSL_free(ssl);
    ::close(fd);
  }
  // Whether bytes are there to read within ms.
  bool Readable(int ms) {
    if (ssl != nullptr && SSL_pending(ssl) > 0) return true;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  ssize_t Read(char* buf, size_t n) {
    const ssize_t r = ssl == nullptr ? ::read(fd, buf, n) : SSL_read(ssl, buf, static_cast<int>(n));
    if (r <= 0) return -1;
    *received += r;
    return r;
  }
  ssize_t Send(const std::string& data) {
    if (ssl == nullptr) return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    const int r = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    return r > 0 ? r : -1;
  }
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
};

ScriptedICAPServer::ScriptedICAPServer(Handler handler, std::optional<TLSFiles> tls)
    : handler_(std::move(handler)) {
  if (tls) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(tls_, tls->cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "scripted ICAP server: cannot load %s\n", tls->cert.c_str());
      std::abort();
    }
  }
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
      ++live_;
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
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

std::vector<std::string> ScriptedICAPServer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void ScriptedICAPServer::Serve(int fd) {
  bool counted = true;
  {
    Link link{fd, &received_};
    if (tls_ != nullptr) {
      link.ssl = SSL_new(tls_);
      SSL_set_fd(link.ssl, fd);
      if (SSL_accept(link.ssl) == 1) ServeOne(link, counted);
    } else {
      ServeOne(link, counted);
    }
  }
  --live_;
  if (counted) --open_;
}

void ScriptedICAPServer::ServeOne(Link& link, bool& counted) {
  std::string request;
  char buf[65536];
  bool connection_served = false;  // an earlier request on this connection was answered
  size_t rest_from = 0;            // the request's bytes before its 100 Continue
next_request:
  rest_from = 0;
  // Reads until the request's last chunk; bounded by the stop flag.
  auto complete = [&] {
    // An OPTIONS request is its head alone.
    if (request.starts_with("OPTIONS ")) return request.find("\r\n\r\n") != std::string::npos;
    // A preview ends like a body, or with "0; ieof" when it holds all of it. After a 100
    // Continue, the request is complete again once the rest has come.
    return request.size() > rest_from &&
           (request.ends_with("0\r\n\r\n") || request.ends_with("; ieof\r\n\r\n"));
  };
  Script script = handler_(request);
  if (script.read_request) {
    while (!stop_ && !complete()) {
      if (!link.Readable(50)) continue;
      const ssize_t n = link.Read(buf, sizeof buf);
      if (n <= 0) {
        // A kept connection the client closed between requests: nothing more to answer.
        if (request.empty() && connection_served) return;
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
  if (script.reset) return link.Reset();
  for (size_t i = 0; i < script.parts.size() && !stop_; ++i) {
    if (i > 0) std::this_thread::sleep_for(script.delay_between);
    // Counted out before the answer's last part goes: once it is there the client may open the
    // next connection at once.
    if (i + 1 == script.parts.size() && !script.keep_serving && counted) {
      --open_;
      counted = false;
    }
    // The client has gone: stop writing (a drip feed would otherwise run on).
    if (link.Send(script.parts[i]) < 0) break;
  }
  if (!script.after_rest.empty() && !stop_) {
    // A 100 Continue went out: the rest of the body comes, then the final answer.
    rest_from = request.size();
    while (!stop_ && !complete()) {
      if (!link.Readable(50)) continue;
      const ssize_t n = link.Read(buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      requests_.back() = request;
    }
    for (const auto& part : script.after_rest) {
      if (link.Send(part) < 0) break;
    }
  }
  if (script.reset_after) return link.Reset();
  if (script.drop_next) {
    // The next request is taken whole, then the connection is closed with no answer.
    request.clear();
    while (!stop_ && !complete()) {
      if (!link.Readable(50)) continue;
      const ssize_t n = link.Read(buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    if (!request.empty()) {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    return;
  }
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
    if (!link.Readable(50)) continue;
    if (link.Read(buf, sizeof buf) <= 0) break;
    if (script.stall) continue;
  }
}

std::string BlockAnswer(std::string_view http_status_line, std::string_view body) {
  const std::string http_head =
      fmt::format("{}\r\nContent-Type: text/html\r\n\r\n", http_status_line);
  return fmt::format(
      "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body={}\r\n\r\n{}{:x}\r\n{}\r\n0\r\n\r\n",
      http_head.size(), http_head, body.size(), body);
}

}  // namespace veltrane::testing
