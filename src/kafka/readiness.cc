/*
 * Probes the clients in turn on a background thread and reports changed results, per client and
 * combined, through callbacks run without the mutex held.
 */
#include "kafka/readiness.h"

#include <optional>

namespace veltrane::kafka {

Readiness::Readiness(std::vector<Client> clients, std::function<void(bool up)> changed,
                     std::function<void(std::string_view name, bool up)> client)
    : clients_(std::move(clients)), changed_(std::move(changed)), client_(std::move(client)) {
  thread_ = std::thread([this] { Run(); });
}

Readiness::~Readiness() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Readiness::Run() {
  std::optional<bool> all;
  // An empty optional equals neither true nor false, so the first round reports every client, even
  // those down.
  std::vector<std::optional<bool>> each(clients_.size());
  std::unique_lock lock(mu_);
  while (!stop_) {
    lock.unlock();
    bool up = true;
    for (size_t i = 0; i < clients_.size(); ++i) {
      const bool reached = clients_[i].probe(kReadinessTimeout);
      up = up && reached;
      if (each[i] != reached) {
        each[i] = reached;
        if (client_) client_(clients_[i].name, reached);
      }
    }
    if (all != up) {
      all = up;
      if (changed_) changed_(up);
    }
    lock.lock();
    // The predicate is tested before sleeping, so a stop set during the probes ends the loop
    // without another wait.
    wake_.wait_for(lock, kReadinessPeriod, [this] { return stop_; });
  }
}

}  // namespace veltrane::kafka
