#include "grpc/upload_reactor.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "grpc/call.h"
#include "grpc/decisions.h"
#include "grpc/handlers.h"
#include "grpc/upload.h"

namespace veltrane::grpcapi {
namespace {

using ::grpc::StatusCode;

// An upload refused before it starts.
class Refusal final : public ::grpc::ServerReadReactor<InspectFileRequest> {
 public:
  explicit Refusal(::grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

// One InspectFile upload. The inspection runs as a call on the worker pool and pulls the upload's
// messages through Read; one read is outstanding at a time, so the call holds at most one message
// whatever the file's size. An upload that sends nothing for the idle time ends with
// DEADLINE_EXCEEDED, and a cancelled call stops its inspection (and closes the DLP connection)
// within a poll slice.
class UploadReactor final : public ::grpc::ServerReadReactor<InspectFileRequest>,
                            public UploadStream {
 public:
  // The upload's window has been reserved in `budget`; it is given back when the reactor goes.
  UploadReactor(::grpc::CallbackServerContext* sc, const log::Logger& logger,
                const dlp::Inspector& it, const UploadPace& pace, std::atomic<int64_t>& running,
                const RefusedHook& refused, UploadBudget& budget, exec::Pool& pool,
                std::shared_ptr<const audit::Auditor> auditor)
      : sc_(sc),
        logger_(logger),
        it_(it),
        pace_(pace),
        refused_(refused),
        budget_(budget),
        auditor_(std::move(auditor)),
        running_(running) {
    if (auditor_ != nullptr) decision_.arrived = audit::Clock::now();
    pool.Spawn([this](exec::Waiter& w) {
      {
        std::lock_guard lock(mu_);
        waiter_ = &w;
      }
      Run(w);
    });
  }

  bool Read(InspectFileRequest* msg) override {
    // The message handed out last has been passed on.
    budget_.Add(-std::exchange(given_bytes_, 0));
    if (!read_outstanding_ && !ReadWithinBudget()) return false;
    std::unique_lock lock(mu_);
    auto now = std::chrono::steady_clock::now();
    const auto until = now + pace_.idle;
    auto counted_from = now;  // waiting since then is not yet in the rate window
    while (!have_ && !ended_ && !cancelled_) {
      now = std::chrono::steady_clock::now();
      if (now >= until) {
        idle_expired_ = true;
        return false;
      }
      window_waited_ += now - counted_from;
      counted_from = now;
      if (FellBehind()) return false;
      auto wake = std::min(until, now + (pace_.period - window_waited_));
      if (reserved_ && !idle_read_) {
        // A caller that sends nothing keeps no room from uploads that do.
        if (now - read_started_ >= kIdleReadAfter) {
          idle_read_ = budget_.Idle();
        } else {
          wake = std::min(wake, read_started_ + kIdleReadAfter);
        }
      }
      lock.unlock();
      waiter_->Park(wake);
      lock.lock();
    }
    window_waited_ += std::chrono::steady_clock::now() - counted_from;
    if (cancelled_ || !have_) return false;
    *msg = std::move(incoming_);
    incoming_.Clear();
    have_ = false;
    read_outstanding_ = false;
    given_bytes_ = std::exchange(incoming_bytes_, 0);
    window_bytes_ += given_bytes_;
    if (FellBehind()) return false;
    // The next message is read while this one is passed on, if there is room for it: else the
    // next Read waits for the room, holding nothing.
    if (budget_.StartRead()) {
      read_outstanding_ = true;
      reserved_ = true;
      read_started_ = std::chrono::steady_clock::now();
      lock.unlock();
      StartRead(&incoming_);
    }
    return true;
  }

  std::optional<::grpc::Status> ReadFailure() const override {
    std::lock_guard lock(mu_);
    if (idle_expired_) return IdleStatus();
    if (too_slow_) return SlowStatus();
    if (budget_expired_) return BudgetStatus();
    if (cancelled_)
      return ::grpc::Status(StatusCode::CANCELLED, std::string(dlp::kErrContextCanceled));
    return std::nullopt;
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lock(mu_);
    // A read that completes after the inspection ended is never taken: not counted (its room
    // went back when the inspection ended).
    if (ok && waiter_ != nullptr) incoming_bytes_ = static_cast<int64_t>(incoming_.chunk().size());
    if (std::exchange(reserved_, false)) {
      budget_.ReadDone(ok ? incoming_bytes_ : 0, std::exchange(idle_read_, false));
    }
    (ok ? have_ : ended_) = true;
    if (waiter_ != nullptr) waiter_->Wake();
  }

  void OnCancel() override {
    cancel_flag_ = true;
    std::lock_guard lock(mu_);
    cancelled_ = true;
    if (waiter_ != nullptr) waiter_->Wake();
  }

  void OnDone() override { delete this; }

  ~UploadReactor() override {
    if (!left_) budget_.Leave();
  }

 private:
  static constexpr auto kBudgetRecheck = std::chrono::milliseconds(10);
  // A read whose caller has sent nothing for this long gives its room in the budget back.
  static constexpr auto kIdleReadAfter = std::chrono::milliseconds(250);

  // Once a rate window is full: whether the caller sent too little in the time spent waiting for
  // it (then the upload ends as too slow), and a new window begins. A drip that keeps every gap
  // under the idle time still holds its DLP connection only this long. Call with mu_ held.
  bool FellBehind() {
    if (window_waited_ < pace_.period) return false;
    const double seconds = std::chrono::duration<double>(window_waited_).count();
    too_slow_ = static_cast<double>(window_bytes_) < pace_.min_rate * seconds;
    window_waited_ = {};
    window_bytes_ = 0;
    return too_slow_;
  }

  ::grpc::Status SlowStatus() const {
    return ::grpc::Status(StatusCode::DEADLINE_EXCEEDED,
                          fmt::format("{} {} bytes/s for {}", kErrUploadTooSlow, pace_.min_rate,
                                      DurationText(pace_.period)));
  }

  static ::grpc::Status BudgetStatus() {
    return ::grpc::Status(StatusCode::RESOURCE_EXHAUSTED, std::string(kErrTooManyUploadBytes));
  }

  // Starts the next read once the uploads' bytes are under the cap, waiting at most the idle
  // time for other uploads to pass theirs on.
  bool ReadWithinBudget() {
    const auto until = std::chrono::steady_clock::now() + pace_.idle;
    while (!budget_.StartRead()) {
      if (cancel_flag_.load()) return false;
      if (std::chrono::steady_clock::now() >= until) {
        std::lock_guard lock(mu_);
        budget_expired_ = true;
        return false;
      }
      waiter_->Park(std::min(until, std::chrono::steady_clock::now() + kBudgetRecheck));
    }
    {
      std::lock_guard lock(mu_);
      read_outstanding_ = true;
      reserved_ = true;
      read_started_ = std::chrono::steady_clock::now();
    }
    StartRead(&incoming_);
    return true;
  }

  static std::string DurationText(std::chrono::nanoseconds d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
  }

  ::grpc::Status IdleStatus() const {
    return ::grpc::Status(StatusCode::DEADLINE_EXCEEDED,
                          fmt::format("{} {}", kErrUploadIdle, DurationText(pace_.idle)));
  }

  void Run(exec::Waiter& w) {
    Context ctx = BaseContext(
        *sc_, [this] { return cancel_flag_.load(); }, &w);
    ctx.cancel_wakes_waiter = true;  // OnCancel wakes the inspection
    audit::Decision* d = nullptr;
    if (auditor_ != nullptr) {
      d = &decision_;
      d->started = audit::Clock::now();
      d->request_id = RequestID(*sc_);
      d->front_end = audit::kFrontEndGRPC;
      d->call = std::string(kInspectFile);
      if (auditor_->Recording()) ctx.trace = &d->dlp;
    }
    ::grpc::Status status;
    try {
      status = grpcapi::InspectFile(ctx, it_, *this, d, auditor_ != nullptr && auditor_->Digest());
    } catch (const std::exception& e) {
      logger_.Error(kMsgStackTrace,
                    {log::String("stack", StackTrace()), log::String("panic", e.what())});
      status = ::grpc::Status(StatusCode::INTERNAL, std::string(kMsgPanicRecovered));
    } catch (...) {
      logger_.Error(kMsgStackTrace,
                    {log::String("stack", StackTrace()), log::String("panic", "unknown")});
      status = ::grpc::Status(StatusCode::INTERNAL, std::string(kMsgPanicRecovered));
    }
    {
      std::lock_guard lock(mu_);
      if (idle_expired_) status = IdleStatus();
      if (too_slow_) status = SlowStatus();
      if (budget_expired_) status = BudgetStatus();
      // The call ends here: later reactions must not reach its waiter. A read still outstanding
      // has its message released when the reactor goes.
      waiter_ = nullptr;
      budget_.Add(-std::exchange(given_bytes_, 0) - std::exchange(incoming_bytes_, 0));
      // A read still under way gives its room back now; its message, if one comes, is not kept.
      if (std::exchange(reserved_, false)) budget_.ReadDone(0, std::exchange(idle_read_, false));
      // The window goes back before the caller hears the status: an upload sent right after it
      // finds the room.
      budget_.Leave();
      left_ = true;
    }
    if (status.error_code() == StatusCode::INVALID_ARGUMENT && refused_) refused_(kInspectFile);
    if (d != nullptr) {
      // A caller that went away ended its own call, whatever the inspection made of it.
      if ((cancel_flag_.load() || sc_->IsCancelled()) && !status.ok()) {
        status = ::grpc::Status(StatusCode::CANCELLED, std::string(dlp::kErrContextCanceled));
      }
      // Upload limits and all: in monitor mode the caller gets its pass here.
      d->monitor = auditor_->Monitored(d->organization);
      status = Decide(*auditor_, *d, std::move(status), nullptr);
    }
    Finish(status);  // the last touch: OnDone deletes this
  }

  ::grpc::CallbackServerContext* sc_;
  const log::Logger logger_;
  const dlp::Inspector& it_;
  const UploadPace pace_;
  const RefusedHook& refused_;  // the service's, which outlives its calls
  UploadBudget& budget_;        // likewise
  // The auditor in force when the upload arrived; null: no decisions kept.
  const std::shared_ptr<const audit::Auditor> auditor_;
  audit::Decision decision_;  // the inspection's, while it runs
  mutable std::mutex mu_;
  exec::Waiter* waiter_ = nullptr;  // the inspection's, while it runs
  InspectFileRequest incoming_;     // the target of the outstanding read
  int64_t incoming_bytes_ = 0;      // counted in the budget
  bool reserved_ = false;           // a read under way holds room for a message in the budget
  bool idle_read_ = false;          // ... or held it, and gave it back when its caller went quiet
  std::chrono::steady_clock::time_point read_started_;
  int64_t given_bytes_ = 0;  // the message handed out last, counted until the next read
  bool left_ = false;        // the window was given back to the budget
  bool have_ = false;        // incoming_ holds a message not yet taken
  bool ended_ = false;       // the caller half-closed (or the stream failed)
  bool cancelled_ = false;
  bool idle_expired_ = false;
  bool budget_expired_ = false;
  bool too_slow_ = false;
  // The rate window: time spent waiting for the caller, and the bytes it sent meanwhile.
  std::chrono::nanoseconds window_waited_{};
  int64_t window_bytes_ = 0;
  bool read_outstanding_ = false;  // touched only by the inspection
  std::atomic<bool> cancel_flag_{false};
  Running running_;
};

}  // namespace

::grpc::ServerReadReactor<InspectFileRequest>* NewUploadReactor(
    ::grpc::CallbackServerContext* sc, const log::Logger& logger, const dlp::Inspector& it,
    const UploadPace& pace, std::atomic<int64_t>& running, const RefusedHook& refused,
    UploadBudget& budget, exec::Pool& pool, std::shared_ptr<const audit::Auditor> auditor) {
  return new UploadReactor(sc, logger, it, pace, running, refused, budget, pool,
                           std::move(auditor));
}

::grpc::ServerReadReactor<InspectFileRequest>* NewRefusal(::grpc::Status status) {
  return new Refusal(std::move(status));
}

}  // namespace veltrane::grpcapi
