#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "icap/icap.h"

namespace veltrane::icap {

HostInfo SystemHostInfo() {
  HostInfo info;
  info.host_name = [] {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  };
  info.server_ip = []() -> Expected<std::string> {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return Fail(std::string("route ip+net: ") + std::strerror(errno));
    std::string ip;
    for (ifaddrs* a = list; a != nullptr && ip.empty(); a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr ||
          a->ifa_addr->sa_family != AF_INET) {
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
  };
  return info;
}

}  // namespace veltrane::icap
