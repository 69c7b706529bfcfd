// The connections of one DLP endpoint (host, port and TLS settings): kept connections handed to
// the next exchange, a cap on connections open at once, and a bounded queue for the calls that
// find none free. The protocol client speaks ICAP over whatever connection it is handed; this
// layer only decides which one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.h"
#include "icap/client/conn.h"
#include "icap/pool/shares.h"
#include "log/context.h"

namespace veltrane::icappool {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

inline constexpr std::string_view kErrEndpointBusy = "too many connections to the DLP server";

// The `dlp_connections` settings.
struct Settings {
  bool reuse = false;                                // keep connections for later exchanges
  int64_t max_per_endpoint = 256;                    // connections open to one endpoint at once
  Duration queue_timeout = std::chrono::seconds(1);  // longest wait for a free connection
  Duration idle_timeout = std::chrono::seconds(30);  // a kept connection idle longer is closed
  int64_t max_requests = 100;                        // exchanges per connection (0: no limit)
  // Calls that may wait for a connection to one endpoint at once: the service sets it to its
  // own limit on calls in flight, so that a burst waits its turn instead of being refused.
  int64_t max_waiting = 4096;
};

// What the endpoints report to the service's metrics; each hook may be left empty.
struct Hooks {
  std::function<void(int64_t)> open;  // connections open: +1 / -1
  std::function<void(int64_t)> idle;  // kept connections waiting: +1 / -1
  std::function<void()> reused;       // an exchange on a kept connection
  std::function<void()> stale;        // a kept connection found closed, the exchange retried
  std::function<void()> refused;      // no connection free in time: the call refused
  std::function<void()> suspended;    // an address suspended after failures
  // An exchange sent a preview: decided on it (true), or the rest went out after 100 Continue.
  std::function<void(bool decided)> preview;
  // Addresses by state: +1 / -1 as an address enters or leaves it.
  std::function<void(bool suspended, int64_t)> addresses;
};

class Endpoint;

// One connection lent to one exchange. Given back with Keep (when the exchange left it clean)
// or closed when dropped.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& o) noexcept;
  Lease& operator=(Lease&& o) noexcept;
  ~Lease();

  icapclient::Conn& conn() { return *conn_; }
  // Whether the connection served an earlier exchange (it may have been closed by the server
  // since).
  bool reused() const { return reused_; }
  // The exchange read its whole answer and neither side asked to close: the connection may
  // serve another exchange.
  void Keep();
  // The endpoint that lent it (null once given back).
  const Endpoint* where() const { return home_; }

 private:
  friend class Endpoint;
  void Return(bool keep);
  Endpoint* home_ = nullptr;
  std::unique_ptr<icapclient::Conn> conn_;
  int64_t exchanges_ = 0;  // before this one
  bool reused_ = false;
  bool counted_ = false;  // counts among the endpoint's calls (not a probe)
};

class Endpoint {
 public:
  using Dial = std::function<Expected<std::unique_ptr<icapclient::Conn>>(const Context&)>;

  // `shares`: the service's calls shared with the other endpoints (unset: no share to keep).
  Endpoint(Settings settings, std::shared_ptr<const Hooks> hooks,
           std::shared_ptr<Shares> shares = nullptr, std::string label = "");
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  bool Reuse() const { return settings_.reuse; }
  // What it is called in records: its address ("ip:port").
  const std::string& Label() const { return label_; }

  // A connection for one exchange: a kept one when `may_reuse` and one is free, else a new one
  // from `dial`, within the cap. Past the cap the call waits its turn, for at most
  // queue_timeout (within its deadline) and behind at most max_waiting others; past either
  // it gets kErrEndpointBusy (kind kExhausted). Waiting calls are served first come, first
  // served. A call past the endpoint's share of the service's calls is refused at once.
  // `probe`: an OPTIONS request, which goes out while the endpoint is held.
  Expected<Lease> Acquire(const Context& ctx, bool may_reuse, const Dial& dial, bool probe = false);

  // Connections open now (lent and kept), and lent now.
  int64_t Open() const;
  int64_t Lent() const;

  // The server's own limit (its OPTIONS' Max-Connections) lowers the cap; 0 restores it.
  void Limit(int64_t max_connections);
  // While on, one exchange at a time (the address failed since its last answer): a server that
  // stopped answering gets no pile of calls before its failures add up.
  void Trial(bool on);
  // Closes the kept connections idle longer than idle_timeout; the time the next one is due, if
  // any is kept.
  std::optional<Clock::time_point> ExpireIdle();
  // Until Release, exchanges wait (within their queue_timeout, then go out anyway): the server's
  // limits are being asked for.
  void Hold();
  void Release();
  // Closes the kept connections (the address was suspended).
  void CloseIdle();

 private:
  friend class Lease;
  struct Kept {
    std::unique_ptr<icapclient::Conn> conn;
    int64_t exchanges;
    Clock::time_point since;
  };
  // A call waiting for a connection: woken by Wake on its waiter, or its condition. Woken means
  // taken off the line and handed the turn.
  struct Waiting {
    exec::Waiter* waiter = nullptr;
    std::condition_variable cv;
    bool woken = false;
    bool in_queue = false;
    std::list<Waiting*>::iterator pos;  // its place in the line, while in_queue
  };
  void Return(std::unique_ptr<icapclient::Conn> conn, int64_t exchanges, bool keep, bool counted);
  // A call of this endpoint ends (lent or waiting). Under mu_.
  void Release1();
  // Sets cap_ from the server's limit and the trial; wakes the calls new room lets in. Under mu_.
  void Recap();
  // Hands the turn to the first call in line, taking it off the line. Under mu_.
  void WakeOne();
  // Hands turns to the calls in line while there is room for them (connections lent and turns
  // on their way below the cap), unless the endpoint is held. Under mu_.
  void PassOn();
  // Closes kept connections idle too long. Under mu_; the closed connections are returned to be
  // destroyed outside the lock.
  std::vector<std::unique_ptr<icapclient::Conn>> Expire(Clock::time_point now);
  void Count(const std::function<void(int64_t)>& hook, int64_t n) const {
    if (hook) hook(n);
  }

  const Settings settings_;
  const std::shared_ptr<const Hooks> hooks_;
  const std::shared_ptr<Shares> shares_;
  const std::string label_;
  mutable std::mutex mu_;
  int64_t open_ = 0;
  int64_t calls_ = 0;   // lent and waiting, probes aside: what this endpoint holds of the shares
  int64_t server_cap_;  // max_per_endpoint, or the server's lower limit
  int64_t cap_;         // server_cap_, or 1 on trial
  bool trial_ = false;
  bool held_ = false;
  std::deque<Kept> kept_;        // the most recently used at the back
  std::list<Waiting*> waiting_;  // the line, first come first
  int64_t handed_ = 0;           // calls handed the turn and not yet back for it
};

}  // namespace veltrane::icappool
