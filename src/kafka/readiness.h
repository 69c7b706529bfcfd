// Whether the Kafka clients can reach their brokers: a thread of its own asks each for the
// cluster's metadata now and then, and reports each change. A client that cannot connect or
// authenticate (refused, TLS or SASL failure) is down until a broker answers it again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace veltrane::kafka {

inline constexpr auto kReadinessPeriod = std::chrono::seconds(2);
inline constexpr auto kReadinessTimeout = std::chrono::milliseconds(1500);
inline constexpr std::string_view kMsgBrokersDown =
    "Kafka brokers unreachable: health veltrane.Kafka NOT_SERVING";
inline constexpr std::string_view kMsgBrokersUp = "Kafka brokers reachable";
inline constexpr std::string_view kClientReader = "reader";
inline constexpr std::string_view kClientWriter = "writer";

class Readiness {
 public:
  // True when a broker answered within the time given.
  using Probe = std::function<bool(std::chrono::milliseconds within)>;
  struct Client {
    std::string name;
    Probe probe;
  };
  // `changed(up)` after each look whose outcome differs from the one before (the first look
  // always reports), `up` true when every client reached a broker; `client(name, up)` likewise
  // per client. Both run on the readiness thread.
  Readiness(std::vector<Client> clients, std::function<void(bool up)> changed,
            std::function<void(std::string_view name, bool up)> client = {});
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

 private:
  void Run();

  const std::vector<Client> clients_;
  const std::function<void(bool)> changed_;
  const std::function<void(std::string_view, bool)> client_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;  // last: started once the rest is ready
};

}  // namespace veltrane::kafka
