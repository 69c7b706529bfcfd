// Child processes for the integration tests: start, read output, signal, wait with a deadline.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::testing {

class Process {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
    std::vector<std::string> unset_env;
    std::string cwd;
  };
  explicit Process(const Options& opts);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  void Signal(int sig) const;
  // To the child and every process it started (its process group).
  void SignalGroup(int sig) const;
  // The exit status (or 128 + signal), or nothing if the child did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Reads standard output until it holds `needle` or the time is up; returns all read so far.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout);
  const std::string& Stdout();
  const std::string& Stderr();

 private:
  void Drain(int timeout_ms);
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<int> status_;
  std::string out_;
  std::string err_;
};

// A TCP port that was free a moment ago on 127.0.0.1.
int FreePort();

// The directory holding the built binaries (set by CMake).
std::string BinaryDir();
std::string SourceDir();

}  // namespace veltrane::testing
