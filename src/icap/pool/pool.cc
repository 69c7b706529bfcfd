#include "icap/pool/pool.h"

#include <algorithm>
#include <utility>

#include "exec/waiter.h"

namespace veltrane::icappool {

Lease::Lease(Lease&& o) noexcept
    : home_(std::exchange(o.home_, nullptr)),
      conn_(std::move(o.conn_)),
      exchanges_(o.exchanges_),
      reused_(o.reused_),
      counted_(o.counted_) {}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Return(false);
    home_ = std::exchange(o.home_, nullptr);
    conn_ = std::move(o.conn_);
    exchanges_ = o.exchanges_;
    reused_ = o.reused_;
    counted_ = o.counted_;
  }
  return *this;
}

Lease::~Lease() { Return(false); }

void Lease::Keep() { Return(true); }

void Lease::Return(bool keep) {
  if (home_ == nullptr) return;
  std::exchange(home_, nullptr)->Return(std::move(conn_), exchanges_ + 1, keep, counted_);
}

Endpoint::Endpoint(Settings settings, std::shared_ptr<const Hooks> hooks,
                   std::shared_ptr<Shares> shares, std::string label)
    : settings_(settings),
      hooks_(hooks ? std::move(hooks) : std::make_shared<const Hooks>()),
      shares_(std::move(shares)),
      label_(std::move(label)),
      server_cap_(settings.max_per_endpoint),
      cap_(settings.max_per_endpoint) {
  if (shares_) shares_->Join();
}

void Endpoint::Release1() {
  --calls_;
  if (shares_) shares_->Give();
}

Endpoint::~Endpoint() {
  if (shares_) shares_->Leave();
  std::lock_guard lock(mu_);
  Count(hooks_->idle, -static_cast<int64_t>(kept_.size()));
  Count(hooks_->open, -static_cast<int64_t>(kept_.size()));
}

int64_t Endpoint::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

int64_t Endpoint::Lent() const {
  std::lock_guard lock(mu_);
  return open_ - static_cast<int64_t>(kept_.size());
}

void Endpoint::Limit(int64_t max_connections) {
  std::lock_guard lock(mu_);
  server_cap_ = max_connections > 0 ? std::min(max_connections, settings_.max_per_endpoint)
                                    : settings_.max_per_endpoint;
  Recap();
}

void Endpoint::Trial(bool on) {
  std::lock_guard lock(mu_);
  if (trial_ == on) return;
  trial_ = on;
  Recap();
}

void Endpoint::Recap() {
  const int64_t before = cap_;
  cap_ = trial_ ? std::min<int64_t>(1, server_cap_) : server_cap_;
  for (int64_t i = before; i < cap_; ++i) WakeOne();
}

std::optional<Clock::time_point> Endpoint::ExpireIdle() {
  std::vector<std::unique_ptr<icapclient::Conn>> closed;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  closed = Expire(Clock::now());
  if (!closed.empty()) WakeOne();
  if (kept_.empty()) return std::nullopt;
  return kept_.front().since + settings_.idle_timeout;
}

void Endpoint::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void Endpoint::Release() {
  std::lock_guard lock(mu_);
  held_ = false;
  while (!waiting_.empty()) WakeOne();
}

void Endpoint::CloseIdle() {
  std::vector<std::unique_ptr<icapclient::Conn>> closed;
  std::lock_guard lock(mu_);
  while (!kept_.empty()) {
    closed.push_back(std::move(kept_.front().conn));
    kept_.pop_front();
    --open_;
    Count(hooks_->idle, -1);
    Count(hooks_->open, -1);
  }
  WakeOne();
}

Expected<Lease> Endpoint::Acquire(const Context& ctx, bool may_reuse, const Dial& dial,
                                  bool probe) {
  auto until = Clock::now() + settings_.queue_timeout;
  if (ctx.deadline) until = std::min(until, *ctx.deadline);
  Waiting me;
  me.waiter = ctx.waiter;
  bool queued = false;
  std::vector<std::unique_ptr<icapclient::Conn>> closed;  // destroyed outside the lock
  std::unique_lock lock(mu_);
  // The service's calls are shared among the endpoints: one past its share is refused at once.
  // The server's OPTIONS are not counted.
  if (!probe) {
    if (shares_ && !shares_->Take(calls_)) {
      if (hooks_->refused) hooks_->refused();
      return Fail(std::string(kErrEndpointBusy), ErrorKind::kExhausted);
    }
    ++calls_;
  }
  bool my_turn = false;  // handed the turn by a call that made room
  // Lines up at the back; a call that was handed the turn and found no room keeps its place at
  // the front.
  auto enqueue = [&](bool front) {
    me.pos = waiting_.insert(front ? waiting_.begin() : waiting_.end(), &me);
    me.in_queue = true;
    queued = true;
  };
  // Takes a turn handed over since the last look.
  auto take_hand_off = [&] {
    if (!std::exchange(me.woken, false)) return;
    --handed_;
    my_turn = true;
  };
  // Leaves the line; a turn handed to this call and not used goes to the next in line. A call
  // that takes a connection passes the wake-up on while room is left: calls that lined up behind
  // turns on their way are not left waiting for a connection to come back.
  auto leave_queue = [&](bool used_turn) {
    take_hand_off();
    if (me.in_queue) waiting_.erase(me.pos);
    me.in_queue = false;
    queued = false;
    if (std::exchange(my_turn, false) && !used_turn) WakeOne();
  };
  while (true) {
    take_hand_off();
    const auto now = Clock::now();
    auto expired = Expire(now);
    std::move(expired.begin(), expired.end(), std::back_inserter(closed));
    // A hold that outlasts the wait is not the server's answer: the exchange goes out anyway.
    const bool held = held_ && !probe && now < until && !ctx.Cancelled();
    // Held: every call of a first burst waits alike, outside the queue's bound.
    if (held && !me.in_queue) enqueue(std::exchange(my_turn, false));
    // First come, first served: while calls wait (or were handed a turn and are on their way), a
    // newcomer lines up behind them, and a waiting call goes when it is handed the turn. The
    // server's OPTIONS go first: the calls of a held endpoint wait for them.
    const bool hold_outlasted = held_ && !held;
    const bool turn = !held && (probe || hold_outlasted || my_turn ||
                                (!queued && waiting_.empty() && handed_ == 0));
    // Room for one more exchange: kept connections count against the cap only while lent.
    const bool room = turn && open_ - static_cast<int64_t>(kept_.size()) < cap_;
    if (room && settings_.reuse && may_reuse) {
      while (!kept_.empty()) {
        Kept k = std::move(kept_.back());
        kept_.pop_back();
        Count(hooks_->idle, -1);
        if (!k.conn->Alive()) {
          // Closed by the server while it waited: found now, not by the exchange.
          --open_;
          Count(hooks_->open, -1);
          closed.push_back(std::move(k.conn));
          continue;
        }
        leave_queue(true);
        PassOn();
        lock.unlock();
        closed.clear();
        k.conn->Rebind(ctx);
        if (hooks_->reused) hooks_->reused();
        Lease lease;
        lease.home_ = this;
        lease.conn_ = std::move(k.conn);
        lease.exchanges_ = k.exchanges;
        lease.reused_ = true;
        lease.counted_ = !probe;
        return lease;
      }
    }
    while (room && open_ >= cap_ && !kept_.empty()) {
      // This exchange wants a new connection and kept ones hold the room: the oldest give way.
      closed.push_back(std::move(kept_.front().conn));
      kept_.pop_front();
      --open_;
      Count(hooks_->idle, -1);
      Count(hooks_->open, -1);
    }
    if (room && open_ < cap_) {
      ++open_;
      Count(hooks_->open, 1);
      leave_queue(true);
      PassOn();
      lock.unlock();
      closed.clear();
      auto conn = dial(ctx);
      if (!conn) {
        lock.lock();
        --open_;
        Count(hooks_->open, -1);
        if (!probe) Release1();
        WakeOne();
        return std::unexpected(conn.error());
      }
      Lease lease;
      lease.home_ = this;
      lease.conn_ = std::move(*conn);
      lease.counted_ = !probe;
      return lease;
    }
    if (!me.in_queue) {
      if (!queued && static_cast<int64_t>(waiting_.size()) >= settings_.max_waiting) break;
      // A turn that found no room (it went with a lower cap) keeps the call's place.
      enqueue(std::exchange(my_turn, false));
      // Room and nobody on the way to hand it out: the first in line (this call, perhaps) goes.
      PassOn();
      if (me.woken) continue;
    }
    if (!held && (now >= until || ctx.Cancelled())) break;
    if (me.waiter != nullptr) {
      lock.unlock();
      closed.clear();
      me.waiter->Park(until);
      lock.lock();
    } else {
      me.cv.wait_until(lock, until, [&] { return me.woken; });
    }
  }
  leave_queue(false);
  if (!probe) Release1();
  if (hooks_->refused) hooks_->refused();
  if (ctx.Cancelled())
    return Fail("wait for a connection: operation was canceled", ErrorKind::kCancelled);
  return Fail(std::string(kErrEndpointBusy), ErrorKind::kExhausted);
}

void Endpoint::Return(std::unique_ptr<icapclient::Conn> conn, int64_t exchanges, bool keep,
                      bool counted) {
  std::vector<std::unique_ptr<icapclient::Conn>> closed;
  {
    std::lock_guard lock(mu_);
    if (counted) Release1();
    const auto now = Clock::now();
    if (keep && settings_.reuse && open_ <= cap_ &&
        (settings_.max_requests <= 0 || exchanges < settings_.max_requests)) {
      kept_.push_back({std::move(conn), exchanges, now});
      Count(hooks_->idle, 1);
    } else {
      closed.push_back(std::move(conn));
      --open_;
      Count(hooks_->open, -1);
    }
    auto expired = Expire(now);
    std::move(expired.begin(), expired.end(), std::back_inserter(closed));
    PassOn();
  }
}

void Endpoint::PassOn() {
  while (!held_ && !waiting_.empty() &&
         open_ - static_cast<int64_t>(kept_.size()) + handed_ < cap_) {
    WakeOne();
  }
}

void Endpoint::WakeOne() {
  if (waiting_.empty()) return;
  Waiting& w = *waiting_.front();
  waiting_.pop_front();
  w.in_queue = false;
  w.woken = true;
  ++handed_;
  if (w.waiter != nullptr) {
    w.waiter->Wake();
  } else {
    w.cv.notify_one();
  }
}

std::vector<std::unique_ptr<icapclient::Conn>> Endpoint::Expire(Clock::time_point now) {
  std::vector<std::unique_ptr<icapclient::Conn>> out;
  while (!kept_.empty() && now - kept_.front().since >= settings_.idle_timeout) {
    out.push_back(std::move(kept_.front().conn));
    kept_.pop_front();
    --open_;
    Count(hooks_->idle, -1);
    Count(hooks_->open, -1);
  }
  return out;
}

}  // namespace veltrane::icappool
