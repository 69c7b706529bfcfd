// ICAP previews through the service binary, against scripted servers that answer a preview as a
// real one may: 204 on the preview alone, 100 Continue and then the verdict, a text that the
// preview holds whole; and servers that answer before they have read the body, preview or not.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

#include "support/calls.h"
#include "support/icap_server.h"
#include "support/service.h"
#include "support/templates.h"

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;
using ::grpc::StatusCode;
using Script = ScriptedICAPServer::Script;

constexpr size_t kPreview = 1024;
constexpr const char* kOptions =
    "ICAP/1.0 200 OK\r\nMethods: REQMOD\r\nISTag: \"preview-1\"\r\nPreview: 1024\r\n"
    "Transfer-Preview: *\r\nMax-Connections: 32\r\nOptions-TTL: 600\r\n\r\n";
constexpr const char* k204 = "ICAP/1.0 204 No Content\r\nISTag: \"preview-1\"\r\n\r\n";
constexpr const char* kContinue = "ICAP/1.0 100 Continue\r\n\r\n";

std::string Config(int port, const std::string& preview, bool reuse = true) {
  return fmt::format(
      "dlp:\n  config_template_enabled: true\n  host: 127.0.0.1\n  port: {}\n"
      "  full_path: /dlp\n  fast_path: /dlp\n  default_timeout: 20s\n"
      "  template: |\n    {}\n"
      "dlp_connections: {{reuse: {}, preview: {}}}\n"
      "logger: {{log_level: 1}}\n",
      port, kAllow204Template, reuse, preview);
}

// OPTIONS answered with a preview of 1 KiB for every type; each REQMOD as `reqmod` says.
ScriptedICAPServer::Handler Serving(std::function<Script(const std::string&)> reqmod) {
  return [reqmod](const std::string& request) {
    Script s;
    s.keep_serving = true;
    if (request.empty()) return s;
    if (request.starts_with("OPTIONS ")) {
      s.parts = {kOptions};
      return s;
    }
    return reqmod(request);
  };
}

int64_t PeakRSS(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// The body bytes of a chunked request (after its encapsulated HTTP head): the data of every
// chunk, the preview's and the rest's.
std::string ChunkData(const std::string& request) {
  size_t at = request.find("\r\n\r\n");
  if (at != std::string::npos) at = request.find("\r\n\r\n", at + 4);
  if (at == std::string::npos) return {};
  at += 4;
  std::string out;
  while (at < request.size()) {
    const size_t eol = request.find("\r\n", at);
    if (eol == std::string::npos) break;
    const size_t n = std::stoul(request.substr(at, eol - at), nullptr, 16);
    at = n == 0 ? eol + 4 : eol + 2 + n + 2;  // a last chunk, or data and its line end
    out += request.substr(eol + 2, n);
  }
  return out;
}

std::string Filler(size_t n) {
  std::string s(n, 'x');
  for (size_t i = 0; i < n; i += 61) s[i] = '\n';
  return s;
}

// A 50 MiB file to a server that answers 204 on its 1 KiB preview: the server receives the
// preview and the heads, nothing more; the caller's chunks are still all taken and the call
// passes; the service's memory stays far from the file's size.
TEST(Preview, A204OnThePreviewSendsNoMore) {
  ScriptedICAPServer server(Serving([](const std::string&) {
    Script s;
    s.keep_serving = true;
    s.parts = {k204};
    return s;
  }));
  ServiceProcess svc(Config(server.port(), "auto"));
  ASSERT_TRUE(svc.Ready()) << svc.Output();
  auto stub = StubTo(svc.port());
  ASSERT_EQ(InspectText(*stub, "warm-up").error_code(), StatusCode::OK);
  const int64_t before = server.Received();
  const std::string content = Filler(size_t{50} << 20);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  google::protobuf::Empty out;
  auto writer = stub->InspectFile(&ctx, &out);
  ASSERT_TRUE(writer->Write(FileDescription(static_cast<int64_t>(content.size()), "report.pdf",
                                            "acme", "application/pdf")));
  for (size_t at = 0; at < content.size(); at += 64 << 10) {
    InspectFileRequest part;
    part.set_chunk(content.substr(at, 64 << 10));
    ASSERT_TRUE(writer->Write(part)) << at;  // every chunk is taken, none refused
  }
  writer->WritesDone();
  const auto last_chunk = std::chrono::steady_clock::now();
  const auto st = writer->Finish();
  const auto took = std::chrono::steady_clock::now() - last_chunk;
  EXPECT_EQ(st.error_code(), StatusCode::OK) << st.error_message();
  const int64_t received = server.Received() - before;
  EXPECT_LE(received, static_cast<int64_t>(kPreview) + 2048) << received;
  const auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().find("Preview: 1024\r\n"), std::string::npos);
  EXPECT_EQ(ChunkData(requests.back()).size(), kPreview);
  EXPECT_LT(PeakRSS(svc.pid()), int64_t{80} << 20);
  EXPECT_EQ(svc.Metric("veltrane_dlp_previews_total{outcome=\"decided\"}"), 2);
  std::cout << "50 MiB upload decided on its preview: answered "
            << std::chrono::duration_cast<std::chrono::microseconds>(took).count()
            << " us after the last chunk, " << received << " bytes to the DLP server\n";
}

// 100 Continue after the preview: the rest goes out, the body arrives whole exactly once, and the
// final answer is the verdict (a pass, or a block page).
TEST(Preview, AContinueTakesTheRestOnceAndItsVerdictHolds) {
  for (const bool block : {false, true}) {
    SCOPED_TRACE(block ? "block" : "pass");
    const std::string verdict =
        block ? BlockAnswer("HTTP/1.1 403 Forbidden", "blocked after the rest") : k204;
    ScriptedICAPServer server(Serving([verdict](const std::string& request) {
      Script s;
      s.keep_serving = true;
      if (request.ends_with("; ieof\r\n\r\n")) {
        s.parts = {verdict};  // all of it in the preview: nothing to continue
      } else {
        s.parts = {kContinue};
        s.after_rest = {verdict};
      }
      return s;
    }));
    ServiceProcess svc(Config(server.port(), "auto"));
    ASSERT_TRUE(svc.Ready()) << svc.Output();
    auto stub = StubTo(svc.port());
    std::string content = Filler(size_t{50} << 20);
    content.replace(content.size() - 100, 20, "the end of the file.");
    const auto st = InspectFile(*stub, content, "data.csv");
    EXPECT_EQ(st.error_code(), block ? StatusCode::PERMISSION_DENIED : StatusCode::OK)
        << st.error_message();
    if (block) {
      EXPECT_NE(st.error_message().find("blocked after the rest"), std::string::npos);
    }
    const auto requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    const std::string& req = requests.back();
    EXPECT_NE(req.find("Preview: 1024\r\n"), std::string::npos);
    EXPECT_TRUE(ChunkData(req) == content) << ChunkData(req).size();
    EXPECT_EQ(svc.Metric("veltrane_dlp_previews_total{outcome=\"continued\"}"), 1);
    // Kept for the next exchange: the final answer ended whole and clean.
    EXPECT_EQ(InspectText(*stub, "next").error_code(),
              block ? StatusCode::PERMISSION_DENIED : StatusCode::OK);
  }
}

// A text shorter than the preview goes out once, as a preview that holds it all ("0; ieof"); a
// longer one as its preview alone when the server decides on it; a server that takes no preview
// (no Preview in its OPTIONS) or a setting of off gets the request as rendered.
TEST(Preview, TextsAndServersWithoutPreview) {
  const std::string no_preview = "ICAP/1.0 200 OK\r\nMethods: REQMOD\r\nISTag: \"p\"\r\n\r\n";
  struct Case {
    std::string options, setting, preview_header, ends;
    size_t sent;  // text bytes the server receives
  } cases[] = {
      {kOptions, "auto", "Preview: 100\r\n", "\r\n0; ieof\r\n\r\n", 100},
      {kOptions, "64", "Preview: 64\r\n", "\r\n0\r\n\r\n", 64},
      {kOptions, "off", "", "\r\n0\r\n\r\n", 100},
      {no_preview, "auto", "", "\r\n0\r\n\r\n", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting + " " + c.preview_header);
    const std::string options = c.options;
    ScriptedICAPServer server([options](const std::string& request) {
      Script s;
      s.keep_serving = true;
      if (!request.empty()) s.parts = {request.starts_with("OPTIONS ") ? options : k204};
      return s;
    });
    ServiceProcess svc(Config(server.port(), c.setting));
    ASSERT_TRUE(svc.Ready()) << svc.Output();
    auto stub = StubTo(svc.port());
    std::string text(100, 'q');
    text.back() = 'z';
    ASSERT_EQ(InspectText(*stub, text).error_code(), StatusCode::OK);
    const auto requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    const std::string& req = requests.back();
    if (c.preview_header.empty()) {
      EXPECT_EQ(req.find("Preview:"), std::string::npos);
    } else {
      EXPECT_NE(req.find(c.preview_header), std::string::npos);
    }
    EXPECT_TRUE(req.ends_with(c.ends));
    EXPECT_EQ(ChunkData(req), text.substr(0, c.sent));  // once, and no more than that
  }
}

// Answers that come before the server has read what it was sent: a block on the preview (the
// rest never sent, the block holds), an answer past a 100 Continue, and, without a preview, an
// early echo of part of the body or an early close. None passes; nothing hangs.
TEST(Preview, EarlyAnswersNeverPass) {
  struct Case {
    std::string name, setting;
    Script script;
    StatusCode want;
  };
  Script block;
  block.keep_serving = true;
  block.parts = {BlockAnswer("HTTP/1.1 403 Forbidden", "blocked on the preview")};
  Script past_continue;
  past_continue.parts = {std::string(kContinue) + k204};
  Script early_echo;
  early_echo.read_request = false;
  early_echo.parts = {
      "ICAP/1.0 200 OK\r\nEncapsulated: req-hdr=0, req-body=19\r\n\r\n"
      "PUT /f HTTP/1.1\r\n\r\n5\r\nxxxxx\r\n0\r\n\r\n"};
  Script early_close = early_echo;
  early_close.close_after = true;
  Case cases[] = {
      {"block on the preview", "auto", block, StatusCode::PERMISSION_DENIED},
      {"answer past 100 Continue", "auto", past_continue, StatusCode::INTERNAL},
      {"early echo", "off", early_echo, StatusCode::INTERNAL},
      {"early echo and close", "off", early_close, StatusCode::INTERNAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Script script = c.script;
    // Without a preview, no OPTIONS either: each connection's first request is the REQMOD, which
    // the early ones answer before reading it.
    const bool preview = c.setting != "off";
    ScriptedICAPServer server(
        preview ? Serving([script](const std::string&) { return script; })
                : ScriptedICAPServer::Handler([script](const std::string&) { return script; }));
    ServiceProcess svc(Config(server.port(), c.setting, preview));
    ASSERT_TRUE(svc.Ready()) << svc.Output();
    auto stub = StubTo(svc.port());
    const auto st = InspectFile(*stub, Filler(size_t{4} << 20), "a.txt");
    EXPECT_EQ(st.error_code(), c.want) << st.error_message();
    if (c.want == StatusCode::INTERNAL) std::cout << c.name << ": " << st.error_message() << "\n";
  }
}

}  // namespace
}  // namespace veltrane::testing
