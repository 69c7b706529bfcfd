// The gRPC service: its methods (unary calls to the unary reactor, uploads to theirs, both
// within the caps), its credentials and listening address, and its start, health and drain.
#include "grpc/server.h"

#include <absl/synchronization/mutex.h>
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
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "audit/auditor.h"
#include "domain/pem.h"
#include "exec/pool.h"
#include "grpc/call.h"
#include "grpc/caps.h"
#include "grpc/handlers.h"
#include "grpc/transport.h"
#include "grpc/unary_calls.h"
#include "grpc/upload_reactor.h"
#include "veltrane/veltrane.grpc.pb.h"

namespace veltrane::grpcapi {
namespace {

using ::grpc::ServerContext;
using ::grpc::StatusCode;

constexpr std::string_view kErrMTLSOpts = "try to get mtls opts with err";
// How often the server's certificate files are looked at for a rotation.
constexpr std::chrono::seconds kCertificateRefresh{1};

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
    return unary_.Unary(
        sc, send_text_, [req] { return RequestText(*req); },
        [this, req, resp](const Context& ctx) {
          return grpcapi::SendTextToInspection(ctx, it_, *req, resp);
        },
        [req](audit::Decision& d, bool digest) { Describe(*req, digest, d); }, resp, *pool_,
        CurrentAuditor());
  }
  ::grpc::ServerUnaryReactor* SendFileToInspection(::grpc::CallbackServerContext* sc,
                                                   const SendFileToInspectionRequest* req,
                                                   InspectionResponse* resp) override {
    return unary_.Unary(
        sc, send_file_, [req] { return RequestText(*req); },
        [this, req, resp](const Context& ctx) {
          return grpcapi::SendFileToInspection(ctx, it_, *req, resp);
        },
        [req](audit::Decision& d, bool digest) { Describe(*req, digest, d); }, resp, *pool_,
        CurrentAuditor());
  }
  ::grpc::ServerUnaryReactor* InspectText(::grpc::CallbackServerContext* sc,
                                          const InspectTextRequest* req,
                                          google::protobuf::Empty*) override {
    return unary_.Unary(
        sc, inspect_text_, [req] { return RequestText(*req); },
        [this, req](const Context& ctx) { return grpcapi::InspectText(ctx, it_, *req); },
        [req](audit::Decision& d, bool digest) { Describe(*req, digest, d); }, nullptr, *pool_,
        CurrentAuditor());
  }
  // The upload passes none of the unary steps: no request id, no call records.
  ::grpc::ServerReadReactor<InspectFileRequest>* InspectFile(::grpc::CallbackServerContext* sc,
                                                             google::protobuf::Empty*) override {
    if (running_.load() >= max_in_flight_.load(std::memory_order_relaxed)) {
      return NewRefusal(Refused(
          *sc, ::grpc::Status(StatusCode::RESOURCE_EXHAUSTED, std::string(kErrTooManyInFlight))));
    }
    if (!budget_.Admit()) {
      return NewRefusal(Refused(*sc, ::grpc::Status(StatusCode::RESOURCE_EXHAUSTED,
                                                    std::string(kErrTooManyUploadBytes))));
    }
    return NewUploadReactor(sc, logger_, it_, Pace(), running_, refused_, budget_, *pool_,
                            CurrentAuditor());
  }

 private:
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

  // An upload refused on arrival, before its first message: a decision with nothing known of
  // the request but its id. Its organization is unknown, so only `monitor.all` passes it.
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
  UnaryCalls unary_{logger_, running_, max_in_flight_, refused_};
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
