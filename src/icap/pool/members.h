// The addresses of one DLP endpoint's name, as a set of servers: each address has its own
// connections (an Endpoint) and its own health. Exchanges go to the healthy addresses, to the one
// with the fewest exchanges under way (in turn on a tie); failures are counted per address, and
// an address that fails too often is suspended until an OPTIONS request to it succeeds again. A
// connect that fails is tried once more on another address, within a retry budget; when every
// address is suspended a call fails at once. Never does a failure become a pass: this layer only
// decides where an exchange goes.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "icap/client/conn.h"
#include "icap/pool/health.h"
#include "icap/pool/pool.h"
#include "icap/pool/probers.h"
#include "log/logger.h"

namespace veltrane::icappool {

inline constexpr std::string_view kErrAllSuspended =
    "every address of the DLP server is suspended after failures";
inline constexpr std::string_view kMsgSuspended = "DLP server address suspended";
inline constexpr std::string_view kMsgRevived = "DLP server address back in service";
inline constexpr std::string_view kMsgExchangeFailed = "DLP server address failed";
inline constexpr std::string_view kMsgOptionsFailed = "DLP server OPTIONS failed";
inline constexpr std::string_view kMsgNoReqmod =
    "DLP server OPTIONS answer lists no REQMOD among its methods";
// With every address suspended, nothing else can take the calls: each is probed sooner than
// every revival_delay, so that a restarted server is back at once: after kAllDownProbeInterval
// at first, then twice as long each time (with a tenth of jitter either way), up to
// kAllDownProbeMax (or revival_delay when that is shorter). A probe that hangs is not repeated
// while it runs.
inline constexpr Duration kAllDownProbeInterval = std::chrono::milliseconds(100);
inline constexpr Duration kAllDownProbeMax = std::chrono::seconds(5);

using Address = icapclient::AddressBook::Address;
using AddressList = icapclient::AddressBook::List;

// "127.0.0.1:1344", "[::1]:1344".
std::string AddressText(const Address& a);

class Members {
 public:
  using Resolve =
      std::function<Expected<std::shared_ptr<const AddressList>>(const Context&, const Duration&)>;
  using DialTo =
      std::function<Expected<std::unique_ptr<icapclient::Conn>>(const Context&, const Address&)>;
  // One OPTIONS exchange over the lease's connection.
  using Probe = std::function<Expected<ServerOptions>(const Context&, Lease&)>;

  struct Parts {
    Settings settings;
    HealthSettings health;
    std::shared_ptr<const Hooks> hooks;
    std::shared_ptr<Shares> shares;  // the service's calls, shared with other endpoints
    // Where the probes and idle sweeps run (unset: a thread of this set's own).
    std::shared_ptr<Probers> probers;
    Resolve resolve;
    DialTo dial;  // the prober's connections
    Probe probe;  // unset: no OPTIONS at all (and a suspension lasts one revival_delay)
    Duration dial_timeout = std::chrono::seconds(15);  // for the prober's own connections
    log::Logger logger;                                // for the records of suspension and revival
  };

  explicit Members(Parts parts);
  ~Members();
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;

  // A connection to a healthy address (a kept one when `may_reuse`), new ones made by `dial`. A
  // connect that fails counts against its address and is tried once more on another, within the
  // budget. With every address suspended: kind kSuspended, at once.
  Expected<Lease> Acquire(const Context& ctx, bool may_reuse, const DialTo& dial);

  // The outcome of an exchange on a lease of this set, reported before the lease is let go: a
  // failure the server is to blame for (no answer, a reset or close before the answer), or an
  // answer.
  void Failed(const Context& ctx, const Endpoint* where, const Error& err);
  void Answered(const Endpoint* where);

  bool Reuse() const { return parts_.settings.reuse; }
  // What the last OPTIONS answer of the lease's address said (null: none yet).
  std::shared_ptr<const ServerOptions> OptionsOf(const Endpoint* where) const;
  // Connections open to all addresses.
  int64_t Open() const;

 private:
  struct Member {
    Address address;
    std::string text;
    std::unique_ptr<Endpoint> endpoint;
    FailureCount failures;
    bool suspended = false;
    bool probing = false;
    bool listed = true;  // among the name's addresses at its last look-up
    // When an OPTIONS is next due: at first use, when its answer ages out, and every
    // revival_delay while suspended. Unset: none due.
    std::optional<Clock::time_point> options_due;
    ServerOptions options;
    std::shared_ptr<const ServerOptions> said;  // the same, for exchanges to read after the lock
    Clock::time_point options_failure_logged{};
    // The pause before its last revival probe while every address was suspended (zero: none).
    Duration revival_pause{0};
    bool no_reqmod_logged = false;
  };

  Member* Find(const Address& a);
  Member& MemberFor(const Address& a);
  // The address for the next exchange, or null when none may take one.
  Member* Pick(const AddressList& list, const Member* skip);
  Member* Owner(const Endpoint* e);
  const Member* Owner(const Endpoint* e) const;
  // A connect to m failed: noted in the call's trace, when it has one.
  static void Traced(const Context& ctx, const Member& m);
  // Counts a failure; suspends the address at the limit. Under mu_.
  void CountFailure(const Context& ctx, Member& m, const Error& err);
  // When a suspended address is probed next: revival_delay on, or the backing-off pace while
  // every address is suspended. Under mu_.
  Clock::time_point NextRevivalProbe(Member& m, Clock::time_point now);
  bool AllSuspended() const;  // of the listed addresses; under mu_
  // Marks the addresses of the name's latest look-up; the others are no longer probed. Under mu_.
  void Listed(const std::shared_ptr<const AddressList>& list);
  Expected<Lease> TryOn(const Context& ctx, Member& m, bool may_reuse, const DialTo& dial);
  // Registers the probing round with the probers, or makes it due now. Under mu_.
  void StartProber();
  void Nudge();  // under mu_
  // Closes idle connections and probes one address that is due; when the next round is due.
  std::optional<Clock::time_point> Round();
  void ProbeOne(Member& m);

  const Parts parts_;
  mutable std::mutex mu_;
  // Every address seen; never removed (leases may point at their endpoints).
  std::vector<std::unique_ptr<Member>> members_;
  std::shared_ptr<const AddressList> listed_;  // the look-up the `listed` marks follow
  size_t turn_ = 0;
  RetryBudget budget_;
  std::minstd_rand jitter_{std::random_device{}()};  // under mu_
  const std::shared_ptr<Probers> probers_;
  uint64_t task_ = 0;  // the probing round's, once registered
  bool stop_ = false;
  std::atomic<bool> stopping_{false};
};

}  // namespace veltrane::icappool
