// The three log outputs: standard output, a UDP collector and an append-only file.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace veltrane::log {

// A descriptor the process shares (standard output): each line goes out whole under the lock,
// which another writer of the same descriptor takes too (Locked), so lines never interleave.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  Status Write(std::string_view line) override;
  // Runs `write` on the descriptor while no line of this output is being written.
  Status Locked(const std::function<Status(int fd)>& write);
  int fd() const { return fd_; }

 private:
  std::mutex mu_;
  int fd_;
};

// One datagram per record, to an address resolved once at construction.
class UDPOutput final : public Output {
 public:
  static Expected<std::unique_ptr<UDPOutput>> Dial(std::string_view address);
  ~UDPOutput() override;
  Status Write(std::string_view line) override;

 private:
  explicit UDPOutput(int fd) : fd_(fd) {}
  int fd_;
};

// Appends to a file; if the path no longer exists before a write, the file (and its directory
// tree) is created again, so outside tools may delete or move the log at any time.
class FileWriter final : public Output {
 public:
  static Expected<std::unique_ptr<FileWriter>> New(std::string path);
  ~FileWriter() override;
  Status Write(std::string_view line) override;
  void Reopen() override;

 private:
  FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  std::mutex mu_;  // the handle changes on a reopen
  int fd_;         // -1 after a failed reopen
  std::string path_;
};

// Creates the directory tree and opens path for appending.
Expected<int> EnsureFile(const std::string& path);

}  // namespace veltrane::log
