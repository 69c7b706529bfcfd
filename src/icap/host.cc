/*
 * Supplies the machine's host name and IPv4 address through two callbacks that cache what they
 * read for kHostInfoRefresh. Both callbacks share one Snapshot and its mutex; a stale value is
 * read again from the system by the caller that finds it so.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "icap/icap.h"

namespace veltrane::icap {
namespace {

// Machine facts change rarely; reading them per request cost a netlink dialogue and a system
// call each time.
constexpr auto kHostInfoRefresh = std::chrono::seconds(1);

std::string ReadHostName() {
  // Zero-filled and one byte longer than the length passed, so a truncated name still ends in a
  // null.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return std::string(buf);
}

Expected<std::string> ReadServerIP() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(std::string("route ip+net: ") + std::strerror(errno));
  std::string ip;
  for (ifaddrs* a = list; a != nullptr && ip.empty(); a = a->ifa_next) {
    // Interfaces may be listed without an address, so the pointer is tested before its family is
    // read.
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr || a->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;  // loopback
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    ip = text;
  }
  ::freeifaddrs(list);
  return ip;
}

// The last values read and when; a failure is not kept, so the next request reads again.
struct Snapshot {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::string name;
  std::optional<Clock::time_point> name_at;
  std::string ip;
  std::optional<Clock::time_point> ip_at;
  static bool Fresh(const std::optional<Clock::time_point>& at) {
    return at && Clock::now() - *at < kHostInfoRefresh;
  }
};

}  // namespace

HostInfo SystemHostInfo() {
  // Held by both lambdas, so copies of the HostInfo use the same cache.
  auto snap = std::make_shared<Snapshot>();
  HostInfo info;
  info.host_name = [snap] {
    std::lock_guard lock(snap->mu);
    if (!Snapshot::Fresh(snap->name_at)) {
      snap->name = ReadHostName();
      snap->name_at = Snapshot::Clock::now();
    }
    return snap->name;
  };
  info.server_ip = [snap]() -> Expected<std::string> {
    // Held during the system read too, so callers arriving meanwhile wait and then find the fresh
    // value.
    std::lock_guard lock(snap->mu);
    if (Snapshot::Fresh(snap->ip_at)) return snap->ip;
    auto ip = ReadServerIP();
    if (!ip) {
      snap->ip_at.reset();
      return ip;
    }
    snap->ip = *ip;
    snap->ip_at = Snapshot::Clock::now();
    return ip;
  };
  return info;
}

}  // namespace veltrane::icap
