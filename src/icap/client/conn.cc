#include "icap/client/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "domain/pem.h"

namespace veltrane::icapclient {
namespace {

constexpr std::string_view kTimeout = "i/o timeout";
// Cancellation of the caller is noticed within this slice while waiting on a socket.
constexpr int kPollSliceMs = 50;

int MillisUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// How a wait learns that the caller went away: `cancelled` is polled, in slices unless the
// cancellation wakes the waiter.
struct Cancel {
  std::function<bool()> cancelled;
  exec::Waiter* waiter = nullptr;
  bool wakes = false;
};

Cancel CancelOf(const Context& ctx) {
  return {ctx.cancelled, ctx.waiter, ctx.waiter != nullptr && ctx.cancel_wakes_waiter};
}

// Waits for events on fd until the deadline. Returns false on timeout or cancellation.
// On the worker pool the wait suspends the call instead of the thread. A failure names the
// operation and, when there is one, the address ("read tcp 10.0.0.1:1344").
Status WaitFor(int fd, short events, Clock::time_point deadline, const Cancel& c,
               std::string_view what, std::string_view addr = {}) {
  const auto op = [&] {
    return addr.empty() ? std::string(what) : fmt::format("{} {}", what, addr);
  };
  while (true) {
    if (c.cancelled && c.cancelled())
      return Fail(fmt::format("{}: operation was canceled", op()), ErrorKind::kCancelled);
    int ms = MillisUntil(deadline);
    if (ms == 0) return Fail(fmt::format("{}: {}", op(), kTimeout), ErrorKind::kTimeout);
    if (c.cancelled && !c.wakes) ms = std::min(ms, kPollSliceMs);
    if (c.waiter != nullptr) {
      if (c.waiter->WaitReady(fd, events, Clock::now() + std::chrono::milliseconds(ms))) return {};
      continue;
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, ms);
    if (r > 0) return {};
    if (r < 0 && errno != EINTR)
      return Fail(fmt::format("{}: poll: {}", op(), std::strerror(errno)));
  }
}

std::string ErrnoText(int err) { return std::strerror(err); }

class TCPConn : public Conn {
 public:
  // cancel: how the caller's cancellation reaches the waits on the socket.
  TCPConn(int fd, std::string addr, Cancel cancel)
      : fd_(fd), addr_(std::move(addr)), cancel_(std::move(cancel)) {}
  ~TCPConn() override { ::close(fd_); }

  void SetTimeouts(std::chrono::nanoseconds read, std::chrono::nanoseconds write,
                   Clock::time_point limit) override {
    read_timeout_ = read;
    write_timeout_ = write;
    limit_ = limit;
  }

  void Rebind(const Context& ctx) override {
    cancel_ = CancelOf(ctx);
    wrote_ = true;
  }

  bool Alive() override {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, 0);
    return r == 0 || (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 && Unasked());
  }

  Expected<size_t> ReadSome(std::span<char> buf) override {
    if (StartAnswer()) {
      // An answer is never there the moment a request has gone out: wait before the first read
      // instead of finding nothing.
      if (auto st = WaitFor(fd_, POLLIN, answer_deadline_, cancel_, "read tcp", addr_); !st) {
        return std::unexpected(st.error());
      }
    }
    while (true) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Fail(fmt::format("read tcp {}: {}", addr_, ErrnoText(errno)));
      }
      if (auto st = WaitFor(fd_, POLLIN, answer_deadline_, cancel_, "read tcp", addr_); !st) {
        return std::unexpected(st.error());
      }
    }
  }

  Status WriteAll(std::string_view data) override {
    wrote_ = true;
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Fail(fmt::format("write tcp {}: {}", addr_, ErrnoText(errno)));
      }
      if (auto st = WaitFor(fd_, POLLOUT, WriteDeadline(), cancel_, "write tcp", addr_); !st) {
        return st;
      }
    }
    return {};
  }

 protected:
  static Clock::time_point After(std::chrono::nanoseconds d, Clock::time_point limit) {
    const auto now = Clock::now();
    return d >= limit - now ? limit : now + d;
  }
  // A write that waits gets the whole write timeout from the moment it starts waiting.
  Clock::time_point WriteDeadline() const { return After(write_timeout_, limit_); }
  // Bytes arrived on an idle connection: the server closed it or sent what nobody asked for.
  // TLS looks further (its own records may be there).
  virtual bool Unasked() {
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
           (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // Whether this read is the first after the request was written: the answer's deadline is
  // fixed then.
  bool StartAnswer() {
    if (!std::exchange(wrote_, false)) return false;
    answer_deadline_ = After(read_timeout_, limit_);
    return true;
  }

  int fd_;
  std::string addr_;
  Cancel cancel_;
  std::chrono::nanoseconds read_timeout_ = std::chrono::hours(24);
  std::chrono::nanoseconds write_timeout_ = std::chrono::hours(24);
  Clock::time_point limit_ = Clock::time_point::max();
  Clock::time_point answer_deadline_ = Clock::time_point::max();
  bool wrote_ = true;  // written to since the last read (a first read starts the answer too)
};

class TLSConn final : public TCPConn {
 public:
  TLSConn(int fd, std::string addr, Cancel cancel, SSL* ssl)
      : TCPConn(fd, std::move(addr), std::move(cancel)), ssl_(ssl) {}
  ~TLSConn() override { SSL_free(ssl_); }

  // Runs one SSL operation until it completes, waiting on the socket as OpenSSL asks.
  // Without a deadline, each wait gets the write timeout from its start.
  template <typename Op>
  Expected<int> Drive(Op op, std::optional<Clock::time_point> deadline, std::string_view what) {
    while (true) {
      ERR_clear_error();
      const int r = op();
      if (r > 0) return r;
      const int err = SSL_get_error(ssl_, r);
      short events = 0;
      if (err == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else if (err == SSL_ERROR_ZERO_RETURN) {
        return 0;
      } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        if (errno == 0 || r == 0) return 0;  // the peer closed without close_notify
        return Fail(fmt::format("{} {}: {}", what, addr_, ErrnoText(errno)));
      } else {
        return Fail(fmt::format("{} {}: {}", what, addr_, OpenSSLErrors()));
      }
      if (auto st =
              WaitFor(fd_, events, deadline ? *deadline : WriteDeadline(), cancel_, what, addr_);
          !st) {
        return std::unexpected(st.error());
      }
    }
  }

  Expected<size_t> ReadSome(std::span<char> buf) override {
    const int len = static_cast<int>(std::min<size_t>(buf.size(), 1 << 30));
    if (StartAnswer() && SSL_pending(ssl_) == 0) {
      // As over TCP: the answer is not there the moment the request has gone, and a read that
      // finds nothing costs a system call and OpenSSL's error handling.
      if (auto st = WaitFor(fd_, POLLIN, answer_deadline_, cancel_, "read tls", addr_); !st) {
        return std::unexpected(st.error());
      }
    }
    auto r = Drive([&] { return SSL_read(ssl_, buf.data(), len); }, answer_deadline_, "read tls");
    if (!r) return std::unexpected(r.error());
    return static_cast<size_t>(*r);
  }

  // What OpenSSL has already taken off the socket counts as much as what is still in it: a
  // record read whole with the answer may hold bytes behind it.
  bool Alive() override {
    if (SSL_pending(ssl_) > 0) return false;
    if (SSL_has_pending(ssl_) == 1 && !Unasked()) return false;
    return TCPConn::Alive();
  }

  // A server's session tickets may arrive after the last answer: they are taken in, and the
  // connection is fine unless application data or a close came with them.
  bool Unasked() override {
    ERR_clear_error();
    char c;
    const int r = SSL_peek(ssl_, &c, 1);
    return r <= 0 && SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ;
  }

  Status WriteAll(std::string_view data) override {
    wrote_ = true;
    while (!data.empty()) {
      const int len = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
      auto r = Drive([&] { return SSL_write(ssl_, data.data(), len); }, std::nullopt, "write tls");
      if (!r) return std::unexpected(r.error());
      if (*r == 0) return Fail(fmt::format("write tls {}: connection closed", addr_));
      data.remove_prefix(static_cast<size_t>(*r));
    }
    return {};
  }

 private:
  SSL* ssl_;
};

using AddressList = AddressBook::List;

AddressList FromAddrinfo(const addrinfo* res) {
  AddressList out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    AddressBook::Address a{};
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    a.family = ai->ai_family;
    out.push_back(a);
  }
  return out;
}

// Parses an IP literal; nullopt for a name.
std::optional<AddressList> ParseLiteral(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return std::nullopt;
  auto out = FromAddrinfo(res);
  ::freeaddrinfo(res);
  return out;
}

// One asynchronous look-up, shared by the caller and glibc's completion notice: whichever lets go
// last frees it, so a caller past its deadline leaves at once while the look-up runs on.
struct LookUpState {
  std::string host;
  std::string port;
  addrinfo hints{};
  gaicb req{};
  std::atomic<int> holders{2};

  static void Release(LookUpState* s) {
    if (s->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (s->req.ar_result != nullptr) ::freeaddrinfo(s->req.ar_result);
    delete s;
  }
  static void Done(sigval v) { Release(static_cast<LookUpState*>(v.sival_ptr)); }
};

// Looks host:port up within the deadline (getaddrinfo_a: the blocking call has no time limit).
Expected<AddressList> LookUp(const std::string& host, const std::string& port,
                             Clock::time_point deadline, exec::Waiter* waiter,
                             const std::string& addr) {
  auto* state = new LookUpState{host, port};
  state->hints.ai_family = AF_UNSPEC;
  state->hints.ai_socktype = SOCK_STREAM;
  state->hints.ai_flags = AI_NUMERICSERV;
  state->req.ar_name = state->host.c_str();
  state->req.ar_service = state->port.c_str();
  state->req.ar_request = &state->hints;
  sigevent done{};
  done.sigev_notify = SIGEV_THREAD;
  done.sigev_notify_function = &LookUpState::Done;
  done.sigev_value.sival_ptr = state;
  gaicb* list[1] = {&state->req};
  if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &done); rc != 0) {
    delete state;
    return Fail(fmt::format("dial tcp {}: lookup {}: {}", addr, host, ::gai_strerror(rc)));
  }
  while (true) {
    const int rc = ::gai_error(&state->req);
    if (rc != EAI_INPROGRESS) {
      Expected<AddressList> out =
          rc == 0 ? Expected<AddressList>(FromAddrinfo(state->req.ar_result))
                  : Fail(fmt::format("dial tcp {}: lookup {}: {}", addr, host, ::gai_strerror(rc)));
      LookUpState::Release(state);
      return out;
    }
    const int ms = MillisUntil(deadline);
    if (ms == 0) {
      // A look-up still queued is taken back, and no notice comes for it; one under way runs on
      // and its notice frees what it uses.
      if (::gai_cancel(&state->req) == EAI_CANCELED) LookUpState::Release(state);
      LookUpState::Release(state);
      return Fail(fmt::format("dial tcp {}: lookup {}: {}", addr, host, kTimeout),
                  ErrorKind::kTimeout);
    }
    if (waiter != nullptr) {
      // A pooled call checks back every few milliseconds rather than holding its thread.
      waiter->Park(Clock::now() + std::chrono::milliseconds(std::min(ms, 5)));
      continue;
    }
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    const gaicb* wait[1] = {&state->req};
    ::gai_suspend(wait, 1, &ts);
  }
}

Expected<int> ConnectTCP(const Context& ctx, const DialTarget& t, const std::string& addr) {
  if (auto st = CheckJoinableHost(t.host, addr); !st) return std::unexpected(st.error());
  std::shared_ptr<const AddressList> addresses;
  if (t.address != nullptr) {
    addresses = std::make_shared<const AddressList>(AddressList{*t.address});
  } else if (t.addresses != nullptr) {
    auto got = t.addresses->Get(ctx, t.deadline, addr);
    if (!got) return std::unexpected(got.error());
    addresses = std::move(*got);
  } else {
    const std::string port = std::to_string(t.port);
    auto literal = ParseLiteral(t.host, port);
    if (literal) {
      addresses = std::make_shared<const AddressList>(std::move(*literal));
    } else {
      auto looked_up = LookUp(t.host, port, t.deadline, ctx.waiter, addr);
      if (!looked_up) return std::unexpected(looked_up.error());
      addresses = std::make_shared<const AddressList>(std::move(*looked_up));
    }
  }
  std::string last = "no addresses";
  int fd = -1;
  ErrorKind kind = ErrorKind::kOther;
  for (const auto& a : *addresses) {
    if (fd >= 0) break;
    const int s = ::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
      last = ErrnoText(errno);
      continue;
    }
    if (::connect(s, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0 &&
        errno != EINPROGRESS) {
      last = "connect: " + ErrnoText(errno);
      ::close(s);
      continue;
    }
    // A nearby server has often answered the handshake by now: no wait to set up then.
    pollfd ready{s, POLLOUT, 0};
    const bool connected_now =
        ::poll(&ready, 1, 0) == 1 && (ready.revents & (POLLERR | POLLHUP)) == 0;
    if (!connected_now) {
      if (auto st = WaitFor(s, POLLOUT, t.deadline, CancelOf(ctx), "connect"); !st) {
        last = st.error().Text();
        kind = st.error().Kind();
        ::close(s);
        continue;
      }
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (!connected_now) ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      last = "connect: " + ErrnoText(soerr);
      ::close(s);
      continue;
    }
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd = s;
  }
  if (fd < 0) {
    // Refused or unreachable: the host may have moved. A timeout or cancellation says nothing of
    // the addresses.
    if (t.addresses != nullptr && kind == ErrorKind::kOther) t.addresses->Failed();
    return Fail(fmt::format("dial tcp {}: {}", addr, last), kind);
  }
  return fd;
}

bool IsIPLiteral(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

Status CheckJoinableHost(const std::string& host, const std::string& addr) {
  if (host.find(':') != std::string::npos) {
    return Fail(fmt::format("dial tcp: address {}: too many colons in address", addr));
  }
  return {};
}

AddressBook::AddressBook(std::string host, int64_t port, std::chrono::nanoseconds ttl)
    : host_(std::move(host)), port_(std::to_string(port)), ttl_(ttl) {
  if (auto literal = ParseLiteral(host_, port_)) {
    list_ = std::make_shared<const List>(std::move(*literal));
    literal_ = true;
  }
}

Expected<std::shared_ptr<const AddressBook::List>> AddressBook::Get(const Context& ctx,
                                                                    Clock::time_point deadline,
                                                                    const std::string& addr) {
  {
    std::lock_guard lock(mu_);
    if (literal_) return list_;
    if (list_ && (Clock::now() < expires_ || looking_up_)) return list_;
    looking_up_ = true;
  }
  auto looked_up = LookUp(host_, port_, deadline, ctx.waiter, addr);
  std::lock_guard lock(mu_);
  looking_up_ = false;
  if (!looked_up) {
    // A failed look-up keeps the last answer: a name server that hiccups does not stop calls.
    if (list_) return list_;
    return std::unexpected(looked_up.error());
  }
  list_ = std::make_shared<const List>(std::move(*looked_up));
  resolved_at_ = Clock::now();
  expires_ = resolved_at_ + ttl_;
  return list_;
}

void AddressBook::Failed() {
  std::lock_guard lock(mu_);
  if (literal_) return;
  const auto now = Clock::now();
  if (now - resolved_at_ >= std::chrono::seconds(1)) expires_ = std::min(expires_, now);
}

void SSLCtxDeleter::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

SessionCache::~SessionCache() {
  if (session_ != nullptr) SSL_SESSION_free(session_);
}

void SessionCache::Put(SSL_SESSION* session) {
  SSL_SESSION* old = nullptr;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(session_, session);
  }
  if (old != nullptr) SSL_SESSION_free(old);
}

SSL_SESSION* SessionCache::Get() {
  std::lock_guard lock(mu_);
  if (session_ == nullptr || SSL_SESSION_is_resumable(session_) != 1) return nullptr;
  SSL_SESSION_up_ref(session_);
  return session_;
}

namespace {

// Where a context keeps its session cache (an index of the context's application data).
int SessionCacheIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Where a connection keeps its sessions when they are not the context's (one cache per server
// address: a session is good only with the server that issued it).
int ConnSessionCacheIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// A session the server handed out (after the handshake in TLS 1.3, with the first answer).
int KeepSession(SSL* ssl, SSL_SESSION* session) {
  auto* cache = static_cast<SessionCache*>(SSL_get_ex_data(ssl, ConnSessionCacheIndex()));
  if (cache == nullptr) {
    cache =
        static_cast<SessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SessionCacheIndex()));
  }
  if (cache == nullptr) return 0;
  // A copy: the connection's own session is marked not resumable when the connection ends
  // without a close_notify, as ours do.
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) cache->Put(copy);
  return 0;
}

}  // namespace

Expected<Pin> ParsePin(std::string_view text) {
  const auto bad = [&] {
    return Fail(fmt::format("invalid TLS pin {}: want sha256/ and the base64 of 32 bytes", text));
  };
  if (!text.starts_with(kPinPrefix)) return bad();
  const std::string_view b64 = text.substr(kPinPrefix.size());
  if (b64.size() != 44) return bad();
  unsigned char out[33] = {};
  // 44 characters decode to 33 bytes, the last one padding.
  if (EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(b64.data()), 44) != 33 ||
      !b64.ends_with("=") || b64.ends_with("==")) {
    return bad();
  }
  Pin pin;
  std::copy_n(out, pin.size(), pin.begin());
  return pin;
}

Expected<std::string> ReadCABundle(const std::string& path) {
  auto text = domain::ReadFile(path);
  if (!text) return Fail(fmt::format("tls ca file {}: {}", path, text.error().Text()));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text->data(), static_cast<int>(text->size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> first(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  ERR_clear_error();
  if (!first) return Fail(fmt::format("tls ca file {}: no PEM certificate in it", path));
  return std::move(*text);
}

Expected<Trust> NewTrust(const std::string& ca_file, const std::vector<std::string>& pins) {
  Trust t;
  if (!ca_file.empty()) {
    auto ca = ReadCABundle(ca_file);
    if (!ca) return std::unexpected(ca.error());
    t.ca_pem = std::move(*ca);
  }
  for (const auto& p : pins) {
    auto pin = ParsePin(p);
    if (!pin) return std::unexpected(pin.error());
    t.pins.push_back(*pin);
  }
  return t;
}

namespace {

// Whether the peer's public key (its SubjectPublicKeyInfo, as DER) hashes to one of the pins.
bool MatchesAPin(SSL* ssl, const std::vector<Pin>& pins) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl), X509_free);
  if (!cert) return false;
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(X509_get0_pubkey(cert.get()), &der);
  if (len <= 0) return false;
  Pin got;
  unsigned int n = 0;
  const bool hashed =
      EVP_Digest(der, static_cast<size_t>(len), got.data(), &n, EVP_sha256(), nullptr) == 1 &&
      n == got.size();
  OPENSSL_free(der);
  return hashed && std::ranges::find(pins, got) != pins.end();
}

}  // namespace

Expected<SSLCtxPtr> NewClientTLSContext(std::string_view cert_pem, std::string_view key_pem,
                                        bool verify, SessionCache* sessions,
                                        std::string_view ca_pem) {
  ERR_clear_error();
  SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail(OpenSSLErrors());
  if (sessions != nullptr) {
    // The client side keeps no cache of its own: the sessions go to the endpoint's.
    SSL_CTX_set_session_cache_mode(ctx.get(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_set_ex_data(ctx.get(), SessionCacheIndex(), sessions);
    SSL_CTX_sess_set_new_cb(ctx.get(), KeepSession);
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(
      BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(
      BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!cert)
    return Fail("tls: failed to find any PEM data in certificate input: " + OpenSSLErrors());
  if (!key) return Fail("tls: failed to find any PEM data in key input: " + OpenSSLErrors());
  if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Fail("tls: private key does not match public key: " + OpenSSLErrors());
  }
  if (verify && !ca_pem.empty()) {
    // The operator's CAs alone: a certificate of a public CA does not pass for the DLP server.
    std::unique_ptr<BIO, decltype(&BIO_free)> bundle(
        BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size())), BIO_free);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    int added = 0;
    while (true) {
      std::unique_ptr<X509, decltype(&X509_free)> ca(
          PEM_read_bio_X509(bundle.get(), nullptr, nullptr, nullptr), X509_free);
      if (!ca) break;
      if (X509_STORE_add_cert(store, ca.get()) != 1) return Fail(OpenSSLErrors());
      ++added;
    }
    ERR_clear_error();
    if (added == 0) return Fail("tls: no certificate in the CA bundle");
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else if (verify) {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return Fail(OpenSSLErrors());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  return ctx;
}

Expected<std::unique_ptr<Conn>> Dial(const Context& ctx, const DialTarget& t) {
  const std::string addr = fmt::format("{}:{}", t.host, t.port);
  auto fd = ConnectTCP(ctx, t, addr);
  if (!fd) return std::unexpected(fd.error());
  if (t.tls == nullptr) {
    return std::unique_ptr<Conn>(std::make_unique<TCPConn>(*fd, addr, CancelOf(ctx)));
  }

  SSL* ssl = SSL_new(t.tls);
  if (ssl == nullptr) {
    ::close(*fd);
    return Fail(OpenSSLErrors());
  }
  auto conn = std::make_unique<TLSConn>(*fd, addr, CancelOf(ctx), ssl);
  SSL_set_fd(ssl, *fd);
  const bool literal = IsIPLiteral(t.host);
  if (!literal) SSL_set_tlsext_host_name(ssl, t.host.c_str());
  if (t.verify) {
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
    } else {
      SSL_set1_host(ssl, t.host.c_str());
    }
  }
  if (t.sessions != nullptr) {
    SSL_set_ex_data(ssl, ConnSessionCacheIndex(), t.sessions);
    if (SSL_SESSION* session = t.sessions->Get()) {
      SSL_set_session(ssl, session);
      SSL_SESSION_free(session);
    }
  }
  auto r = conn->Drive([&] { return SSL_connect(ssl); }, t.deadline, "tls handshake");
  if (!r) return std::unexpected(r.error());
  if (*r == 0) return Fail(fmt::format("tls handshake {}: connection closed", addr));
  if (t.pins != nullptr && !t.pins->empty() && !MatchesAPin(ssl, *t.pins)) {
    return Fail(fmt::format("tls handshake {}: {}", addr, kErrNoPin));
  }
  if (t.handshake) t.handshake(SSL_session_reused(ssl) == 1);
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace veltrane::icapclient
