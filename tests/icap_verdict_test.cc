// Rendering and verdict end to end: New and SendToInspection against a scripted server and the
// real DLP server, over TCP and TLS.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "icap/icap.h"
#include "log/outputs.h"
#include "support/dlp_server.h"
#include "support/icap_server.h"

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;

// Metadata goes in as %...%, the fields of the request as $...$. Text() below supplies client_ip
// and user_name for every text request. Lines end in a bare \n here, while Echo and its edits look
// for \r\n in what reaches the server.
constexpr std::string_view kTemplate =
    "REQMOD $icap_url$ ICAP/1.0\n"
    "Host: $icap_host$\n"
    "Allow: $icap_allow$\n"
    "X-Client-IP: %client_ip%\n"
    "X-Authenticated-User: %user_name%\n"
    "Encapsulated: $icap_encapsulated$\n"
    "\n"
    "$http_method$ $http_url$ HTTP/1.1\n"
    "Host: $http_host$\n"
    "Content-Type: $content_type$\n"
    "Content-Length: $body_length$\n"
    "Content-Disposition: $text_content_disposition$$file_content_disposition$\n"
    "\n"
    "$body$\n";

// Holds what the tests share: a client built from kTemplate and a text request that fills the
// template's metadata.
class VerdictTest : public ::testing::Test {
 protected:
  // Writing to a socket the peer has closed raises SIGPIPE, which would end the whole test
  // process. Ignored, it turns into an error from the write that the client can report.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  // A failed New shows its error text through EXPECT, which does not stop the test, before the
  // result is dereferenced. `verify` is of use only together with `tls`.
  static std::unique_ptr<icap::Client> NewClient(const std::string& host, int port,
                                                 bool tls = false, bool verify = false) {
    auto t = domain::NewTemplate(kTemplate);
    auto s = domain::NewSettings(host, port, "/dlp_full", "/dlp_fast",
                                 std::make_shared<domain::TLS>(domain::TLS{tls, verify}), *t);
    EXPECT_TRUE(s.has_value());
    auto c = icap::Client::New(*s, 5s);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return std::move(*c);
  }
  // `mode` chooses between the full and the fast check. The two metadata names must match the
  // %...% keys of kTemplate.
  static domain::Request Text(const std::string& text, const std::string& mode = "fast") {
    auto r = domain::NewTextRequest("POST", "http://chat.example/api/messages", mode, text);
    r->AddMetadata("client_ip", "198.51.100.7");
    r->AddMetadata("user_name", "alice");
    return std::move(*r);
  }
};

// Collects log lines in a string the test owns. The string must outlive the logger that holds this
// sink, so declare it before the logger and its context.
class Sink final : public log::Output {
 public:
  explicit Sink(std::string* out) : out_(out) {}
  Status Write(std::string_view line) override {
    out_->append(line);
    return {};
  }

 private:
  std::string* out_;
};

// Each case pairs one raw server answer with the verdict it must give. Offsets in Encapsulated
// count from the end of the ICAP head: in the second case `GET / HTTP/1.1` is 14 bytes and two
// line ends add 4, hence req-body=18.
TEST_F(VerdictTest, AnswersToVerdicts) {
  struct Case {
    std::string name;
    std::string answer;
    // A block is reported as 403 whatever the encapsulated status was: 302, 401 and 451 all come
    // out as 403. A pass is 200, also for an ICAP 204.
    int64_t status;  // 0: an error
    // Compared with the whole error text when status is 0, otherwise with the verdict's message. A
    // pass leaves the message empty even when the server sent a page, as in `200 with 200`.
    std::string text;
  } cases[] = {
      {"204", "ICAP/1.0 204 No Content\r\nISTag: x\r\n\r\n", 200, ""},
      // A 200 that encapsulates a request other than the one sent is not an echo.
      {"200 with another request",
       "ICAP/1.0 200 OK\r\nEncapsulated: req-hdr=0, req-body=18\r\n\r\nGET / HTTP/1.1\r\n\r\n"
       "0\r\n\r\n",
       0, "icap request failed: ICAP 200 answer modified the request: request line GET /"},
      {"200 with 403", BlockAnswer("HTTP/1.0 403 Forbidden", "page"), 403, "page"},
      // The DLP server answered in the request's place: any 3xx or 4xx is a block.
      {"200 with 401", BlockAnswer("HTTP/1.1 401 Unauthorized", "page"), 403, "page"},
      {"200 with 451", BlockAnswer("HTTP/1.1 451 Unavailable For Legal Reasons", "p"), 403, "p"},
      {"200 with 302", BlockAnswer("HTTP/1.1 302 Found\r\nLocation: http://dlp/b", "go"), 403,
       "go"},
      {"200 with 200", BlockAnswer("HTTP/1.1 200 OK", "fine"), 200, ""},
      {"200 with another body only",
       "ICAP/1.0 200 OK\r\nEncapsulated: req-body=0\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0,
       "icap request failed: ICAP 200 answer modified the request: request head dropped"},
      // Never a pass without a positive signal.
      {"200 with 500", BlockAnswer("HTTP/1.1 500 Internal Server Error", "oops"), 0,
       "request failed with status code: encapsulated HTTP 500 Internal Server Error"},
      {"200 with 100", BlockAnswer("HTTP/1.1 100 Continue", "x"), 0,
       "request failed with status code: encapsulated HTTP 100 Continue"},
      {"200 without Encapsulated", "ICAP/1.0 200 OK\r\n\r\nHTTP/1.0 403 Forbidden\r\n\r\npage", 0,
       "icap request failed: converting to ICAP response: ICAP 200 answer without Encapsulated "
       "header"},
      {"200 with a NUL in the header name",
       std::string("ICAP/1.0 200 OK\r\nEncap\0sulated: res-hdr=0, res-body=24\r\n\r\n", 59) +
           "HTTP/1.0 403 Forbidden\r\n\r\n4\r\npage\r\n0\r\n\r\n",
       0,
       "icap request failed: converting to ICAP response: ICAP 200 answer without Encapsulated "
       "header"},
      {"200 with a body but no head",
       "ICAP/1.0 200 OK\r\nEncapsulated: res-body=0\r\n\r\nHTTP/1.0 403 Forbidden\r\n\r\n"
       "4\r\npage\r\n0\r\n\r\n",
       0,
       "icap request failed: converting to ICAP response: invalid Encapsulated header: "
       "res-body=0"},
      {"200 with a null body only", "ICAP/1.0 200 OK\r\nEncapsulated: null-body=0\r\n\r\n", 0,
       "icap request failed: ICAP 200 answer encapsulates neither the request nor a response"},
      {"500", "ICAP/1.0 500 Server Error\r\n\r\n", 0,
       "request failed with status code: Server Error"},
      {"403", "ICAP/1.0 403 Forbidden\r\n\r\n", 0, "request failed with status code: Forbidden"},
      // An interim answer is read past: the final one gives the verdict.
      {"100 then a block",
       "ICAP/1.0 100 Continue\r\n\r\n" + BlockAnswer("HTTP/1.1 403 Forbidden", "x"), 403, "x"},
  };
  for (const auto& c : cases) {
    // A new server and client for each case, so no connection or leftover bytes carry over from
    // the case before.
    ScriptedICAPServer server(ScriptedICAPServer::Script{{c.answer}});
    auto r = NewClient("127.0.0.1", server.port())->SendToInspection({}, Text("hello"));
    if (c.status == 0) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), c.text) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->status_code, c.status) << c.name;
    EXPECT_EQ(r->message, c.text) << c.name;
  }
}

// The answer a DLP server gives when it lets a request through unmodified: the encapsulated
// request as it arrived. `edit` changes it first, as a server that rewrites requests would.
ScriptedICAPServer::Handler Echo(std::function<void(std::string&)> edit = {}) {
  // `edit` is captured by copy because the handler runs after Echo has returned.
  return [edit](const std::string& request) {
    if (request.empty()) return ScriptedICAPServer::Script{};  // asked before the request is read
    // Only the REQMOD line is swapped for a status line. The request's own Encapsulated header,
    // HTTP head and chunks follow untouched, so the offsets in that header still fit.
    std::string answer =
        "ICAP/1.0 200 OK\r\nServer: echo\r\n" + request.substr(request.find("\r\n") + 2);
    if (edit) edit(answer);
    return ScriptedICAPServer::Script{{answer}};
  };
}

// Changes the first match only. Without a match, find gives npos and std::string::replace throws
// out_of_range, so an edit can't silently leave the echo unchanged. In an encapsulated head or
// chunk, `to` should be as long as `from`, or the offsets and chunk sizes no longer fit:
// /api/messages and /blocked.html are both 13 bytes.
void Replace(std::string& s, std::string_view from, std::string_view to) {
  s.replace(s.find(from), from.size(), to);
}

// The request a recorded echo answered: its request line (when it has a head) and its body.
std::shared_ptr<icapclient::SentRequest> RequestEchoedBy(std::string_view answer) {
  auto sent = std::make_shared<icapclient::SentRequest>();
  // Skips the ICAP head, so `rest` starts at offset 0 of the encapsulated part.
  std::string_view rest = answer.substr(answer.find("\r\n\r\n") + 4);
  if (answer.find("req-hdr=0") != std::string_view::npos) {
    const std::string_view line = rest.substr(0, rest.find("\r\n"));
    sent->method = std::string(line.substr(0, line.find(' ')));
    sent->target =
        std::string(line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1));
    rest = rest.substr(rest.find("\r\n\r\n") + 4);
  }
  while (true) {  // the chunks
    // Chunk sizes are hexadecimal: `1a` means 26 bytes. stoul stops at the first character that is
    // no digit, so an extension after the size does no harm.
    const size_t size = std::stoul(std::string(rest.substr(0, rest.find("\r\n"))), nullptr, 16);
    rest = rest.substr(rest.find("\r\n") + 2);
    if (size == 0) break;
    sent->body.Update(rest.substr(0, size));
    // The extra 2 skips the line end that closes the chunk's data; the next size starts right
    // after it.
    rest = rest.substr(size + 2);
  }
  return sent;
}

// Sends one text again and again while the server edits its echo. Changed header fields still
// pass; a change to the method, the URL or the body must fail.
TEST_F(VerdictTest, OnlyAnUnmodifiedEchoPasses) {
  const std::string text = "card 4111 1111 1111 1111, a long message";
  struct Case {
    std::string name;
    std::function<void(std::string&)> edit;
    std::string error;  // empty: a pass
  } cases[] = {
      {"unchanged", {}, ""},
      {"header fields changed",
       [](std::string& a) { Replace(a, "Host: chat.example", "Host: CHAT.EXAMPLE"); }, ""},
      {"body redacted",
       [](std::string& a) { Replace(a, "4111 1111 1111 1111", "XXXX XXXX XXXX XXXX"); },
       "ICAP 200 answer modified the request: body of"},
      {"body cut",
       [&](std::string& a) {
         // Assumes the text opens a chunk. The line end right before it, at body - 2, closes the
         // size line (`28` for these 40 bytes). Searching back from body - 3 skips that one and
         // finds the line end before the size, so the cut falls there and a well-formed 4-byte
         // body takes the chunk's place.
         const size_t body = a.find(text);
         a = a.substr(0, a.rfind("\r\n", body - 3) + 2) + "4\r\ncard\r\n0\r\n\r\n";
       },
       "ICAP 200 answer modified the request: body of 4 bytes"},
      {"body dropped",
       [](std::string& a) {
         // The ICAP head is not counted by the offsets, so the longer name does no harm here.
         Replace(a, "req-body=", "null-body=");
         // Starts the search at POST to find the blank line that ends the HTTP head; from the
         // start of the answer it would find the end of the ICAP head instead.
         a = a.substr(0, a.find("\r\n\r\n", a.find("POST")) + 4);
       },
       "ICAP 200 answer modified the request: body dropped"},
      {"another URL", [](std::string& a) { Replace(a, "/api/messages", "/blocked.html"); },
       "ICAP 200 answer modified the request: request line POST http://chat.example/blocked.html"},
      {"another method", [](std::string& a) { Replace(a, "POST http", "HEAD http"); },
       "ICAP 200 answer modified the request: request line HEAD"},
  };
  for (const auto& c : cases) {
    ScriptedICAPServer server(Echo(c.edit));
    auto r = NewClient("127.0.0.1", server.port())->SendToInspection({}, Text(text));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->status_code, 200) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    // A substring is enough, since the message goes on after the part given in the case.
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos)
        << c.name << ": " << r.error().Text();
    EXPECT_EQ(r.error().Text().rfind("icap request failed: ", 0), 0u) << c.name;
    EXPECT_TRUE(r.error().Is(ErrorKind::kRequestFailed)) << c.name;
  }

  // An upload-sized echo is compared without being held.
  const std::string big(3 << 20, 'z');
  // The body is 3 << 20 = 3145728 bytes, and with no edit it comes back exactly as it was sent.
  ScriptedICAPServer server(Echo());
  auto r = NewClient("127.0.0.1", server.port())->SendToInspection({}, Text(big));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status_code, 200);
}

// Every recorded answer of the real DLP server: blocks block, passes pass, the rest (errors, an
// OPTIONS answer) fail. An interim 100 before the final answer changes nothing.
TEST_F(VerdictTest, RecordedDLPServerAnswers) {
  int seen = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(SourceDir() + "/tests/data/captures")) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string answer((std::istreambuf_iterator<char>(in)), {});
    std::string_view final_answer = answer;
    // An interim answer ends at its blank line, 4 bytes long. Only the view moves on: `answer`
    // keeps the interim part, and the server replays it as well.
    while (final_answer.starts_with("ICAP/1.0 100 ")) {
      final_answer.remove_prefix(final_answer.find("\r\n\r\n") + 4);
    }
    const std::string status(final_answer.substr(0, final_answer.find('\r')));
    // Stays 0, an expected failure, unless one of the patterns below is found.
    int want = 0;
    // The leading line end ties the match to the start of a line, so the same words within a
    // page's line don't count.
    if (status == "ICAP/1.0 200 OK" && answer.find("\r\nHTTP/1.0 403 ") != std::string::npos) {
      want = 403;
    } else if (status.starts_with("ICAP/1.0 204") ||
               (status == "ICAP/1.0 200 OK" &&
                answer.find("Encapsulated: req-") != std::string::npos)) {
      want = 200;
    }
    ScriptedICAPServer server(ScriptedICAPServer::Script{{answer}});
    auto r = NewClient("127.0.0.1", server.port())->SendToInspection({}, Text("hello"));
    const std::string name = entry.path().filename().string();
    ++seen;
    if (want == 200 && status == "ICAP/1.0 200 OK") {
      // An echo passes only the request it answered; sent with another, it is no pass.
      EXPECT_FALSE(r.has_value()) << name;
      // The exchange again, answered in the name of the request the echo belongs to.
      auto req = icapclient::NewRequest({}, fmt::format("icap://127.0.0.1:{}/dlp", server.port()));
      ASSERT_TRUE(req.has_value());
      // An empty chunked body will do: the server's answer is fixed, and the echo is compared with
      // req->sent, not with these bytes.
      req->content = std::make_unique<domain::MemoryStream>("0\r\n\r\n");
      req->sent = RequestEchoedBy(final_answer);
      // Keeps a reference of its own, because *req is moved into Do and Verdict still needs the
      // sent request afterwards.
      const auto sent = req->sent;
      icapclient::Client raw(
          std::make_unique<icapclient::Driver>("127.0.0.1", server.port(), nullptr), 5s);
      auto resp = raw.Do(std::move(*req));
      ASSERT_TRUE(resp.has_value()) << name << ": " << resp.error().Text();
      // Replaces the failed result from above, so the common checks below judge this second
      // exchange.
      r = icap::Verdict({}, std::move(*resp), sent.get());
    }
    if (want == 0) {
      EXPECT_FALSE(r.has_value()) << name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().Text();
    EXPECT_EQ(r->status_code, want) << name;
    if (want == 403) {
      // The end tag shows that the page came through to its end.
      EXPECT_NE(r->message.find("</html>"), std::string::npos) << name;
    }
  }
  // Guards against a directory with few or no recordings, where the loop would check next to
  // nothing and still pass. Expected failures count too, as `seen` goes up before the `continue`.
  EXPECT_GT(seen, 40);
}

// Once the head of a block has arrived, losing the rest of the page must not undo the verdict. A
// connection that breaks before any answer is an error instead.
TEST_F(VerdictTest, TruncatedBlockPageStillBlocksAndWarns) {
  const std::string full = BlockAnswer("HTTP/1.0 403 Forbidden", "0123456789");
  ScriptedICAPServer server(
      [&](const std::string&) { return ScriptedICAPServer::Script::Resetting(); });
  // Cuts the answer right after `0123`, within the page, so the body's end never arrives.
  ScriptedICAPServer::Script partial{{full.substr(0, full.find("0123") + 4)}};
  // Closing the connection makes the client see the end of the stream in the middle of the body,
  // rather than wait for more.
  partial.close_after = true;
  ScriptedICAPServer cut(partial);
  std::string logged;
  log::Logger::Options o;
  o.outputs.push_back(std::make_unique<Sink>(&logged));
  // The logger reaches the client through the context, which is why this call passes ctx where
  // others pass {}.
  const Context ctx = log::ContextWithLogger({}, log::Logger(std::move(o)));
  auto client = NewClient("127.0.0.1", cut.port());
  auto r = client->SendToInspection(ctx, Text("hello"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status_code, 403);
  EXPECT_EQ(r->message, "0123");
  EXPECT_NE(logged.find("\"level\":\"[WARN]\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("unexpected EOF"), std::string::npos) << logged;
  EXPECT_NE(logged.find("\"msg\":\"can't read icap response body\""), std::string::npos);
  EXPECT_NE(logged.find("\"error\":\"reading tcp socket:"), std::string::npos);

  auto failed = NewClient("127.0.0.1", server.port())->SendToInspection({}, Text("x"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text().rfind("icap request failed: reading tcp socket: ", 0), 0u);
}

// Nothing needs to listen on port 1, as both requests fail while being rendered. Client::New
// accepts both settings; the errors show up only in SendToInspection.
TEST_F(VerdictTest, RenderingFailuresAreWrapped) {
  auto t = domain::NewTemplate("REQMOD x ICAP/1.0\n\nno body");
  auto s = domain::NewSettings("127.0.0.1", 1, "/a", "/b", std::make_shared<domain::TLS>(), *t);
  auto r = icap::Client::New(*s, 1s).value()->SendToInspection({}, Text("x"));
  EXPECT_EQ(r.error().Text(), "getting request: invalid template value: no body key found");

  // The paths now lack their leading slash. The template still has no body key, yet the error is
  // about creating the request, so that step fails first.
  s = domain::NewSettings("127.0.0.1", 1, "a", "b", std::make_shared<domain::TLS>(), *t);
  r = icap::Client::New(*s, 1s).value()->SendToInspection({}, Text("x"));
  EXPECT_EQ(r.error().Text().rfind("getting request: creating icap request: ", 0), 0u)
      << r.error().Text();
}

TEST_F(VerdictTest, RealDLPServer) {
  auto& dlp = SharedDLPServer();
  // One client serves all the requests of this test, passes and blocks in turn.
  auto client = NewClient("127.0.0.1", dlp.port());
  for (const std::string mode : {"fast", "full"}) {
    auto pass = client->SendToInspection({}, Text("hello world", mode));
    ASSERT_TRUE(pass.has_value()) << pass.error().Text();
    EXPECT_EQ(pass->status_code, 200);
    EXPECT_EQ(pass->message, "");

    auto block = client->SendToInspection({}, Text("card 4111 1111 1111 1111", mode));
    ASSERT_TRUE(block.has_value()) << block.error().Text();
    EXPECT_EQ(block->status_code, 403);
    EXPECT_NE(block->message.find("DLP-VERDICT: BLOCK"), std::string::npos);
    EXPECT_NE(block->message.find(mode == "fast" ? "DLP-CHECK: FAST" : "DLP-CHECK: FULL"),
              std::string::npos);
  }
  // A file goes through the same path with its own content type and disposition.
  std::unique_ptr<domain::ContentStream> content =
      std::make_unique<domain::MemoryStream>("top CONFIDENTIAL report");
  // 23 is the length of the content above and must change with it. The name holds two non-ASCII
  // letters in UTF-8, so the disposition is tried with more than plain ASCII.
  auto file = domain::NewFileRequest("PUT", "http://chat.example/upload", "full", content, 23,
                                     "application/octet-stream", "r\xC3\xA9sum\xC3\xA9.txt");
  auto r = client->SendToInspection({}, std::move(*file));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status_code, 403);
}

TEST_F(VerdictTest, RealDLPServerOverTLS) {
  auto& dlp = SharedDLPServer();
  // Certificate checking is off here, so no CA has to be set up first.
  auto r = NewClient("127.0.0.1", dlp.tls_port(), true, false)
               ->SendToInspection({}, Text("CONFIDENTIAL", "full"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status_code, 403);

  ::setenv("SSL_CERT_FILE", (dlp.tls_dir() + "/ca.pem").c_str(), 1);
  // OpenSSL takes its default CA file from SSL_CERT_FILE, so the variable is set before the client
  // is built. It is cleared before the assertion, since a failing ASSERT returns at once and would
  // leave it set for later tests.
  r = NewClient("localhost", dlp.tls_port(), true, true)->SendToInspection({}, Text("hello"));
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status_code, 200);
}

}  // namespace
}  // namespace veltrane::testing
