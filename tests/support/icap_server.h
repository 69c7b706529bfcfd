// A scripted ICAP server for tests: records every byte it receives and answers as told (in
// several writes, after a delay, never, with a reset, or with garbage).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;

namespace veltrane::testing {

class ScriptedICAPServer {
 public:
  struct Script {
    std::vector<std::string> parts;  // written one by one
    std::chrono::milliseconds delay_between{0};
    std::chrono::milliseconds delay_before{0};
    bool stall = false;         // read the request, never answer, keep the connection open
    bool reset = false;         // read the request, then reset the connection
    bool read_request = true;   // wait for the request's zero chunk before answering
    bool close_after = false;   // close the connection once the parts are written
    bool reset_after = false;   // reset the connection once the parts are written
    bool deaf = false;          // never read a byte: the client's writes fill the socket and block
    bool keep_serving = false;  // after the answer, read and answer the next request (keep-alive)
    // After the answer, read the next request whole and close without answering it (a server
    // that drops a kept connection mid-request).
    bool drop_next = false;
    // After `parts` (a 100 Continue to a preview), read the rest of the request, then write
    // these.
    std::vector<std::string> after_rest = {};

    static Script Stalling() {
      Script s;
      s.stall = true;
      return s;
    }
    static Script Resetting() {
      Script s;
      s.reset = true;
      return s;
    }
    // Answers nothing and does not wait for the request.
    static Script Silent() {
      Script s;
      s.read_request = false;
      return s;
    }
    static Script Deaf() {
      Script s;
      s.read_request = false;
      s.deaf = true;
      return s;
    }
  };
  // The answer for each connection; it sees the request bytes read so far.
  using Handler = std::function<Script(const std::string& request)>;

  // TLS with this certificate and key (PEM files) instead of plain TCP.
  struct TLSFiles {
    std::string cert;
    std::string key;
  };

  explicit ScriptedICAPServer(Handler handler, std::optional<TLSFiles> tls = std::nullopt);
  explicit ScriptedICAPServer(Script fixed)
      : ScriptedICAPServer([fixed](const std::string&) { return fixed; }) {}
  ~ScriptedICAPServer();

  int port() const { return port_; }
  // Every request received, one entry per connection, in order of completion.
  std::vector<std::string> Requests();
  int Connections() const { return connections_.load(); }
  // The most connections open at once so far, counted from their accept until their last answer
  // goes out (the client is then free to close them; the server notices a moment later).
  int MaxOpen() const { return max_open_.load(); }
  // Connections open now, until the server closes them (it closes a kept one once the client
  // has).
  int Live() const { return live_.load(); }
  // Bytes received on all connections so far, whether or not a request took them.
  int64_t Received() const { return received_.load(); }

 private:
  struct Link;
  void Serve(int fd);
  void ServeOne(Link& link, bool& counted);
  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> open_{0};
  std::atomic<int> max_open_{0};
  std::atomic<int> live_{0};
  std::atomic<int64_t> received_{0};
  ssl_ctx_st* tls_ = nullptr;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
};

// The bytes of a simple answer: ICAP 200 with an encapsulated HTTP response and a chunked body.
std::string BlockAnswer(std::string_view http_status_line, std::string_view body);

}  // namespace veltrane::testing
