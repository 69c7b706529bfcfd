// One network connection of one ICAP exchange: plain TCP or TLS over a non-blocking socket, every
// operation bounded by a deadline (poll), no thread per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "domain/error.h"
#include "domain/pem.h"
#include "log/context.h"

typedef struct ssl_ctx_st SSL_CTX;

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
  // Deadlines are absolute points in time for the whole exchange.
  virtual void SetDeadlines(Clock::time_point read, Clock::time_point write) = 0;
  virtual Status WriteAll(std::string_view data) = 0;
};

struct DialTarget {
  std::string host;
  int64_t port = 0;
  Clock::time_point deadline;  // bounds the name lookup, the connect and the TLS handshake
  SSL_CTX* tls = nullptr;      // TLS when set
  bool verify = false;         // check the server's name (the chain is checked by the context)
};

// Dials without the "could not dial icap client" prefix; the caller adds it.
Expected<std::unique_ptr<Conn>> Dial(const Context& ctx, const DialTarget& target);

// An owned SSL_CTX.
struct SSLCtxDeleter {
  void operator()(SSL_CTX* ctx) const;
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxDeleter>;

// A client context presenting cert_pem/key_pem; verify=false accepts any server certificate,
// verify=true checks the chain against the system's trusted roots.
Expected<SSLCtxPtr> NewClientTLSContext(std::string_view cert_pem, std::string_view key_pem,
                                        bool verify);

using domain::OpenSSLErrors;

}  // namespace veltrane::icapclient
