/*
 * Delivers finished log lines to a shared descriptor, a UDP collector or an append-only file, and
 * reports a failed delivery as a Status. FdOutput and FileWriter hold a mutex while WriteAll
 * pushes a line out, which may take several system calls; UDPOutput sends a record in one call and
 * takes no lock. Dial and New open their descriptor first, so an object is created only if that
 * worked.
 */
#include "log/outputs.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace veltrane::log {
namespace {

// Limits one wait, not the whole line; the output's lock stays held meanwhile.
constexpr int kRoomWaitMs = 1000;

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A descriptor left non-blocking by whoever started the process: the rest of the line
      // waits for room rather than being cut.
      pollfd p{fd, POLLOUT, 0};
      if (errno == EAGAIN && ::poll(&p, 1, kRoomWaitMs) > 0) continue;
      return Fail(fmt::format("write: {}", std::strerror(errno)));
    }
    // write may accept part of the data, say 40 of 100 bytes; the loop then goes on with the other
    // 60.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Splits "host:port" (with an optional [IPv6] host) at its last colon.
Expected<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(fmt::format("address {}: missing port in address", address));
  }
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  // "[::1]:514" gives host "::1" and port "514", while "::1:514" is refused because the brackets
  // are missing.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail(fmt::format("address {}: too many colons in address", address));
  }
  if (port.empty()) return Fail(fmt::format("address {}: missing port in address", address));
  return std::pair{std::string(host), std::string(port)};
}

}  // namespace

Status FdOutput::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  return WriteAll(fd_, line);
}

// The callback runs with the mutex held, and that mutex is not recursive, so it must not call
// Write or Locked on this same output.
Status FdOutput::Locked(const std::function<Status(int fd)>& write) {
  std::lock_guard lock(mu_);
  return write(fd_);
}

Expected<std::unique_ptr<UDPOutput>> UDPOutput::Dial(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const std::string host = hp->first.empty() ? "127.0.0.1" : hp->first;
  if (int rc = ::getaddrinfo(host.c_str(), hp->second.c_str(), &hints, &res); rc != 0) {
    return Fail(fmt::format("lookup udp address {}: {}", address, ::gai_strerror(rc)));
  }
  int fd = -1;
  int last_errno = 0;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    // Connecting a UDP socket sends nothing; it fixes the peer, so Write can use send without an
    // address. Success does not prove that a collector is listening.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    last_errno = errno;
    ::close(fd);
    // Marks the closed socket as gone, so the check after the loop reports a failure if this was
    // the last address.
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) {
    return Fail(fmt::format("dial udp {}: {}", address, std::strerror(last_errno)));
  }
  return std::unique_ptr<UDPOutput>(new UDPOutput(fd));
}

UDPOutput::~UDPOutput() { ::close(fd_); }

Status UDPOutput::Write(std::string_view line) {
  // One datagram per record; never block the caller on the collector.
  const ssize_t n = ::send(fd_, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  // A full send buffer ends up here too, since the send does not wait; that record is not sent
  // again.
  if (n < 0) return Fail(fmt::format("write udp: {}", std::strerror(errno)));
  if (static_cast<size_t>(n) != line.size()) return Fail("write udp: short write");
  return {};
}

Expected<int> EnsureFile(const std::string& path) {
  std::filesystem::path p(path);
  std::filesystem::path dir = p.parent_path();
  // A bare file name such as "service.log" has no parent part, and stat on an empty path would
  // fail.
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(ErrnoError("stat", dir.string(), errno));
    std::error_code ec;
    // 0777 as reduced by the process's file-creation mask.
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  return fd;
}

Expected<std::unique_ptr<FileWriter>> FileWriter::New(std::string path) {
  auto fd = EnsureFile(path);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<FileWriter>(new FileWriter(*fd, std::move(path)));
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Status FileWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  // The check is for existence, not identity: if another file now sits at the path, lines keep
  // going to the old handle until Reopen.
  struct stat st {};
  if (fd_ < 0 || ::stat(path_.c_str(), &st) != 0) {
    if (fd_ >= 0) ::close(fd_);
    // Cleared before the open: if that fails, a later Write must not use or close a number that
    // may by then belong to another file.
    fd_ = -1;
    auto fd = EnsureFile(path_);
    if (!fd) return std::unexpected(fd.error());
    fd_ = *fd;
  }
  return WriteAll(fd_, line);
}

void FileWriter::Reopen() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;  // the next write opens the path again
}

}  // namespace veltrane::log
