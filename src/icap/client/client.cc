#include "icap/client/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ranges>
#include <vector>

#include "audit/decision.h"
#include "domain/domain.h"

namespace veltrane::icapclient {
namespace {

Duration OrDefault(Duration d, Duration fallback) { return d == Duration(0) ? fallback : d; }

// The bounded buffer a request goes out through: constant memory whatever the content size. It
// is sent when full or at the end, so a text goes out in one write. It starts small, on the stack;
// only content that fills it gets the larger buffer (a per-exchange 64 KiB allocation costs more
// than the rest of a small exchange). What is written is added to `record` when given;
// `conn_failed` tells a connection's failure from the content's.
class Outgoing {
 public:
  Outgoing(Conn& conn, std::string* record, bool* conn_failed)
      : conn_(conn), record_(record), conn_failed_(conn_failed) {}
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;

  // Where the next bytes read go.
  std::span<char> Room() { return buf_.subspan(used_); }
  // n bytes were read into Room(); a full buffer is sent.
  Status Filled(size_t n, bool more) {
    used_ += n;
    return used_ == buf_.size() ? Flush(more) : Status{};
  }
  // Gathers a lent piece; one as large as the larger buffer goes to the socket from where it is,
  // without a copy.
  Status Add(std::string_view piece, bool more) {
    if (piece.size() >= kWriteBufferBytes) {
      if (auto st = Flush(more); !st) return st;
      return Send(piece);
    }
    while (!piece.empty()) {
      const size_t n = std::min(piece.size(), buf_.size() - used_);
      std::memcpy(buf_.data() + used_, piece.data(), n);
      used_ += n;
      piece.remove_prefix(n);
      if (used_ == buf_.size()) {
        if (auto st = Flush(more || !piece.empty()); !st) return st;
      }
    }
    return {};
  }
  // Sends what was gathered; a buffer that filled with more to come gives way to the larger one.
  Status Flush(bool more) {
    const bool full = used_ == buf_.size();
    if (auto st = Send(std::string_view(buf_.data(), std::exchange(used_, 0))); !st) return st;
    if (full && more && !large_) {
      large_.reset(new char[kWriteBufferBytes]);
      buf_ = std::span<char>(large_.get(), kWriteBufferBytes);
    }
    return {};
  }

 private:
  Status Send(std::string_view out) {
    if (out.empty()) return {};
    if (record_ != nullptr) record_->append(out);
    if (auto st = conn_.WriteAll(out); !st) {
      *conn_failed_ = true;
      return st;
    }
    return {};
  }

  Conn& conn_;
  std::string* record_;
  bool* conn_failed_;
  std::array<char, kFirstWriteBufferBytes> first_;
  std::unique_ptr<char[]> large_;
  std::span<char> buf_{first_};
  size_t used_ = 0;
};

// Streams the request through an Outgoing buffer. A stream that lends its bytes hands them over
// without a copy into it where they are large (upload messages); others are read into it.
Status WriteStream(Conn& conn, domain::ContentStream& stream, std::string* record,
                   bool* conn_failed) {
  Outgoing out(conn, record, conn_failed);
  const bool lends = stream.Lends();
  while (true) {
    domain::ReadResult r;
    Status st;
    if (lends) {
      std::string_view piece;
      r = stream.Lend(kMaxLentBytes, &piece);
      if (r.error) return Fail(*r.error);
      st = out.Add(piece.substr(0, r.count), !r.end);
    } else {
      r = stream.Read(out.Room());
      if (r.error) return Fail(*r.error);
      st = out.Filled(r.count, !r.end);
    }
    if (!st) return st;
    if (r.end) return out.Flush(false);
  }
}

// The rest of the request, after a write failed part-way: it goes out again whole.
Status ReadRest(domain::ContentStream& stream, std::string& record) {
  std::array<char, kFirstWriteBufferBytes> buf;
  while (true) {
    auto r = stream.Read(buf);
    record.append(buf.data(), r.count);
    if (r.error) return Fail(*r.error);
    if (r.end) return {};
  }
}

// Reads a stream to its end and drops what it reads.
Status Drain(domain::ContentStream& stream) {
  std::unique_ptr<char[]> buf(new char[kWriteBufferBytes]);
  while (true) {
    auto r = stream.Read(std::span<char>(buf.get(), kWriteBufferBytes));
    if (r.error) return Fail(*r.error);
    if (r.end) return {};
  }
}

// A write that failed may have been cut short by a server that answered before it took the
// whole request (and then closed, or stopped reading): its answer, when one is already there,
// names what happened. It is never a verdict: the server did not see what it answered on.
std::unexpected<Error> NameEarlyAnswer(Conn& conn, const Context& ctx, const Error& write_error,
                                       size_t* answered);

// Counts the answer's bytes: a kept connection that failed before the first one was closed by
// the server while it waited, and the request never reached it.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(ByteSource& inner) : inner_(inner) {}
  Expected<size_t> ReadSome(std::span<char> buf) override {
    auto n = inner_.ReadSome(buf);
    if (n) count_ += *n;
    return n;
  }
  size_t count() const { return count_; }

 private:
  ByteSource& inner_;
  size_t count_ = 0;
};

// A failure that a closed kept connection explains: not a timeout or a cancellation.
bool Stale(const Error& err) {
  return !err.Is(ErrorKind::kTimeout) && !err.Is(ErrorKind::kCancelled);
}

// Whether either side asked to close the connection after this exchange.
bool AskedToClose(const Response& resp) {
  auto it = resp.header.find("Connection");
  if (it == resp.header.end()) return false;
  for (const auto& v : it->second) {
    std::string lower(v);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("close") != std::string::npos) return true;
  }
  return false;
}

void KeepIfClean(icappool::Lease& lease, const Response& resp, bool request_close) {
  if (Reusable(resp, request_close)) lease.Keep();
}

// The comma-separated words of a header (over all its lines), trimmed, in lower case.
std::vector<std::string> Words(const Header& header, const char* name) {
  std::vector<std::string> out;
  auto it = header.find(name);
  if (it == header.end()) return out;
  for (const std::string& line : it->second) {
    for (const auto& word : std::views::split(line, ',')) {
      const std::string_view w = domain::TrimSpace(std::string_view(word.begin(), word.end()));
      if (w.empty()) continue;
      std::string lower(w);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.push_back(std::move(lower));
    }
  }
  return out;
}

bool Names(const std::vector<std::string>& list, std::string_view word) {
  return std::ranges::find(list, word) != list.end();
}

std::unexpected<Error> NameEarlyAnswer(Conn& conn, const Context& ctx, const Error& write_error,
                                       size_t* answered) {
  conn.SetTimeouts(kEarlyAnswerWait, kEarlyAnswerWait,
                   ctx.deadline.value_or(Clock::time_point::max()));
  CountingSource src(conn);
  auto early = ReadOptionsResponse(src);
  *answered = src.count();
  if (!early) return std::unexpected(write_error);
  return std::unexpected(
      Error::Wrap(fmt::format("{}: ICAP {} {}", kErrEarlyAnswer, early->status_code, early->status),
                  write_error));
}

}  // namespace

int64_t PreviewBytes(int64_t setting, const icappool::ServerOptions* said,
                     std::string_view extension) {
  if (setting == kPreviewOff || said == nullptr || said->preview < 0) return -1;
  const int64_t bytes = setting == kPreviewAsked ? said->preview : setting;
  if (bytes < 0) return -1;
  const bool listed = !said->transfer_preview.empty() || !said->transfer_ignore.empty() ||
                      !said->transfer_complete.empty();
  if (!listed) return bytes;
  if (!extension.empty()) {
    if (Names(said->transfer_ignore, extension) || Names(said->transfer_complete, extension)) {
      return -1;
    }
    if (Names(said->transfer_preview, extension)) return bytes;
  }
  return Names(said->transfer_preview, "*") ? bytes : -1;
}

bool Reusable(const Response& resp, bool request_close) {
  return resp.whole && resp.interim == 0 && !request_close && !AskedToClose(resp);
}

std::string OptionsRequest(std::string_view host, int64_t port, std::string_view path) {
  return fmt::format(
      "OPTIONS icap://{}:{}{} ICAP/1.0\r\nHost: {}\r\nEncapsulated: null-body=0\r\n\r\n", host,
      port, path, host);
}

icappool::ServerOptions ParseOptions(const Response& resp) {
  icappool::ServerOptions o;
  auto first = [&](const char* name) -> std::string {
    auto it = resp.header.find(name);
    if (it == resp.header.end() || it->second.empty()) return {};
    return it->second.front();
  };
  auto number = [&](const char* name) -> int64_t {
    const std::string v = first(name);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    return ec == std::errc() && end == v.data() + v.size() && n > 0 ? n : 0;
  };
  o.istag = first("Istag");
  // "Preview: 0" is a preview of no bytes (the server decides on the heads), not "none".
  if (const std::string v = first("Preview"); !v.empty()) {
    int64_t n = -1;
    const std::string_view t = domain::TrimSpace(v);
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec == std::errc() && end == t.data() + t.size() && n >= 0) o.preview = n;
  }
  o.transfer_preview = Words(resp.header, "Transfer-Preview");
  o.transfer_ignore = Words(resp.header, "Transfer-Ignore");
  o.transfer_complete = Words(resp.header, "Transfer-Complete");
  o.max_connections = number("Max-Connections");
  o.ttl = std::chrono::seconds(number("Options-Ttl"));
  // "Methods: RESPMOD, REQMOD", possibly on several lines; absent says nothing.
  if (resp.header.contains("Methods")) o.reqmod = Names(Words(resp.header, "Methods"), "reqmod");
  return o;
}

Driver::Driver(std::string host, int64_t port, std::shared_ptr<const TLSConfig> tls,
               ConnectionOptions options, std::string options_path)
    : host_(std::move(host)),
      port_(port),
      addr_(fmt::format("{}:{}", host_, port_)),
      tls_(std::move(tls)),
      addresses_(host_, port_),
      options_(std::move(options)),
      options_path_(options_path.empty() ? "/" : std::move(options_path)) {
  icappool::Members::Parts parts;
  parts.settings = options_.pool;
  parts.health = options_.health;
  parts.hooks = options_.hooks;
  parts.shares = options_.shares;
  parts.probers = options_.probers;
  parts.logger = options_.logger;
  parts.dial_timeout = kDefaultTimeout;
  parts.resolve = [this](const Context& ctx,
                         Duration within) -> Expected<std::shared_ptr<const AddressBook::List>> {
    if (auto st = CheckJoinableHost(host_, addr_); !st) return FailWrap(kErrDial, st.error());
    auto deadline = Clock::now() + within;
    if (ctx.deadline && *ctx.deadline < deadline) deadline = *ctx.deadline;
    auto list = addresses_.Get(ctx, deadline, addr_);
    if (!list) return FailWrap(kErrDial, list.error());
    return list;
  };
  parts.dial = [this](const Context& ctx, const AddressBook::Address& a) {
    return Connect(ctx, probe_timeout_, probe_timeout_, probe_timeout_, &a);
  };
  parts.probe = [this](const Context&, icappool::Lease& lease) { return Probe(lease); };
  members_ = std::make_unique<icappool::Members>(std::move(parts));
}

Expected<icappool::ServerOptions> Driver::Probe(icappool::Lease& lease) const {
  Conn& conn = lease.conn();
  conn.SetTimeouts(probe_timeout_, probe_timeout_, Clock::now() + 2 * probe_timeout_);
  if (auto st = conn.WriteAll(OptionsRequest(host_, port_, options_path_)); !st) {
    return std::unexpected(st.error());
  }
  auto resp = ReadOptionsResponse(conn);
  if (!resp) return std::unexpected(resp.error());
  // The connection serves the exchanges after it: the probe costs no connection of its own.
  KeepIfClean(lease, *resp, false);
  // A 2xx is the server's word on its options however it is worded; any other status (a 404 for
  // a service it does not know, a 500) is a failure, and no sign of life for a suspended address.
  if (resp->status_code < 200 || resp->status_code > 299) {
    return Fail(fmt::format("{} {} {}", kErrOptionsStatus, resp->status_code, resp->status));
  }
  return ParseOptions(*resp);
}

Expected<SSL_CTX*> Driver::TLSContext() const {
  std::call_once(tls_once_, [this] {
    auto ctx = NewClientTLSContext(tls_->cert, tls_->key, tls_->verify, &sessions_,
                                   options_.trust ? options_.trust->ca_pem : std::string_view());
    if (!ctx) {
      tls_ctx_ = std::unexpected(Error::Wrap(kErrLoadKeyPair, ctx.error()));
    } else {
      tls_ctx_ = std::move(*ctx);
    }
  });
  if (!tls_ctx_) return std::unexpected(tls_ctx_.error());
  return tls_ctx_->get();
}

Expected<std::unique_ptr<Conn>> Driver::Connect(const Context& ctx, Duration dial, Duration read,
                                                Duration write,
                                                const AddressBook::Address* address) const {
  DialTarget target;
  target.host = host_;
  target.port = port_;
  target.deadline = Clock::now() + dial;
  target.addresses = &addresses_;
  target.address = address;
  if (ctx.deadline && *ctx.deadline < target.deadline) target.deadline = *ctx.deadline;
  if (tls_ && tls_->enabled) {
    auto tls = TLSContext();
    if (!tls) return std::unexpected(tls.error());
    target.tls = *tls;
    target.verify = tls_->verify;
    target.sessions = &SessionsFor(address);
    target.handshake = options_.handshake;
    if (options_.trust) target.pins = &options_.trust->pins;
  }
  auto conn = Dial(ctx, target);
  if (!conn) return std::unexpected(Error::Wrap(kErrDial, conn.error()));
  // The caller's deadline bounds the whole exchange as well as the DLP timeouts do.
  (*conn)->SetTimeouts(read, write, ctx.deadline.value_or(Clock::time_point::max()));
  return conn;
}

SessionCache& Driver::SessionsFor(const AddressBook::Address* address) const {
  if (address == nullptr) return sessions_;
  std::lock_guard lock(sessions_mu_);
  auto& cache = sessions_by_address_[icappool::AddressText(*address)];
  if (!cache) cache = std::make_unique<SessionCache>();
  return *cache;
}

Expected<icappool::Lease> Driver::Acquire(const Context& ctx, bool may_reuse, Duration dial,
                                          Duration read, Duration write) const {
  auto lease =
      members_->Acquire(ctx, may_reuse, [&](const Context& c, const AddressBook::Address& a) {
        return Connect(c, dial, read, write, &a);
      });
  if (!lease) {
    if (lease.error().Is(ErrorKind::kSuspended)) {
      // Told as a connect that failed, at once.
      return FailWrap(kErrDial, Error(fmt::format("dial tcp {}: {}", addr_, lease.error().Text()),
                                      ErrorKind::kSuspended));
    }
    return lease;
  }
  // A kept connection takes this exchange's bounds.
  if (lease->reused()) {
    lease->conn().SetTimeouts(read, write, ctx.deadline.value_or(Clock::time_point::max()));
  }
  return lease;
}

int64_t Driver::PreviewFor(const icappool::Endpoint* where, std::string_view extension) const {
  if (options_.preview == kPreviewOff) return -1;
  const auto said = members_->OptionsOf(where);
  return PreviewBytes(options_.preview, said.get(), extension);
}

Client::Client(std::unique_ptr<Driver> driver, Duration timeout)
    : driver_(std::move(driver)), timeout_(timeout) {
  if (driver_) driver_->SetProbeTimeout(Timeout());
}

Expected<Response> Client::Do(Request req) const {
  // Owned here when a preview may leave part of it to be read after the answer.
  std::unique_ptr<domain::ContentStream> body = std::move(req.body);
  std::unique_ptr<domain::ContentStream> stream;
  // Every stream is closed on every way out; a close error is not the exchange's.
  struct Closer {
    Request& req;
    std::unique_ptr<domain::ContentStream>& stream;
    std::unique_ptr<domain::ContentStream>& body;
    ~Closer() {
      for (auto* s : {&stream, &body, &req.content}) {
        if (*s) (void)(*s)->Close();
      }
    }
  } closer{req, stream, body};

  if (!driver_) return Fail(std::string(kErrNoSocketDriver), ErrorKind::kNoSocketDriver);
  const Duration timeout = Timeout();
  const Duration dial = OrDefault(driver_->dialer_timeout, timeout);
  const Duration read = OrDefault(driver_->read_timeout, timeout);
  const Duration write = OrDefault(driver_->write_timeout, timeout);
  // A request up to kReplayBytes may go out on a kept connection. Only a text is ever sent again
  // when that connection proves closed: a file's content reaches the DLP server at most once.
  const bool small = req.length >= 0 && req.length <= kReplayBytes;
  audit::Trace* const trace = req.ctx.trace;
  auto phase = trace != nullptr ? Clock::now() : Clock::time_point{};
  auto lease = driver_->Acquire(req.ctx, small, dial, read, write);
  if (trace != nullptr) {
    const auto now = Clock::now();
    trace->connect += now - phase;
    phase = now;
  }
  if (!lease) return std::unexpected(lease.error());

  // A preview when this address asked for one for this type; otherwise the request as rendered.
  const int64_t preview = body ? driver_->PreviewFor(lease->where(), req.extension) : -1;
  const bool rest_due = preview >= 0 && preview < req.body_length;
  if (preview >= 0) {
    stream = DumpPreview(req, *body, preview);
  } else {
    req.body = std::move(body);
    stream = DumpRequest(req);
  }
  // An echo can be no longer than the body that went out.
  const auto final_answer = [&](ByteSource& src) {
    return ReadResponse(src, req.sent ? req.sent->body.Bytes() : 0, driver_->Reuse());
  };
  // The answer to what went first: a preview's may be its 100 Continue.
  const auto read_answer = [&](ByteSource& src) {
    return rest_due
               ? ReadPreviewResponse(src, req.sent ? req.sent->body.Bytes() : 0, driver_->Reuse())
               : final_answer(src);
  };

  std::string record;  // the request as written, while a kept connection may prove closed
  const bool reused = lease->reused();
  const bool replay = reused && req.replayable;
  bool conn_failed = false;
  size_t answered = 0;  // bytes of the last answer read
  // Writes `out` (kept in `written` when given) and reads the answer with `read`.
  const auto exchange = [&](domain::ContentStream& out, std::string* written,
                            const auto& read) -> Expected<Response> {
    answered = 0;
    if (auto st = WriteStream(lease->conn(), out, written, &conn_failed); !st) {
      return conn_failed ? NameEarlyAnswer(lease->conn(), req.ctx, st.error(), &answered)
                         : std::unexpected(st.error());
    }
    CountingSource src(lease->conn());
    auto resp = read(src);
    answered = src.count();
    if (!resp) conn_failed = true;
    return resp;
  };
  auto resp = exchange(*stream, replay ? &record : nullptr, read_answer);
  if (!resp && replay && conn_failed && answered == 0 && Stale(resp.error())) {
    // The server closed the kept connection while it waited (its idle limit, a restart), most
    // likely before the request reached it. Sent once more on a new connection; not a failure.
    // A text may so reach the server twice; a file never is sent again.
    if (const auto& hooks = driver_->Options().hooks; hooks && hooks->stale) hooks->stale();
    if (trace != nullptr) {
      const auto now = Clock::now();
      trace->Add(driver_->AddressOf(lease->where()), audit::kAttemptStale, now - phase);
      trace->dlp += now - phase;
      phase = now;
    }
    if (auto st = ReadRest(*stream, record); !st) return std::unexpected(st.error());
    // The dead connection's place goes back first: at the cap, holding it would make this
    // exchange wait for itself.
    *lease = icappool::Lease();
    auto fresh = driver_->Acquire(req.ctx, false, dial, read, write);
    if (trace != nullptr) {
      const auto now = Clock::now();
      trace->connect += now - phase;
      phase = now;
    }
    if (!fresh) return std::unexpected(fresh.error());
    *lease = std::move(*fresh);
    CountingSource src(lease->conn());
    answered = 0;
    if (auto st = lease->conn().WriteAll(record); !st) {
      resp = std::unexpected(st.error());
    } else {
      resp = read_answer(src);
      answered = src.count();
    }
    conn_failed = !resp;
  }
  bool decided_on_preview = false;
  if (resp && preview >= 0) {
    const auto& hooks = driver_->Options().hooks;
    if (rest_due && resp->status_code == 100) {
      // The server wants the rest: it goes out, and the final answer follows.
      if (hooks && hooks->preview) hooks->preview(false);
      if (!resp->whole) {
        conn_failed = true;
        resp = FailWrap(kErrConvertingResponse, Error(std::string(kErrPastContinue)));
      } else {
        auto rest = DumpRest(req, *body, preview);
        resp = exchange(*rest, nullptr, final_answer);
      }
    } else {
      if (hooks && hooks->preview) hooks->preview(true);
      decided_on_preview = rest_due;
    }
  }
  if (trace != nullptr) {
    const auto now = Clock::now();
    trace->address = driver_->AddressOf(lease->where());
    trace->Add(trace->address, resp ? audit::kAttemptAnswered : audit::kAttemptFailed, now - phase);
    trace->dlp += now - phase;
  }
  if (resp) {
    driver_->Answered(lease->where());
  } else if (conn_failed && (answered == 0 || resp.error().Is(ErrorKind::kTimeout))) {
    // No answer, or none within the time: the server's failure, counted against its address.
    driver_->Failed(req.ctx, lease->where(), resp.error());
  }
  if (resp) KeepIfClean(*lease, *resp, req.close);
  if (decided_on_preview) {
    // The server decided on the preview: the rest of the content is taken from the caller and
    // dropped (the connection is free for others meanwhile). Content that fails to arrive whole
    // fails the call, as it would have without a preview.
    *lease = icappool::Lease();
    if (auto st = Drain(*body); !st) return std::unexpected(st.error());
  }
  return resp;
}

}  // namespace veltrane::icapclient
