// A local ICAP server for benchmarks: reads each request to its zero chunk without keeping it and
// answers at once with a fixed answer (204 by default).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::bench {

// Accepts loopback connections on one thread and gives each connection a detached thread, which
// discards input and sends the answer once. Both loops poll for at most 50 ms, so they notice
// stop_ even when idle. The detached threads use members of this object, so the destructor waits
// for active_ to reach zero.
class SinkServer {
 public:
  explicit SinkServer(std::string answer = "ICAP/1.0 204 No Content\r\n\r\n")
      : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1024);
    // Port 0 in the bind lets the kernel pick a free port; getsockname reads back which one.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~SinkServer() {
    stop_ = true;
    // Joining first means active_ can no longer grow while the loop below waits for it to drain.
    acceptor_.join();
    while (active_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Detached and counted: tens of thousands of connections must not pile up as threads.
      ++active_;
      std::thread([this, c] {
        Serve(c);
        --active_;
      }).detach();
    }
  }
  void Serve(int c) {
    std::vector<char> buf(1 << 16);
    std::string tail;
    bool answered = false;
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(c, buf.data(), buf.size());
      if (n <= 0) break;
      if (answered) continue;
      tail.append(buf.data(), static_cast<size_t>(n));
      // Five bytes are enough to match an end split across reads, such as "0\r\n" and then "\r\n".
      if (tail.size() > 5) tail.erase(0, tail.size() - 5);
      if (tail == "0\r\n\r\n") {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the benchmark.
        [[maybe_unused]] auto w = ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        answered = true;
      }
    }
    ::close(c);
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::atomic<int> active_{0};
};

}  // namespace veltrane::bench
