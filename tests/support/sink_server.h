// A local ICAP server for benchmarks and load tests: reads each request to its zero chunk without
// keeping it and answers with a fixed answer (204 by default), at once or after a fixed delay. One
// epoll thread serves every connection, so thousands of exchanges in flight cost it no threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <unordered_map>

namespace veltrane::bench {

class SinkServer {
 public:
  explicit SinkServer(std::string answer = "ICAP/1.0 204 No Content\r\n\r\n",
                      std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : answer_(std::move(answer)), delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4096);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd_;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd_, &ev);
    loop_ = std::thread([this] { Loop(); });
  }
  ~SinkServer() {
    stop_ = true;
    loop_.join();
    for (auto& [fd, conn] : conns_) ::close(fd);
    ::close(ep_);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Conn {
    std::string tail;
    bool answered = false;
    uint64_t serial = 0;  // tells a connection from a later one on the same descriptor
  };

  void Loop() {
    epoll_event events[256];
    char buf[1 << 16];
    while (!stop_) {
      int timeout = 50;
      if (!due_.empty()) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(due_.front().at - Clock::now())
                .count();
        timeout = static_cast<int>(std::clamp<long>(ms, 0, 50));
      }
      const int n = ::epoll_wait(ep_, events, 256, timeout);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == fd_) {
          Accept();
          continue;
        }
        auto it = conns_.find(fd);
        if (it == conns_.end()) continue;
        while (true) {
          const ssize_t r = ::read(fd, buf, sizeof buf);
          if (r < 0 && errno == EAGAIN) break;
          if (r <= 0) {
            Drop(fd);
            break;
          }
          Conn& c = it->second;
          c.tail.append(buf, static_cast<size_t>(r));
          if (c.tail.size() > 5) c.tail.erase(0, c.tail.size() - 5);
          if (!c.answered && c.tail == "0\r\n\r\n") {
            c.answered = true;
            if (delay_.count() == 0) {
              Answer(fd);
              break;
            }
            due_.push_back({Clock::now() + delay_, fd, c.serial});
          }
        }
      }
      const auto now = Clock::now();
      while (!due_.empty() && due_.front().at <= now) {
        const Due d = due_.front();
        due_.pop_front();
        auto it = conns_.find(d.fd);
        if (it != conns_.end() && it->second.serial == d.serial) Answer(d.fd);
      }
    }
  }
  void Accept() {
    while (true) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) return;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = c;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, c, &ev);
      conns_[c] = Conn{"", false, ++serial_};
    }
  }
  // Like a real ICAP server, the connection stays open until the client closes it: the closed
  // connections wait out their time on the client's side, as they do in production. A client
  // that keeps it sends its next request on it, and gets its answer too.
  void Answer(int fd) {
    [[maybe_unused]] auto w = ::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    if (auto it = conns_.find(fd); it != conns_.end()) {
      it->second.answered = false;
      it->second.tail.clear();
    }
  }
  void Drop(int fd) {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns_.erase(fd);
  }

  std::string answer_;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  int ep_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::unordered_map<int, Conn> conns_;  // touched only by the loop
  struct Due {
    Clock::time_point at;
    int fd;
    uint64_t serial;
  };
  std::deque<Due> due_;
  uint64_t serial_ = 0;
  std::thread loop_;
};

}  // namespace veltrane::bench
