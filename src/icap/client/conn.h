// One network connection of one ICAP exchange: plain TCP or TLS over a non-blocking socket, every
// operation bounded by a deadline (poll), no thread per connection.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.h"
#include "domain/pem.h"
#include "log/context.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;

namespace veltrane::icapclient {

using Clock = std::chrono::steady_clock;

// Where answers are read from; 0 bytes means the peer closed.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Expected<size_t> ReadSome(std::span<char> buf) = 0;
};

class Conn : public ByteSource {
 public:
  // The exchange's time limits, per phase: each write that has to wait gets `write`, and the
  // answer gets `read`, counted from the last request byte written (a long upload that keeps
  // moving is not cut by a limit counted from the connect). Neither goes past `limit`, the
  // caller's deadline.
  virtual void SetTimeouts(std::chrono::nanoseconds read, std::chrono::nanoseconds write,
                           Clock::time_point limit) = 0;
  virtual Status WriteAll(std::string_view data) = 0;
  // Hands a kept connection to another exchange: its waits answer to that caller now.
  virtual void Rebind(const Context& ctx) = 0;
  // Whether the connection is clean for another exchange: the server has not closed it, and no
  // byte waits to be read, in the socket or in the TLS layer. Does not wait.
  virtual bool Alive() = 0;
};

// The TLS sessions of one endpoint, for resuming instead of a full handshake on each new
// connection. The newest session the server handed out is offered.
class SessionCache {
 public:
  SessionCache() = default;
  ~SessionCache();
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;
  // Takes ownership of `session`.
  void Put(SSL_SESSION* session);
  // A reference the caller frees, or null.
  SSL_SESSION* Get();

 private:
  std::mutex mu_;
  SSL_SESSION* session_ = nullptr;
};

// How long a looked-up address list is used before it is looked up again.
inline constexpr std::chrono::seconds kAddressTTL{30};

// The addresses of one host:port. Looked up on first use and reused until they age out or a
// connection to them fails; an IP literal is parsed once and never looked up.
class AddressBook {
 public:
  struct Address {
    sockaddr_storage addr;
    socklen_t len;
    int family;
  };
  using List = std::vector<Address>;

  AddressBook(std::string host, int64_t port, std::chrono::nanoseconds ttl = kAddressTTL);

  // `addr` is the "host:port" text for errors. While one caller looks the host up again, the
  // others keep using the aged list.
  Expected<std::shared_ptr<const List>> Get(const Context& ctx, Clock::time_point deadline,
                                            const std::string& addr);
  // A connection to the addresses failed: they are looked up again on next use (at most once a
  // second, so a server that is down does not turn every call into a look-up).
  void Failed();

 private:
  const std::string host_;
  const std::string port_;
  const std::chrono::nanoseconds ttl_;
  std::mutex mu_;
  std::shared_ptr<const List> list_;
  bool literal_ = false;
  bool looking_up_ = false;
  Clock::time_point resolved_at_;
  Clock::time_point expires_;
};

// What a DLP server's certificate must prove beyond the chain to the system's roots: a private CA
// (a PEM bundle used instead of the system's roots when verification is on), and pins of the
// server's public key (SHA-256 of its SubjectPublicKeyInfo; any one must match, on every new
// connection, verified or not).
using Pin = std::array<unsigned char, 32>;
struct Trust {
  std::string ca_pem;
  std::vector<Pin> pins;
};
inline constexpr std::string_view kErrNoPin =
    "tls: the server's public key matches no pin of dlp_connections.tls_pins";
inline constexpr std::string_view kPinPrefix = "sha256/";

// "sha256/BASE64" (44 characters of standard base64) to the 32 bytes it names.
Expected<Pin> ParsePin(std::string_view text);
// The file read as a bundle of PEM certificates (at least one).
Expected<std::string> ReadCABundle(const std::string& path);
// The trust of the dlp_connections settings: the CA file read, the pins parsed.
Expected<Trust> NewTrust(const std::string& ca_file, const std::vector<std::string>& pins);

struct DialTarget {
  std::string host;
  int64_t port = 0;
  Clock::time_point deadline;  // bounds the name lookup, the connect and the TLS handshake
  SSL_CTX* tls = nullptr;      // TLS when set
  bool verify = false;         // check the server's name (the chain is checked by the context)
  AddressBook* addresses = nullptr;  // where host:port is resolved; looked up per dial when unset
  const AddressBook::Address* address = nullptr;  // this one address only, when set
  SessionCache* sessions = nullptr;               // TLS sessions to resume and to keep
  std::function<void(bool resumed)> handshake;    // after each TLS handshake
  const std::vector<Pin>* pins = nullptr;         // the server's key must match one, when set
};

// Dials without the "could not dial icap client" prefix; the caller adds it.
Expected<std::unique_ptr<Conn>> Dial(const Context& ctx, const DialTarget& target);

// The address is host:port without brackets, so an IPv6 literal cannot be told from its port:
// such a host is refused before any look-up. `addr` is the joined "host:port".
Status CheckJoinableHost(const std::string& host, const std::string& addr);

// An owned SSL_CTX.
struct SSLCtxDeleter {
  void operator()(SSL_CTX* ctx) const;
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxDeleter>;

// A client context presenting cert_pem/key_pem; verify=false accepts any server certificate,
// verify=true checks the chain against the system's trusted roots, or the CAs of `ca_pem` when it
// is not empty. The sessions its connections are given go to `sessions` (when set), which must
// outlive the context.
Expected<SSLCtxPtr> NewClientTLSContext(std::string_view cert_pem, std::string_view key_pem,
                                        bool verify, SessionCache* sessions = nullptr,
                                        std::string_view ca_pem = {});

using domain::OpenSSLErrors;

}  // namespace veltrane::icapclient
