// Every decision-record sink alive, by path. A reload that keeps the path keeps its sink, so a
// file has one writer however often the auditor is replaced; a stop flushes every sink and a
// rotation reopens every one, the sinks of auditors a reload retired among them.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audit/decision.h"
#include "audit/sink.h"

namespace veltrane::audit {

class Sinks {
 public:
  Sinks(SinkHooks hooks, log::Logger logger);

  // The sink writing to `path`, with its queue bound set to `max_queue_bytes`: the one alive, or
  // a new one (after one being let go has finished with the path).
  std::shared_ptr<Sink> For(const std::string& path, size_t max_queue_bytes);
  // Every sink alive opens its file again by path.
  void Reopen() const;
  // Every sink alive writes what it has queued, and the ones being let go finish, by `deadline`.
  void Flush(Clock::time_point deadline) const;

 private:
  struct Live {
    std::mutex mu;
    std::condition_variable gone;  // a sink was destroyed
    struct Entry {
      const Sink* sink;  // only compared: it may be being destroyed
      std::string path;
      std::weak_ptr<Sink> alive;
    };
    std::vector<Entry> sinks;
  };
  std::vector<std::shared_ptr<Sink>> Alive() const;

  const SinkHooks hooks_;
  const log::Logger logger_;
  // Shared with each sink's deleter, which takes the sink off once it is destroyed.
  const std::shared_ptr<Live> live_ = std::make_shared<Live>();
};

}  // namespace veltrane::audit
