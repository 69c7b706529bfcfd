#include "grpc/server.h"

#include <absl/synchronization/mutex.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "audit/auditor.h"
#include "domain/pem.h"
#include "domain/uuid.h"
#include "exec/pool.h"
#include "grpc/decisions.h"
#include "grpc/handlers.h"
#include "grpc/request_text.h"
#include "grpc/transport.h"
#include "rpc/code_names.h"
#include "veltrane/veltrane.grpc.pb.h"

namespace veltrane::grpcapi {
namespace {

using ::grpc::ServerContext;
using ::grpc::StatusCode;

constexpr std::string_view kErrMTLSOpts = "try to get mtls opts with err";
// How often the server's certificate files are looked at for a rotation.
constexpr std::chrono::seconds kCertificateRefresh{1};
constexpr std::string_view kService = kServiceName;

log::Level LevelFor(StatusCode code) {
  switch (code) {
    case StatusCode::OK:
    case StatusCode::CANCELLED:
    case StatusCode::INVALID_ARGUMENT:
    case StatusCode::NOT_FOUND:
    case StatusCode::ALREADY_EXISTS:
    case StatusCode::UNAUTHENTICATED:
      return log::Level::kInfo;
    case StatusCode::DEADLINE_EXCEEDED:
    case StatusCode::PERMISSION_DENIED:
    case StatusCode::RESOURCE_EXHAUSTED:
    case StatusCode::FAILED_PRECONDITION:
    case StatusCode::ABORTED:
    case StatusCode::OUT_OF_RANGE:
    case StatusCode::UNAVAILABLE:
      return log::Level::kWarn;
    default:
      return log::Level::kError;
  }
}

// RFC 3339 with whole seconds and the local zone offset. The last two made are kept per thread:
// calls' starts and deadlines mostly fall in seconds already formatted.
std::string RFC3339(std::chrono::system_clock::time_point tp) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(tp);
  struct Slot {
    std::time_t secs = -1;
    std::string text;
  };
  thread_local Slot slots[2];
  thread_local unsigned next = 0;
  for (const auto& slot : slots) {
    if (slot.secs == secs) return slot.text;
  }
  std::string& cached = slots[next].text;
  slots[next].secs = secs;
  next ^= 1;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    cached = std::string(buf) + "Z";
  } else {
    const long a = off < 0 ? -off : off;
    cached = fmt::format("{}{}{:02d}:{:02d}", buf, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return cached;
}

std::optional<std::chrono::system_clock::time_point> DeadlineOf(
    const ::grpc::ServerContextBase& sc) {
  const auto d = sc.deadline();
  if (d >= std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 100))
    return std::nullopt;
  return d;
}

std::string StackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && symbols != nullptr; ++i) {
    out += symbols[i];
    out += '\n';
  }
  std::free(symbols);
  return out;
}

// Server credentials requiring client certificates issued under the CA.
Expected<std::shared_ptr<::grpc::ServerCredentials>> MTLSCredentials(const config::MTLSConfig& m) {
  auto cert = domain::ReadFile(m.cert);
  if (!cert) return std::unexpected(cert.error());
  auto key = domain::ReadFile(m.key);
  if (!key) return std::unexpected(key.error());
  if (!domain::PEMKeyPairMatches(*cert, *key)) {
    return Fail("tls: failed to load the server key pair from " + m.cert + " and " + m.key);
  }
  auto ca = domain::ReadFile(m.ca);
  if (!ca) return std::unexpected(ca.error());
  if (!domain::PEMHasCertificate(*ca)) return Fail("no CA certificate could be added from " + m.ca);
  // The files are watched: a certificate, key or CA rotated in place (cert-manager, a reload)
  // serves new handshakes within kCertificateRefresh; open connections keep theirs. A file
  // caught half-written is skipped until it reads whole.
  auto provider = std::make_shared<::grpc::experimental::FileWatcherCertificateProvider>(
      m.key, m.cert, m.ca, static_cast<unsigned>(kCertificateRefresh.count()));
  ::grpc::experimental::TlsServerCredentialsOptions opts(provider);
  opts.watch_root_certs();
  opts.watch_identity_key_cert_pairs();
  opts.set_cert_request_type(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  return ::grpc::experimental::TlsServerCredentials(opts);
}

// Checks the text a Go-style ":" + address listen would accept: empty or a port number.
Status CheckAddress(const std::string& address) {
  const auto fail = [&](const std::string& why) {
    return Fail(
        fmt::format("cannot listen \"{}\": listen tcp: address :{}: {}", address, address, why));
  };
  if (address.find(':') != std::string::npos) return fail("too many colons in address");
  for (char c : address) {
    if (c < '0' || c > '9') return fail("unknown port");
  }
  if (!address.empty() && (address.size() > 5 || std::stoi(address) > 65535))
    return fail("invalid port");
  return {};
}

// gRPC's own log lines, as JSON records of the service log. The library takes a plain function,
// so the logger it writes to is set once, when the first service is built.
std::atomic<const log::Logger*> g_grpc_log{nullptr};

void GRPCLog(gpr_log_func_args* args) {
  const log::Logger* l = g_grpc_log.load();
  if (l == nullptr) return;
  const auto level = args->severity == GPR_LOG_SEVERITY_ERROR  ? log::Level::kError
                     : args->severity == GPR_LOG_SEVERITY_INFO ? log::Level::kInfo
                                                               : log::Level::kDebug;
  l->Logf(level, "{} ({}:{})", args->message, args->file, args->line);
}

void BridgeGRPCLog(const log::Logger& logger) {
  static std::once_flag once;
  std::call_once(once, [&] {
    g_grpc_log = new log::Logger(logger.Named("grpc"));  // lives as long as the process
    gpr_set_log_function(GRPCLog);
  });
}

}  // namespace

std::pair<std::string, std::string> SplitFullMethodName(std::string_view full) {
  if (!full.empty() && full.front() == '/') full.remove_prefix(1);
  const size_t slash = full.find('/');
  if (slash == std::string_view::npos) return {"unknown", "unknown"};
  return {std::string(full.substr(0, slash)), std::string(full.substr(slash + 1))};
}

std::string PeerAddress(std::string_view peer) {
  const size_t colon = peer.find(':');
  if (colon == std::string_view::npos) return std::string(peer);
  std::string_view rest = peer.substr(colon + 1);
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size()) {
      out += static_cast<char>(std::stoi(std::string(rest.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += rest[i];
    }
  }
  return out;
}

namespace {

// Counts a call as running for its whole life.
class Running {
 public:
  explicit Running(std::atomic<int64_t>& n) : n_(n) { ++n_; }
  ~Running() { --n_; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  std::atomic<int64_t>& n_;
};

// The call's context: its deadline and cancellation, no logger yet.
template <typename Cancelled>
Context BaseContext(const ::grpc::ServerContextBase& sc, Cancelled cancelled,
                    exec::Waiter* waiter) {
  Context ctx;
  if (auto d = DeadlineOf(sc)) {
    ctx.deadline = Context::Clock::now() + (*d - std::chrono::system_clock::now());
  }
  ctx.cancelled = std::move(cancelled);
  ctx.waiter = waiter;
  return ctx;
}

// Upload bytes across all uploads: the receive window of every upload admitted (what gRPC may
// buffer for it before it is read), the messages received and not yet passed on, and room for
// the message of every read under way. gRPC takes a whole message in once a read asks for it,
// whatever the window, so a read starts only with room for the largest message.
//
// A read that has waited kIdleReadAfter for a caller that sends nothing gives that room back (its
// upload still holds its window), so that uploads that send nothing cannot take the room of those
// that do; at most kMaxIdleReads reads do so at once. Should they all wake with a largest message
// each, the uploads' bytes go over the cap by that much until those messages are passed on (no
// further read starts meanwhile).
class UploadBudget {
 public:
  static constexpr int64_t kMaxIdleReads = 64;

  UploadBudget(int64_t max, int64_t window) : max_(max), window_(window) {}
  // Messages received (+) or passed on (-).
  void Add(int64_t n) {
    std::lock_guard lock(mu_);
    messages_ += n;
  }
  // Reserves room for the message of a read about to start; false when it must wait. The
  // upload's own window does not count against it. With no message held or read anywhere, a
  // read always starts: a cap below one message still serves one at a time.
  bool StartRead() {
    std::lock_guard lock(mu_);
    const bool idle = messages_ == 0 && reads_ == 0;
    if (!idle && windows_ - window_ + messages_ + (reads_ + 1) * kMaxUploadMessageBytes > max_) {
      return false;
    }
    ++reads_;
    return true;
  }
  // A read under way has waited long for its caller: its room goes back, if another idle read
  // may be let go; false when it keeps the room.
  bool Idle() {
    std::lock_guard lock(mu_);
    if (idle_reads_ >= kMaxIdleReads) return false;
    --reads_;
    ++idle_reads_;
    return true;
  }
  // A read ended (one that went idle, or not): `bytes` of its message are held from now on (0
  // when none came or none is kept).
  void ReadDone(int64_t bytes, bool idle) {
    std::lock_guard lock(mu_);
    --(idle ? idle_reads_ : reads_);
    messages_ += bytes;
  }
  // Reserves a new upload's window, if it fits beside the windows and messages held. The room
  // of reads under way is not counted: they end, or go idle, and no read starts while the bytes
  // are over the cap, so uploads that send nothing cannot keep new ones out. The first upload
  // always fits, so a cap below one window still serves one upload at a time.
  bool Admit() {
    std::lock_guard lock(mu_);
    const int64_t used = windows_ + messages_;
    if (used > 0 && used + window_ > max_) return false;
    windows_ += window_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    windows_ -= window_;
  }

 private:
  const int64_t max_;
  const int64_t window_;
  std::mutex mu_;
  int64_t windows_ = 0;     // of the uploads admitted
  int64_t messages_ = 0;    // received and not yet passed on
  int64_t reads_ = 0;       // under way, each with room for the largest message
  int64_t idle_reads_ = 0;  // under way without room: their callers sent nothing for long
};

// How uploads are held to time: silence, and a minimum rate over each period spent waiting.
struct UploadPace {
  std::chrono::nanoseconds idle;
  int64_t min_rate;  // bytes a second
  std::chrono::nanoseconds period;
};

UploadPace PaceOf(const config::ServerGRPCConfig& cfg) {
  return UploadPace{
      cfg.upload_idle_timeout > std::chrono::nanoseconds(0) ? cfg.upload_idle_timeout
                                                            : kDefaultUploadIdleTimeout,
      cfg.upload_min_rate > 0 ? cfg.upload_min_rate : kDefaultUploadMinRate,
      cfg.upload_rate_period > std::chrono::nanoseconds(0) ? cfg.upload_rate_period
                                                           : kDefaultUploadRatePeriod};
}

int64_t MaxInFlight(const config::ServerGRPCConfig& cfg) {
  return cfg.max_in_flight > 0 ? cfg.max_in_flight : kDefaultMaxInFlight;
}

int64_t MaxUploadBytes(const config::ServerGRPCConfig& cfg) {
  return cfg.max_in_flight_bytes > 0 ? cfg.max_in_flight_bytes : kDefaultMaxInFlightBytes;
}

// gRPC's reflection library registers its plugin with every server it is linked into, whatever
// the configuration says: this option takes it out again when reflection is off.
class WithoutReflection final : public ::grpc::ServerBuilderOption {
 public:
  void UpdateArguments(::grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<::grpc::ServerBuilderPlugin>>* plugins) override {
    std::erase_if(*plugins, [](const auto& p) { return p->name() == kReflectionPlugin; });
  }

 private:
  static constexpr std::string_view kReflectionPlugin = "proto_server_reflection";
};

// An upload refused before it starts.
class Refusal final : public ::grpc::ServerReadReactor<InspectFileRequest> {
 public:
  explicit Refusal(::grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

// The request id of a call: the first x-request-id value as received, or a fresh UUID.
std::string RequestID(const ::grpc::ServerContextBase& sc) {
  const auto& md = sc.client_metadata();
  auto it = md.find(::grpc::string_ref(kRequestIDHeader.data(), kRequestIDHeader.size()));
  return it != md.end() ? std::string(it->second.data(), it->second.size())
                        : domain::FormatUUID(domain::NewUUIDv4());
}

constexpr std::string_view kInspectFile = "InspectFile";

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

// What every call of a unary method puts in its logger and in its records, encoded once.
struct MethodFields {
  explicit MethodFields(std::string_view method)
      : name(method),
        context{log::String("protocol", "grpc"), log::String("grpc.service", kService),
                log::String("grpc.component", "server"), log::String("grpc.method", method),
                log::String("grpc.method_type", "unary")},
        record{log::String("protocol", "grpc"), log::String("grpc.component", "server"),
               log::String("grpc.service", kService), log::String("grpc.method", method),
               log::String("grpc.method_type", "unary")} {}
  std::string_view name;
  log::EncodedFields context;  // after the request id in the call's logger
  log::EncodedFields record;   // after the request text in its started/finished records
};

}  // namespace

class ServiceImpl final : public Veltrane::CallbackService {
 public:
  ServiceImpl(log::Logger logger, const dlp::Inspector& it, UploadPace pace, int64_t max_in_flight,
              int64_t max_upload_bytes, RefusedHook refused, exec::Pool* pool,
              const audit::AuditorSlot* auditors)
      : logger_(std::move(logger)),
        it_(it),
        pace_(pace),
        max_in_flight_(max_in_flight),
        refused_(std::move(refused)),
        budget_(max_upload_bytes, StreamWindowBytes(max_upload_bytes)),
        pool_(pool),
        auditors_(auditors) {
    if (pool_ == nullptr) {
      own_pool_ = std::make_unique<exec::Pool>();
      pool_ = own_pool_.get();
    }
  }

  ::grpc::ServerUnaryReactor* SendTextToInspection(::grpc::CallbackServerContext* sc,
                                                   const SendTextToInspectionRequest* req,
                                                   InspectionResponse* resp) override {
    return Unary(
        sc, send_text_, [req] { return RequestText(*req); },
        [this, req, resp](const Context& ctx) {
          return grpcapi::SendTextToInspection(ctx, it_, *req, resp);
        },
        [req](audit::Decision& d, bool digest) { Describe(*req, digest, d); }, resp);
  }
  ::grpc::ServerUnaryReactor* SendFileToInspection(::grpc::CallbackServerContext* sc,
                                                   const SendFileToInspectionRequest* req,
                                                   InspectionResponse* resp) override {
    return Unary(
        sc, send_file_, [req] { return RequestText(*req); },
        [this, req, resp](const Context& ctx) {
          return grpcapi::SendFileToInspection(ctx, it_, *req, resp);
        },
        [req](audit::Decision& d, bool digest) { Describe(*req, digest, d); }, resp);
  }
  ::grpc::ServerUnaryReactor* InspectText(::grpc::CallbackServerContext* sc,
                                          const InspectTextRequest* req,
                                          google::protobuf::Empty*) override {
    return Unary(
        sc, inspect_text_, [req] { return RequestText(*req); },
        [this, req](const Context& ctx) { return grpcapi::InspectText(ctx, it_, *req); },
        [req](audit::Decision& d, bool digest) { Describe(*req, digest, d); }, nullptr);
  }
  // The upload passes none of the unary steps: no request id, no call records.
  ::grpc::ServerReadReactor<InspectFileRequest>* InspectFile(::grpc::CallbackServerContext* sc,
                                                             google::protobuf::Empty*) override {
    if (running_.load() >= max_in_flight_.load(std::memory_order_relaxed)) {
      return new Refusal(Refused(
          *sc, ::grpc::Status(StatusCode::RESOURCE_EXHAUSTED, std::string(kErrTooManyInFlight))));
    }
    if (!budget_.Admit()) {
      return new Refusal(Refused(*sc, ::grpc::Status(StatusCode::RESOURCE_EXHAUSTED,
                                                     std::string(kErrTooManyUploadBytes))));
    }
    return new UploadReactor(sc, logger_, it_, Pace(), running_, refused_, budget_, *pool_,
                             CurrentAuditor());
  }

 private:
  // An upload refused on arrival, before its first message: a decision with nothing known of
  // the request but its id. Its organization is unknown, so only `monitor.all` passes it.
  UploadPace Pace() const {
    std::lock_guard lock(pace_mu_);
    return pace_;
  }

 public:
  void SetLimits(UploadPace pace, int64_t max_in_flight) {
    {
      std::lock_guard lock(pace_mu_);
      pace_ = pace;
    }
    max_in_flight_.store(max_in_flight, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<const audit::Auditor> CurrentAuditor() const {
    return auditors_ != nullptr ? auditors_->Get() : nullptr;
  }

  ::grpc::Status Refused(const ::grpc::ServerContextBase& sc, ::grpc::Status status) const {
    const auto auditor = CurrentAuditor();
    if (auditor == nullptr) return status;
    audit::Decision d;
    d.arrived = audit::Clock::now();
    d.request_id = RequestID(sc);
    d.front_end = audit::kFrontEndGRPC;
    d.call = std::string(kInspectFile);
    d.monitor = auditor->Monitored({});
    return Decide(*auditor, d, std::move(status), nullptr);
  }

  // The call runs on the pool; the reactor is finished from there. request_text makes the call
  // record's (redacted) request text, only when a record is written; describe fills the
  // decision's request fields, only with an auditor; resp is the older calls' answer.
  template <typename TextFn, typename Fn, typename DescribeFn>
  ::grpc::ServerUnaryReactor* Unary(::grpc::CallbackServerContext* sc, const MethodFields& method,
                                    TextFn request_text, Fn fn, DescribeFn describe,
                                    InspectionResponse* resp) {
    auto auditor = CurrentAuditor();
    const auto arrived = auditor != nullptr ? audit::Clock::now() : audit::Clock::time_point{};
    // gRPC's own reactor: its completion runs where the call ends, with no hop to another thread
    // (a reactor of ours would have its OnDone handed to gRPC's executor thread, which cost more
    // per call than polling the cancellation while waiting).
    auto* reactor = sc->DefaultReactor();
    // A call stops counting once its reply has been handed to gRPC, not before: a drain that sees
    // no call running does not cut the last reply short.
    auto finish = [this, reactor](::grpc::Status status) {
      reactor->Finish(std::move(status));
      --running_;
    };
    // Counted from arrival, so calls queued for the pool count against the cap too.
    if (running_.fetch_add(1) + 1 > max_in_flight_.load(std::memory_order_relaxed)) {
      // Refused where it arrived: the answer does not wait for a busy pool.
      finish(RunUnary(sc, method, request_text, fn, true, nullptr, describe, resp, arrived,
                      auditor.get()));
      return reactor;
    }
    pool_->Spawn([this, sc, &method, request_text, fn, finish, describe, resp, arrived,
                  auditor = std::move(auditor)](exec::Waiter& w) {
      finish(RunUnary(sc, method, request_text, fn, false, &w, describe, resp, arrived,
                      auditor.get()));
    });
    return reactor;
  }

  template <typename TextFn, typename Fn, typename DescribeFn>
  ::grpc::Status RunUnary(::grpc::CallbackServerContext* sc, const MethodFields& method,
                          const TextFn& request_text, const Fn& fn, bool over, exec::Waiter* w,
                          const DescribeFn& describe, InspectionResponse* resp,
                          audit::Clock::time_point arrived, const audit::Auditor* auditor) {
    const auto start = std::chrono::system_clock::now();
    const auto steady_start = std::chrono::steady_clock::now();

    const std::string id = RequestID(*sc);

    Context ctx = BaseContext(
        *sc, [sc] { return sc->IsCancelled(); }, w);
    ctx.logger =
        log::LoggerBuilder(logger_, 256).String("x-request-id", id).Add(method.context).Build();
    ctx.outgoing_metadata = {{std::string(kRequestIDHeader), id}};
    std::optional<audit::Decision> decision;
    if (auditor != nullptr) {
      audit::Decision& d = decision.emplace();
      d.arrived = arrived;
      d.started = audit::Clock::now();
      d.request_id = id;
      d.front_end = audit::kFrontEndGRPC;
      d.call = std::string(method.name);
      describe(d, auditor->Digest());
      d.monitor = auditor->Monitored(d.organization);
      if (auditor->Recording()) ctx.trace = &d.dlp;
    }

    // The call records' fields cost a copy of the request and two time formats: built only for a
    // record that will be written.
    std::optional<log::Logger> call_log_store;
    auto call_log = [&]() -> const log::Logger& {
      if (call_log_store) return *call_log_store;
      log::LoggerBuilder b(logger_, 512);
      b.String("x-request-id", id)
          .String("request", request_text())
          .Add(method.record)
          .String("peer.address", PeerAddress(sc->peer()))
          .String("grpc.start_time", RFC3339(start));
      if (auto d = DeadlineOf(*sc)) b.String("grpc.request.deadline", RFC3339(*d));
      return call_log_store.emplace(b.Build());
    };
    auto elapsed_ms = [&] {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - steady_start)
                          .count();
      return fmt::format("{}", static_cast<float>(us) / 1000.0f);
    };
    if (logger_.Enabled(log::Level::kInfo)) {
      call_log().Info(kMsgStartedCall, {log::String("grpc.time_ms", elapsed_ms())});
    }

    ::grpc::Status status;
    try {
      // Overload is an answer: past the cap a call is refused at once, the others go on.
      status =
          over ? ::grpc::Status(StatusCode::RESOURCE_EXHAUSTED, std::string(kErrTooManyInFlight))
               : fn(ctx);
    } catch (const std::exception& e) {
      log::LoggerFromContext(ctx).Error(
          kMsgStackTrace, {log::String("stack", StackTrace()), log::String("panic", e.what())});
      status = ::grpc::Status(StatusCode::INTERNAL, std::string(kMsgPanicRecovered));
    } catch (...) {
      log::LoggerFromContext(ctx).Error(
          kMsgStackTrace, {log::String("stack", StackTrace()), log::String("panic", "unknown")});
      status = ::grpc::Status(StatusCode::INTERNAL, std::string(kMsgPanicRecovered));
    }

    if (status.error_code() == StatusCode::INVALID_ARGUMENT && refused_) refused_(method.name);
    if (decision) {
      // A caller that went away ended its own call, whatever the inspection made of it.
      if (sc->IsCancelled() && !status.ok()) {
        status = ::grpc::Status(StatusCode::CANCELLED, std::string(dlp::kErrContextCanceled));
      }
      status = Decide(*auditor, *decision, std::move(status), resp);
    }
    const log::Level level = LevelFor(status.error_code());
    if (!logger_.Enabled(level)) return status;
    if (status.ok()) {
      call_log().Log(level, log::Msg(kMsgFinishedCall),
                     {log::String("grpc.code", rpc::CodeName(status.error_code())),
                      log::String("grpc.time_ms", elapsed_ms())});
    } else {
      call_log().Log(level, log::Msg(kMsgFinishedCall),
                     {log::String("grpc.code", rpc::CodeName(status.error_code())),
                      log::String("grpc.error", fmt::format("rpc error: code = {} desc = {}",
                                                            rpc::CodeName(status.error_code()),
                                                            status.error_message())),
                      log::String("grpc.time_ms", elapsed_ms())});
    }
    return status;
  }

  const MethodFields send_text_{"SendTextToInspection"};
  const MethodFields send_file_{"SendFileToInspection"};
  const MethodFields inspect_text_{"InspectText"};

 public:
  // Calls running now, unary and uploads.
  std::atomic<int64_t> running_{0};

 private:
  log::Logger logger_;
  const dlp::Inspector& it_;
  // A reload changes these for the calls that arrive after it.
  mutable std::mutex pace_mu_;
  UploadPace pace_;  // under pace_mu_
  std::atomic<int64_t> max_in_flight_;
  const RefusedHook refused_;
  UploadBudget budget_;
  exec::Pool* pool_ = nullptr;
  const audit::AuditorSlot* auditors_;  // outlives the service; null: no decisions kept
  // Last member: destroyed first, once every call on it has ended. A shared pool outlives the
  // service.
  std::unique_ptr<exec::Pool> own_pool_;
};

veltrane::Status CheckSettings(const config::ServerGRPCConfig& cfg) {
  if (auto st = CheckAddress(cfg.address); !st) return st;
  if (cfg.mtls.enabled) {
    if (auto tls = MTLSCredentials(cfg.mtls); !tls) {
      return Fail(Error::Wrap(kErrMTLSOpts, tls.error()));
    }
  }
  return {};
}

void Service::SetLimits(const config::ServerGRPCConfig& cfg) {
  impl_->SetLimits(PaceOf(cfg), MaxInFlight(cfg));
}

Expected<std::unique_ptr<Service>> Service::New(const Context& ctx, const dlp::Inspector& it,
                                                const config::ServerGRPCConfig& cfg,
                                                RefusedHook refused, exec::Pool* pool,
                                                const audit::AuditorSlot* auditors) {
  std::unique_ptr<Service> s(new Service());
  s->cfg_ = cfg;
  std::shared_ptr<::grpc::ServerCredentials> creds = ::grpc::InsecureServerCredentials();
  if (cfg.mtls.enabled) {
    auto tls = MTLSCredentials(cfg.mtls);
    if (!tls) return std::unexpected(Error::Wrap(kErrMTLSOpts, tls.error()));
    creds = std::move(*tls);
  }
  s->credentials_ = creds;
  s->impl_ =
      std::make_unique<ServiceImpl>(log::LoggerFromContext(ctx), it, PaceOf(cfg), MaxInFlight(cfg),
                                    MaxUploadBytes(cfg), std::move(refused), pool, auditors);
  if (ctx.logger) BridgeGRPCLog(*ctx.logger);
  // Debian builds the mutex library gRPC locks with its debugging checks on: a lock-order graph
  // kept on every lock, a cost on every call. A release service runs without it.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  return s;
}

Service::~Service() = default;

veltrane::Status Service::Start(const Context& ctx) {
  if (auto st = CheckAddress(cfg_.address); !st) return st;
  ::grpc::ServerBuilder builder;
  // A port already taken is a start-up failure, not a port shared with another process.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Stated, not left to gRPC's default: the upload budget keeps room for one such message per
  // read under way.
  builder.SetMaxReceiveMessageSize(static_cast<int>(kMaxUploadMessageBytes));
  for (const auto& [name, value] : TransportArgs(MaxUploadBytes(cfg_)))
    builder.AddChannelArgument(name, value);
  // The connection policy, where set: gRPC's defaults otherwise.
  const auto ms = [](config::Duration d) {
    return static_cast<int>(std::min<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), INT32_MAX));
  };
  if (cfg_.max_connection_age > config::Duration(0))
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, ms(cfg_.max_connection_age));
  if (cfg_.max_connection_age_grace > config::Duration(0)) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS,
                               ms(cfg_.max_connection_age_grace));
  }
  if (cfg_.max_connection_idle > config::Duration(0))
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, ms(cfg_.max_connection_idle));
  if (cfg_.keepalive_min_ping_interval > config::Duration(0)) {
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                               ms(cfg_.keepalive_min_ping_interval));
  }
  if (cfg_.keepalive_permit_without_calls)
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  if (cfg_.max_concurrent_streams > 0) {
    builder.AddChannelArgument(
        GRPC_ARG_MAX_CONCURRENT_STREAMS,
        static_cast<int>(std::min<int64_t>(cfg_.max_concurrent_streams, INT32_MAX)));
  }
  builder.AddListeningPort("[::]:" + (cfg_.address.empty() ? "0" : cfg_.address),
                           std::static_pointer_cast<::grpc::ServerCredentials>(credentials_),
                           &port_);
  builder.RegisterService(impl_.get());
  // Both switches are process-wide in gRPC and read when a server is built.
  ::grpc::EnableDefaultHealthCheckService(cfg_.health);
  if (cfg_.reflection) {
    ::grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  } else {
    builder.SetOption(std::make_unique<WithoutReflection>());
  }
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) {
    return Fail(fmt::format("cannot listen \"{}\": listen tcp :{}: bind: address already in use",
                            cfg_.address, cfg_.address));
  }
  SetServing(false);  // until start-up is complete
  log::LoggerFromContext(ctx).Info(kMsgStartListening, {log::String("address", cfg_.address)});
  // Serving failures inside the start window would be reported here; the C++ server reports
  // them all at BuildAndStart, so the window only delays start-up as configured.
  // A stop request (the context's cancellation) ends the window at once.
  const auto window_end = std::chrono::steady_clock::now() + cfg_.start_timeout;
  while (std::chrono::steady_clock::now() < window_end && !ctx.Cancelled()) {
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
        window_end - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
  }
  return {};
}

void Service::SetServing(bool serving) {
  std::lock_guard lock(health_mu_);
  serving_ = serving;
  ApplyHealth();
}

void Service::SetDependency(std::string_view name, bool up) {
  std::lock_guard lock(health_mu_);
  auto it = dependencies_.find(name);
  if (it == dependencies_.end()) it = dependencies_.emplace(std::string(name), up).first;
  it->second = up;
  ApplyHealth();
}

void Service::ApplyHealth() {
  if (!server_ || !cfg_.health) return;
  auto* health = server_->GetHealthCheckService();
  if (health == nullptr) return;
  bool all = serving_;
  for (const auto& [name, up] : dependencies_) {
    health->SetServingStatus(name, serving_ && up);
    all = all && up;
  }
  health->SetServingStatus("", all);
  health->SetServingStatus(std::string(kServiceName), serving_);
}

// How long a drain lets the last replies leave once no call is running.
constexpr auto kReplyGrace = std::chrono::milliseconds(100);
// How long after the drain's deadline gRPC itself would cancel what still runs.
constexpr auto kShutdownBackstop = std::chrono::seconds(1);

DrainReport Service::Drain(std::chrono::steady_clock::time_point deadline) {
  DrainReport report;
  if (!server_) return report;
  SetServing(false);
  const int64_t at_start = impl_->running_.load();
  // Shutdown waits for the running calls; what still runs at the deadline was cut, and is
  // cancelled here, after it has been counted: a cancelled call ends at once, and must not then
  // count as finished. Shutdown's own bound comes later, as a backstop.
  std::promise<void> stopped;
  std::thread shutdown([&] {
    server_->Shutdown(std::chrono::system_clock::now() +
                      (deadline - std::chrono::steady_clock::now()) + kShutdownBackstop);
    stopped.set_value();
  });
  auto done = stopped.get_future();
  // Once the service's own calls are done, what remains (health watchers, reflection streams)
  // would hold the stop until its bound: those calls are ended.
  while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    if (impl_->running_.load() == 0) {
      // The last replies are on their way out: a moment for them to leave before what remains
      // (health watchers, reflection streams) is ended.
      done.wait_for(kReplyGrace);
      grpc_server_cancel_all_calls(server_->c_server());
      break;
    }
  }
  if (done.wait_until(deadline) != std::future_status::ready) {
    report.cut = impl_->running_.load();
    grpc_server_cancel_all_calls(server_->c_server());
  }
  shutdown.join();
  report.finished = std::max<int64_t>(0, at_start - report.cut);
  return report;
}

}  // namespace veltrane::grpcapi
