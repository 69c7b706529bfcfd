#include "icap/client/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace veltrane::icapclient {
namespace {

Duration OrDefault(Duration d, Duration fallback) { return d == Duration(0) ? fallback : d; }

// Streams the request through a bounded buffer: constant memory whatever the content size. The
// buffer is sent when full or at the end, so a text goes out in one write. It starts small, on
// the stack; only content that fills it gets the larger buffer (a per-exchange 64 KiB allocation
// costs more than the rest of a small exchange).
Status WriteStream(Conn& conn, domain::ContentStream& stream) {
  std::array<char, kFirstWriteBufferBytes> first;
  std::unique_ptr<char[]> large;
  std::span<char> buf(first);
  size_t used = 0;
  while (true) {
    auto r = stream.Read(buf.subspan(used));
    used += r.count;
    if (r.error) return Fail(*r.error);
    if (used == buf.size() || (r.end && used > 0)) {
      if (auto st = conn.WriteAll(std::string_view(buf.data(), used)); !st) return st;
      used = 0;
      if (!large && !r.end) {
        large.reset(new char[kWriteBufferBytes]);
        buf = std::span<char>(large.get(), kWriteBufferBytes);
      }
    }
    if (r.end) return {};
  }
}

}  // namespace

Driver::Driver(std::string host, int64_t port, std::shared_ptr<const TLSConfig> tls)
    : host_(std::move(host)), port_(port), tls_(std::move(tls)), addresses_(host_, port_) {}

Expected<SSL_CTX*> Driver::TLSContext() const {
  std::call_once(tls_once_, [this] {
    auto ctx = NewClientTLSContext(tls_->cert, tls_->key, tls_->verify);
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
                                                Duration write) const {
  DialTarget target{host_, port_, Clock::now() + dial, nullptr, false, &addresses_};
  if (ctx.deadline && *ctx.deadline < target.deadline) target.deadline = *ctx.deadline;
  if (tls_ && tls_->enabled) {
    auto tls = TLSContext();
    if (!tls) return std::unexpected(tls.error());
    target.tls = *tls;
    target.verify = tls_->verify;
  }
  auto conn = Dial(ctx, target);
  if (!conn) return std::unexpected(Error::Wrap(kErrDial, conn.error()));
  // The caller's deadline bounds the whole exchange as well as the DLP timeouts do.
  (*conn)->SetTimeouts(read, write, ctx.deadline.value_or(Clock::time_point::max()));
  return conn;
}

Client::Client(std::unique_ptr<Driver> driver, Duration timeout)
    : driver_(std::move(driver)), timeout_(timeout) {}

Expected<Response> Client::Do(Request req) const {
  auto stream = DumpRequest(req);
  // The stream is closed on every way out; its close error is not the exchange's.
  struct Closer {
    domain::ContentStream& s;
    ~Closer() { (void)s.Close(); }
  } closer{*stream};

  if (!driver_) return Fail(std::string(kErrNoSocketDriver), ErrorKind::kNoSocketDriver);
  const Duration timeout = Timeout();
  auto conn = driver_->Connect(req.ctx, OrDefault(driver_->dialer_timeout, timeout),
                               OrDefault(driver_->read_timeout, timeout),
                               OrDefault(driver_->write_timeout, timeout));
  if (!conn) return std::unexpected(conn.error());
  if (auto st = WriteStream(**conn, *stream); !st) return std::unexpected(st.error());
  // An echo can be no longer than the body that went out.
  return ReadResponse(**conn, req.sent ? req.sent->body.Bytes() : 0);
}

}  // namespace veltrane::icapclient
