// How an address of a DLP server is judged: its failures, what its OPTIONS answer said, and the
// budget that bounds the exchanges sent again to another address. Plain records; the address set
// (members.h) holds them under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace veltrane::icappool {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// The health keys of the `dlp_connections` settings.
struct HealthSettings {
  int64_t failure_limit = 10;                          // failures that suspend an address
  Duration failure_window = std::chrono::seconds(10);  // ... within this time
  Duration revival_delay = std::chrono::seconds(30);   // a suspended address is probed this often
  Duration options_ttl = std::chrono::seconds(60);     // an OPTIONS answer without Options-TTL
};

// What an OPTIONS answer said of the server.
struct ServerOptions {
  std::string istag;
  int64_t max_connections = 0;  // 0: not said
  Duration ttl{0};              // 0: not said
  bool reqmod = true;           // false: its Methods list names no REQMOD
  int64_t preview = -1;         // the preview bytes it asks for; -1: it takes no preview
  // File extensions (lower case, "*" for all others) it wants previewed, ignores, or wants
  // whole.
  std::vector<std::string> transfer_preview = {};
  std::vector<std::string> transfer_ignore = {};
  std::vector<std::string> transfer_complete = {};
};

// The failures of one address. It is due for suspension at failure_limit failures within
// failure_window, or at failure_limit in a row with no success between them: a server that never
// answers times out once per call timeout, which may be longer than the window.
class FailureCount {
 public:
  explicit FailureCount(const HealthSettings& s)
      : limit_(s.failure_limit), window_(s.failure_window) {}
  // Returns true when this failure reaches the limit.
  bool Failed(Clock::time_point now);
  void Succeeded() { in_row_ = 0; }
  void Reset() {
    in_row_ = 0;
    recent_.clear();
  }
  // Failures since the last success.
  int64_t InRow() const { return in_row_; }

 private:
  int64_t limit_;
  Duration window_;
  std::deque<Clock::time_point> recent_;
  int64_t in_row_ = 0;
};

// Exchanges sent again to another address after a failed connect: about a tenth of the calls
// plus a few a second, so that a dead set of servers cannot double the load on the rest.
class RetryBudget {
 public:
  static constexpr double kRatio = 0.1;
  static constexpr double kPerSecond = 3;
  static constexpr double kMax = 20;

  // A call went out: it adds its share.
  void Deposit(Clock::time_point now);
  // Takes one retry when there is one.
  bool Take(Clock::time_point now);

 private:
  void Refill(Clock::time_point now);
  std::mutex mu_;
  double tokens_ = kMax / 2;
  Clock::time_point last_{};
};

}  // namespace veltrane::icappool
