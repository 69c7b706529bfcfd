// The processes a benchmark starts (a service, a broker, a floor to measure against) and what it
// reads of them from /proc: CPU time so far and status fields (peak RSS, thread count).
#pragma once

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace veltrane::bench {

// Starts args[0] with its standard output going to out_file.
inline int Spawn(const std::vector<std::string>& args, const std::string& out_file = "/dev/null") {
  std::fflush(nullptr);
  const int pid = ::fork();
  if (pid == 0) {
    if (std::freopen(out_file.c_str(), "w", stdout) == nullptr) ::_exit(126);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// An orderly stop (SIGTERM), waited for.
inline void Stop(int pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// CPU seconds (user + system) of a process so far; 0 when it is gone.
inline double CPUSeconds(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(in)), {});
  if (all.empty()) return 0;
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A numeric field of /proc/PID/status ("VmHWM" in KiB, "Threads"); 0 when absent.
inline long StatusValue(int pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

}  // namespace veltrane::bench
