// The ICAP protocol client: one exchange per connection at a time (take a connection from the
// endpoint's pool, write the request as it is read from its stream, read the answer by its
// framing, give the connection back or close it). Safe to share between threads: each exchange
// holds its connection alone.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "icap/client/conn.h"
#include "icap/client/message.h"
#include "icap/pool/members.h"
#include "icap/pool/pool.h"

namespace veltrane::exec {
class Reaper;
}  // namespace veltrane::exec

namespace veltrane::icapclient {

using Duration = std::chrono::nanoseconds;

inline constexpr std::string_view kErrNoSocketDriver = "not set socket driver";
inline constexpr std::string_view kErrDial = "could not dial icap client";
inline constexpr std::string_view kErrOptionsStatus = "OPTIONS answered with status";
inline constexpr std::string_view kErrPastContinue =
    "DLP server sent more after its 100 Continue before the rest of the body";
inline constexpr std::string_view kErrEarlyAnswer =
    "DLP server answered before it had the whole request";
// How long an answer that came before the request was written whole is looked for.
inline constexpr Duration kEarlyAnswerWait = std::chrono::milliseconds(200);
inline constexpr std::string_view kErrLoadKeyPair = "could not load client key pair";
inline constexpr std::string_view kErrNoOpenConnection = "no open connection to close";
inline constexpr Duration kDefaultTimeout = std::chrono::seconds(15);
// Size of the buffer the request is streamed through: the first part, then the rest.
inline constexpr size_t kFirstWriteBufferBytes = 4 << 10;
inline constexpr size_t kWriteBufferBytes = 64 << 10;
// The most one write takes from a stream that lends its bytes.
inline constexpr size_t kMaxLentBytes = 1 << 20;
// A request up to this size may go out on a kept connection: it is kept while written, so that
// it can be sent again on a new connection when the kept one turns out closed. Larger requests
// (uploads) take a new connection.
inline constexpr int64_t kReplayBytes = 256 << 10;

// The `preview` of ConnectionOptions: none, the size each server's OPTIONS answer asks for, or
// (zero or more) a byte count.
inline constexpr int64_t kPreviewOff = -1;
inline constexpr int64_t kPreviewAsked = -2;

// How an endpoint's connections are managed, and what they report.
struct ConnectionOptions {
  icappool::Settings pool;
  std::shared_ptr<const icappool::Hooks> hooks;
  // The service's calls, shared among all endpoints (unset: no share to keep).
  std::shared_ptr<icappool::Shares> shares;
  // Where the OPTIONS probes and idle sweeps of all endpoints run (unset: a thread each).
  std::shared_ptr<icappool::Probers> probers;
  std::function<void(bool resumed)> handshake;  // after each TLS handshake
  // A private CA and key pins for the TLS connections (unset: the system's roots, no pins).
  std::shared_ptr<const Trust> trust;
  icappool::HealthSettings health;
  log::Logger logger;  // suspensions and revivals of the endpoint's addresses
  int64_t preview = kPreviewOff;
  // Where the clients built on these options are torn down (unset: wherever their last holder
  // lets go): off the calls' worker threads, since a teardown waits for a probe round.
  std::shared_ptr<exec::Reaper> reaper;
};

// The bytes to preview of content with `extension` ("" for a text, which follows the "*" entry)
// under `setting`, to a server whose OPTIONS answer said `said`; -1 for none. Only a server that
// advertised a Preview gets one (another would take the preview's last chunk for the body's end),
// and only for a type it wants previewed: Transfer-Preview names it, or names "*" while
// Transfer-Ignore and Transfer-Complete do not name it (a server that gives no list at all
// previews everything).
int64_t PreviewBytes(int64_t setting, const icappool::ServerOptions* said,
                     std::string_view extension);

// The one rule for handing a connection to another exchange after `resp`: the final answer was
// read to the end of its framing with no interim answer before it, nothing was read behind it,
// and neither side asked to close. Anything else would let a later caller read what belongs to
// this exchange. What may wait in the socket or the TLS layer is looked at once, when the pool
// next lends the connection (it checks every kept one then): the latest moment, and one system
// call per exchange instead of two.
bool Reusable(const Response& resp, bool request_close);

// The OPTIONS request to a service: the header the server reads its limits from.
std::string OptionsRequest(std::string_view host, int64_t port, std::string_view path);
// What an OPTIONS answer says (nothing unless it is a 200).
icappool::ServerOptions ParseOptions(const Response& resp);

struct TLSConfig {
  bool enabled = false;
  bool verify = false;
  std::string cert;  // PEM "CERTIFICATE"
  std::string key;   // PEM "RSA PRIVATE KEY"
};

// Where and how to connect. Zero timeouts take the client's timeout.
class Driver {
 public:
  // `options_path`: the service asked for the server's OPTIONS.
  Driver(std::string host, int64_t port, std::shared_ptr<const TLSConfig> tls,
         ConnectionOptions options = {}, std::string options_path = "/");

  const std::string& Host() const { return host_; }
  int64_t Port() const { return port_; }

  Duration dialer_timeout{};
  Duration read_timeout{};
  Duration write_timeout{};

  // Dials within `dial` (to `address` when given, else to the host's addresses in turn); the
  // connection then bounds each write wait by `write` and the answer by `read`, counted from the
  // last request byte written.
  Expected<std::unique_ptr<Conn>> Connect(const Context& ctx, Duration dial, Duration read,
                                          Duration write,
                                          const AddressBook::Address* address = nullptr) const;
  // A connection to a healthy address of the host (a kept one when `may_reuse`), with the same
  // bounds.
  Expected<icappool::Lease> Acquire(const Context& ctx, bool may_reuse, Duration dial,
                                    Duration read, Duration write) const;
  // What the exchange on a lease from `where` came to: an answer, or a failure.
  void Answered(const icappool::Endpoint* where) const { members_->Answered(where); }
  void Failed(const Context& ctx, const icappool::Endpoint* where, const Error& err) const {
    members_->Failed(ctx, where, err);
  }
  bool Reuse() const { return members_->Reuse(); }
  // The preview for content with `extension` to the lease's address; -1 for none.
  int64_t PreviewFor(const icappool::Endpoint* where, std::string_view extension) const;
  // "ip:port" of the address a lease came from.
  static std::string AddressOf(const icappool::Endpoint* where) {
    return where != nullptr ? where->Label() : std::string();
  }
  const ConnectionOptions& Options() const { return options_; }
  // Bounds the OPTIONS exchanges (the client's timeout).
  void SetProbeTimeout(Duration d) { probe_timeout_ = d; }

 private:
  Expected<SSL_CTX*> TLSContext() const;
  Expected<icappool::ServerOptions> Probe(icappool::Lease& lease) const;

  std::string host_;
  int64_t port_;
  std::string addr_;  // "host:port", for look-ups and errors
  std::shared_ptr<const TLSConfig> tls_;
  // The host is resolved once per client, not per exchange.
  mutable AddressBook addresses_;
  ConnectionOptions options_;
  // The sessions of this endpoint: a new connection resumes one instead of a full handshake.
  // One cache per server address (a session is good only with its issuer).
  mutable SessionCache sessions_;
  SessionCache& SessionsFor(const AddressBook::Address* address) const;
  mutable std::mutex sessions_mu_;
  mutable std::map<std::string, std::unique_ptr<SessionCache>> sessions_by_address_;
  // Built once, on the first TLS dial: loading keys and trust roots per exchange is wasted work.
  mutable std::once_flag tls_once_;
  mutable Expected<SSLCtxPtr> tls_ctx_ = Fail("tls context not built");
  std::string options_path_;
  Duration probe_timeout_ = kDefaultTimeout;
  // Last: its prober uses the rest, and is destroyed (stopped) first.
  std::unique_ptr<icappool::Members> members_;
};

class Client {
 public:
  explicit Client(std::unique_ptr<Driver> driver = nullptr, Duration timeout = Duration(0));

  void SetDriver(std::unique_ptr<Driver> driver) {
    driver_ = std::move(driver);
    if (driver_) driver_->SetProbeTimeout(Timeout());
  }
  Duration Timeout() const { return timeout_ == Duration(0) ? kDefaultTimeout : timeout_; }

  // One complete exchange. The request's content is read to its end and closed.
  Expected<Response> Do(Request req) const;

 private:
  std::unique_ptr<Driver> driver_;
  Duration timeout_;
};

}  // namespace veltrane::icapclient
