#include "icap/pool/members.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "audit/decision.h"
#include "log/context.h"

namespace veltrane::icappool {
namespace {

constexpr Duration kDeadlineSlack = std::chrono::milliseconds(20);

bool Same(const Address& a, const Address& b) {
  return a.len == b.len && a.family == b.family && std::memcmp(&a.addr, &b.addr, a.len) == 0;
}

// Whether the server is to blame for a failure: not the caller's cancellation or deadline, not a
// cap of ours, not an answer it gave.
bool Blamed(const Context& ctx, const Error& err) {
  if (err.Is(ErrorKind::kCancelled) || err.Is(ErrorKind::kExhausted) ||
      err.Is(ErrorKind::kRequestFailed)) {
    return false;
  }
  // The waits end on the caller's deadline to the millisecond, so a timeout that close to it was
  // the caller's.
  if (err.Is(ErrorKind::kTimeout) && ctx.deadline &&
      Clock::now() + kDeadlineSlack >= *ctx.deadline) {
    return false;
  }
  return !ctx.Cancelled();
}

Members::Parts WithHooks(Members::Parts p) {
  if (!p.hooks) p.hooks = std::make_shared<const Hooks>();
  return p;
}

}  // namespace

std::string AddressText(const Address& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (a.family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.addr);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (a.family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return host;
}

Members::Members(Parts parts)
    : parts_(WithHooks(std::move(parts))),
      probers_(parts_.probers ? parts_.probers : std::make_shared<Probers>(1)) {}

Members::~Members() {
  uint64_t task = 0;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    stopping_ = true;  // a probe under way gives up
    task = task_;
  }
  if (task != 0) probers_->Remove(task);
  if (parts_.hooks->addresses) {
    for (const auto& m : members_) parts_.hooks->addresses(m->suspended, -1);
  }
}

int64_t Members::Open() const {
  std::lock_guard lock(mu_);
  int64_t n = 0;
  for (const auto& m : members_) n += m->endpoint->Open();
  return n;
}

Members::Member* Members::Find(const Address& a) {
  for (auto& m : members_) {
    if (Same(m->address, a)) return m.get();
  }
  return nullptr;
}

Members::Member& Members::MemberFor(const Address& a) {
  if (Member* m = Find(a)) return *m;
  auto m = std::make_unique<Member>(Member{
      a, AddressText(a),
      std::make_unique<Endpoint>(parts_.settings, parts_.hooks, parts_.shares, AddressText(a)),
      FailureCount(parts_.health), false, false, true, std::nullopt, ServerOptions{}, nullptr,
      Clock::time_point{}});
  if (parts_.hooks->addresses) parts_.hooks->addresses(false, 1);
  if (parts_.probe && parts_.settings.reuse) {
    // The server's limits are asked for before its first exchange.
    m->options_due = Clock::now();
    m->endpoint->Hold();
    StartProber();
  }
  members_.push_back(std::move(m));
  return *members_.back();
}

Members::Member* Members::Owner(const Endpoint* e) {
  return const_cast<Member*>(std::as_const(*this).Owner(e));
}

const Members::Member* Members::Owner(const Endpoint* e) const {
  for (const auto& m : members_) {
    if (m->endpoint.get() == e) return m.get();
  }
  return nullptr;
}

std::shared_ptr<const ServerOptions> Members::OptionsOf(const Endpoint* where) const {
  std::lock_guard lock(mu_);
  const Member* m = Owner(where);
  return m != nullptr ? m->said : nullptr;
}

Members::Member* Members::Pick(const AddressList& list, const Member* skip) {
  std::vector<Member*> candidates;
  candidates.reserve(list.size());
  for (const auto& a : list) {
    Member& m = MemberFor(a);
    if (&m == skip || m.suspended) continue;
    candidates.push_back(&m);
  }
  if (candidates.empty()) return nullptr;
  // The fewest exchanges under way, in turn on a tie. An address that failed since its last
  // answer takes one exchange at a time: a server that stopped answering gets no pile of calls
  // before its failures add up.
  const size_t start = turn_++;
  Member* best = nullptr;
  std::pair<int, int64_t> best_key{std::numeric_limits<int>::max(), 0};
  for (size_t i = 0; i < candidates.size(); ++i) {
    Member* m = candidates[(start + i) % candidates.size()];
    const int64_t lent = m->endpoint->Lent();
    const std::pair<int, int64_t> key{m->failures.InRow() > 0 && lent > 0 ? 1 : 0, lent};
    if (best == nullptr || key < best_key) {
      best = m;
      best_key = key;
    }
  }
  return best;
}

Expected<Lease> Members::TryOn(const Context& ctx, Member& m, bool may_reuse, const DialTo& dial) {
  const Address& address = m.address;
  if (ctx.trace != nullptr) ctx.trace->connect_start = Clock::now();
  return m.endpoint->Acquire(ctx, may_reuse, [&](const Context& c) { return dial(c, address); });
}

void Members::Traced(const Context& ctx, const Member& m) {
  if (ctx.trace == nullptr) return;
  ctx.trace->Add(m.text, audit::kAttemptConnectFailed, Clock::now() - ctx.trace->connect_start);
}

Expected<Lease> Members::Acquire(const Context& ctx, bool may_reuse, const DialTo& dial) {
  budget_.Deposit(Clock::now());
  auto list = parts_.resolve(ctx, parts_.dial_timeout);
  if (!list) return std::unexpected(list.error());
  Member* first = nullptr;
  {
    std::lock_guard lock(mu_);
    Listed(*list);
    first = Pick(**list, nullptr);
  }
  if (first == nullptr) {
    return Fail(std::string((*list)->empty() ? "no addresses" : kErrAllSuspended),
                ErrorKind::kSuspended);
  }
  auto lease = TryOn(ctx, *first, may_reuse, dial);
  if (lease || !Blamed(ctx, lease.error())) return lease;
  Traced(ctx, *first);
  // The connect failed: the request never reached a server, and another address may take it.
  Member* second = nullptr;
  {
    std::lock_guard lock(mu_);
    CountFailure(ctx, *first, lease.error());
    second = Pick(**list, first);
  }
  if (second == nullptr || !budget_.Take(Clock::now())) return lease;
  auto again = TryOn(ctx, *second, may_reuse, dial);
  if (!again && Blamed(ctx, again.error())) {
    Traced(ctx, *second);
    std::lock_guard lock(mu_);
    CountFailure(ctx, *second, again.error());
  }
  return again;
}

void Members::Failed(const Context& ctx, const Endpoint* where, const Error& err) {
  if (!Blamed(ctx, err)) return;
  std::lock_guard lock(mu_);
  if (Member* m = Owner(where)) CountFailure(ctx, *m, err);
}

void Members::Answered(const Endpoint* where) {
  std::lock_guard lock(mu_);
  Member* m = Owner(where);
  if (m == nullptr || m->failures.InRow() == 0) return;
  m->failures.Succeeded();
  m->endpoint->Trial(false);
}

void Members::CountFailure(const Context& ctx, Member& m, const Error& err) {
  if (m.suspended) return;
  const auto now = Clock::now();
  const bool limit = m.failures.Failed(now);
  log::LoggerFromContext(ctx).Warn(
      kMsgExchangeFailed, {log::String("address", m.text), log::String("istag", m.options.istag),
                           log::Int("failures_in_row", m.failures.InRow()), log::Err(err)});
  if (!limit) {
    m.endpoint->Trial(true);
    return;
  }
  m.suspended = true;
  m.revival_pause = Duration(0);
  m.options_due = NextRevivalProbe(m, now);
  if (AllSuspended()) {
    // The last one down: the others are probed at the fast pace too, from its start.
    for (auto& other : members_) {
      if (other->suspended && other->options_due) {
        other->revival_pause = kAllDownProbeInterval;
        other->options_due = std::min(*other->options_due, now + kAllDownProbeInterval);
      }
    }
  }
  if (parts_.hooks->suspended) parts_.hooks->suspended();
  if (parts_.hooks->addresses) {
    parts_.hooks->addresses(false, -1);
    parts_.hooks->addresses(true, 1);
  }
  parts_.logger.Warn(kMsgSuspended,
                     {log::String("address", m.text), log::String("istag", m.options.istag),
                      log::Int("failures_in_row", m.failures.InRow()),
                      log::Duration("revival_delay", parts_.health.revival_delay), log::Err(err)});
  m.endpoint->CloseIdle();
  StartProber();
}

bool Members::AllSuspended() const {
  return std::ranges::all_of(members_, [](const auto& m) { return m->suspended || !m->listed; });
}

void Members::Listed(const std::shared_ptr<const AddressList>& list) {
  if (list == listed_) return;
  listed_ = list;
  for (auto& m : members_) {
    const bool in =
        std::ranges::any_of(*list, [&](const Address& a) { return Same(a, m->address); });
    if (m->listed && !in) {
      // Gone from the name: no more probes, and its kept connections serve nobody.
      m->endpoint->CloseIdle();
    } else if (!m->listed && in && m->suspended) {
      m->options_due = NextRevivalProbe(*m, Clock::now());
      Nudge();
    }
    m->listed = in;
  }
}

Clock::time_point Members::NextRevivalProbe(Member& m, Clock::time_point now) {
  if (!AllSuspended()) {
    m.revival_pause = Duration(0);
    return now + parts_.health.revival_delay;
  }
  const Duration most = std::min(kAllDownProbeMax, parts_.health.revival_delay);
  if (m.revival_pause == Duration(0)) {
    m.revival_pause = kAllDownProbeInterval;
  } else {
    std::uniform_real_distribution<double> tenth(0.9, 1.1);
    m.revival_pause = std::chrono::duration_cast<Duration>(2 * m.revival_pause * tenth(jitter_));
  }
  m.revival_pause = std::min(m.revival_pause, most);
  return now + m.revival_pause;
}

void Members::StartProber() {
  if (stop_) return;
  if (task_ == 0) {
    task_ = probers_->Add([this] { return Round(); });
  } else {
    Nudge();
  }
}

void Members::Nudge() {
  if (task_ != 0) probers_->Wake(task_);
}

std::optional<Clock::time_point> Members::Round() {
  std::unique_lock lock(mu_);
  const auto now = Clock::now();
  Member* due = nullptr;
  // Kept connections are closed when their idle time is up, whether or not calls still come;
  // one kept after this look is due no later than idle_timeout from now.
  std::optional<Clock::time_point> next = now + parts_.settings.idle_timeout;
  for (auto& m : members_) {
    if (auto expiry = m->endpoint->ExpireIdle(); expiry && *expiry < *next) next = expiry;
  }
  for (auto& m : members_) {
    if (!m->listed || !m->options_due || m->probing) continue;
    if (*m->options_due <= now) {
      due = m.get();
      break;
    }
    if (!next || *m->options_due < *next) next = m->options_due;
  }
  if (due != nullptr) {
    due->probing = true;
    lock.unlock();
    ProbeOne(*due);
    return Clock::now();  // another may be due as well
  }
  return next;
}

void Members::ProbeOne(Member& m) {
  Context ctx;
  ctx.logger = parts_.logger;
  ctx.cancelled = [this] { return stopping_.load(); };
  Expected<ServerOptions> got = Fail("no OPTIONS");
  if (parts_.probe) {
    // A kept connection serves the probe: a refresh at the cap would otherwise close one that
    // works to open another.
    auto lease = m.endpoint->Acquire(
        ctx, true, [&](const Context& c) { return parts_.dial(c, m.address); }, true);
    got =
        lease ? parts_.probe(ctx, *lease) : Expected<ServerOptions>(std::unexpected(lease.error()));
  } else {
    got = ServerOptions{};
  }
  std::lock_guard lock(mu_);
  m.probing = false;
  const auto now = Clock::now();
  if (got) {
    m.options = std::move(*got);
    m.said = std::make_shared<const ServerOptions>(m.options);
    // The server answers REQMOD or it does not: its exchanges decide, this is said once.
    if (!m.options.reqmod && !std::exchange(m.no_reqmod_logged, true)) {
      parts_.logger.Warn(kMsgNoReqmod,
                         {log::String("address", m.text), log::String("istag", m.options.istag)});
    }
    m.endpoint->Limit(m.options.max_connections);
    const Duration ttl = m.options.ttl > Duration(0) ? m.options.ttl : parts_.health.options_ttl;
    m.options_due = parts_.settings.reuse && parts_.probe ? std::optional(now + ttl) : std::nullopt;
    if (m.suspended) {
      m.suspended = false;
      m.revival_pause = Duration(0);
      m.failures.Reset();
      m.endpoint->Trial(false);
      if (parts_.hooks->addresses) {
        parts_.hooks->addresses(true, -1);
        parts_.hooks->addresses(false, 1);
      }
      parts_.logger.Info(kMsgRevived,
                         {log::String("address", m.text), log::String("istag", m.options.istag)});
    }
  } else if (!stopping_) {
    // Probes of a server that is down may come every tenth of a second: one record per
    // revival_delay says enough.
    if (!m.suspended || now - m.options_failure_logged >= parts_.health.revival_delay) {
      m.options_failure_logged = now;
      parts_.logger.Warn(kMsgOptionsFailed,
                         {log::String("address", m.text), log::String("istag", m.options.istag),
                          log::Bool("suspended", m.suspended), log::Err(got.error())});
    }
    if (m.suspended) {
      m.options_due = NextRevivalProbe(m, now);
    } else {
      m.options_due =
          parts_.settings.reuse ? std::optional(now + parts_.health.options_ttl) : std::nullopt;
      // A connect that failed counts like an exchange's, and so does an answer whose status is
      // not 2xx; a refusal by our own cap does not (the server is busy with our exchanges, not
      // failing).
      if (Blamed(ctx, got.error())) CountFailure(ctx, m, got.error());
    }
  }
  m.endpoint->Release();
}

}  // namespace veltrane::icappool
