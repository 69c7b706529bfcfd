// The three log outputs: standard output, a UDP collector and an append-only file.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace veltrane::log {

class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  Status Write(std::string_view line) override;

 private:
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
