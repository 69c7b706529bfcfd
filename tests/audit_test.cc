// Decision records and the monitor mode, through the service binary against the bundled DLP
// server and scripted ones: one record per call whatever its end, with the DLP server's word and
// the content's digest but never the content or the block page; the record counts on the metrics
// page; a rotation by SIGUSR1; a path that cannot be written never holds a call; in monitor mode
// nothing is blocked, and what enforce mode would have answered is recorded.
#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>

#include "support/calls.h"
#include "support/dlp_server.h"
#include "support/icap_server.h"
#include "support/process.h"
#include "support/service.h"
#include "support/templates.h"
#include "veltrane/veltrane.grpc.pb.h"

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;
using ::grpc::StatusCode;
namespace json = boost::json;

std::string Sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// The lines ended so far (a line still coming is left out).
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text.substr(0, text.rfind('\n') + 1));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// The file's lines ended so far: a reader may see a record while it is being written.
std::vector<std::string> Lines(const std::filesystem::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return SplitLines(text.str());
}

// The file's records once it holds `n` lines (or after 10 s), by request id.
std::map<std::string, std::vector<json::object>> Records(const std::filesystem::path& path,
                                                         size_t n) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (Lines(path).size() < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  std::map<std::string, std::vector<json::object>> out;
  for (const auto& line : Lines(path)) {
    json::object o = json::parse(line).as_object();
    out[std::string(o.at("request_id").as_string())].push_back(std::move(o));
  }
  return out;
}

// The lines that are not one whole JSON object each.
std::vector<std::string> Torn(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    boost::system::error_code ec;
    const json::value v = json::parse(line, ec);
    if (ec || !v.is_object()) out.push_back(line.substr(0, 80));
  }
  return out;
}

std::string Str(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::string OptionsAnswer() {
  return "ICAP/1.0 200 OK\r\nMethods: REQMOD\r\nISTag: \"s1\"\r\nEncapsulated: null-body=0\r\n\r\n";
}

// What one call answers: its status, and the older calls' verdict.
struct Answer {
  ::grpc::Status status;
  int32_t verdict = 0;
};

using Stub = Veltrane::Stub;

void WithID(::grpc::ClientContext& ctx, const std::string& id) {
  ctx.AddMetadata("x-request-id", id);
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
}

Answer Text(Stub& stub, const std::string& id, const std::string& org, const std::string& content,
            InspectionMode mode = INSPECTION_MODE_FAST, const std::string& user = "jane") {
  InspectTextRequest r;
  r.set_organization_id(org);
  r.set_mode(mode);
  r.set_http_method("POST");
  r.set_http_url("http://chat.example/m");
  (*r.mutable_metadata())["user_name"] = user;
  (*r.mutable_metadata())["client_ip"] = "10.1.2.3";
  r.set_content(content);
  ::grpc::ClientContext ctx;
  WithID(ctx, id);
  google::protobuf::Empty out;
  return {stub.InspectText(&ctx, r, &out)};
}

// An upload in 64 KiB chunks; `cancel`: cancelled after its first chunk.
Answer File(Stub& stub, const std::string& id, const std::string& org, const std::string& content,
            bool cancel = false) {
  ::grpc::ClientContext ctx;
  WithID(ctx, id);
  google::protobuf::Empty out;
  auto writer = stub.InspectFile(&ctx, &out);
  InspectFileRequest first =
      FileDescription(static_cast<int64_t>(content.size()), "notes.txt", org);
  (*first.mutable_fileinfo()->mutable_metadata())["user_name"] = "jane";
  writer->Write(first);
  for (size_t at = 0; at < content.size(); at += 64 << 10) {
    InspectFileRequest chunk;
    chunk.set_chunk(content.substr(at, 64 << 10));
    if (!writer->Write(chunk)) break;
    if (cancel) {
      std::this_thread::sleep_for(300ms);
      ctx.TryCancel();
      break;
    }
  }
  if (!cancel) writer->WritesDone();
  return {writer->Finish()};
}

Answer OlderText(Stub& stub, const std::string& id, const std::string& content) {
  SendTextToInspectionRequest r;
  r.set_request_method("POST");
  r.set_request_url("http://chat.example/m");
  r.set_client_ip("10.1.2.3");
  r.set_username("jane");
  r.set_data(content);
  ::grpc::ClientContext ctx;
  WithID(ctx, id);
  InspectionResponse resp;
  auto st = stub.SendTextToInspection(&ctx, r, &resp);
  return {st, resp.status_code()};
}

Answer OlderFile(Stub& stub, const std::string& id, const std::string& content) {
  SendFileToInspectionRequest r;
  r.set_request_method("PUT");
  r.set_request_url("http://chat.example/f");
  r.set_client_ip("10.1.2.3");
  r.set_username("jane");
  r.set_filename("old.txt");
  r.set_data(content);
  ::grpc::ClientContext ctx;
  WithID(ctx, id);
  InspectionResponse resp;
  auto st = stub.SendFileToInspection(&ctx, r, &resp);
  return {st, resp.status_code()};
}

// Harmless text of `n` bytes with a marker that must never reach a record.
std::string Harmless(size_t n, const std::string& marker) {
  std::string s = "hello " + marker + " ";
  while (s.size() < n) s += "lorem ipsum dolor sit amet ";
  s.resize(n);
  return s;
}

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("veltrane-audit-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "decisions.jsonl";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The local mode against `dlp_port`, with these `audit` and `monitor` sections.
  static std::string Sections(int dlp_port, const std::string& audit, const std::string& monitor,
                              const std::string& connections = "{reuse: true}",
                              const std::string& template_text = kAllow204Template,
                              int log_level = 1) {
    return fmt::format(
        "dlp:\n  config_template_enabled: true\n  host: 127.0.0.1\n  port: {}\n"
        "  full_path: /dlp_full\n  fast_path: /dlp_fast\n  default_timeout: 3s\n"
        "  template: |\n    {}\n"
        "dlp_connections: {}\n"
        "logger: {{log_level: {}}}\n{}{}",
        dlp_port, template_text, connections, log_level, audit, monitor);
  }
  // The service in the local mode against `dlp_port`, with these `audit` and `monitor` sections.
  std::unique_ptr<ServiceProcess> Start(int dlp_port, const std::string& audit,
                                        const std::string& monitor = "",
                                        const std::string& connections = "{reuse: true}",
                                        const std::string& grpc_extra = "") {
    auto svc = std::make_unique<ServiceProcess>(Sections(dlp_port, audit, monitor, connections),
                                                grpc_extra);
    EXPECT_TRUE(svc->Ready()) << svc->Output();
    return svc;
  }
  std::string AuditOn(const std::string& extra = "") const {
    return fmt::format("audit: {{enabled: true, path: \"{}\"{}}}\n", path_.string(), extra);
  }
  static std::unique_ptr<Stub> StubFor(const ServiceProcess& svc) {
    return Veltrane::NewStub(::grpc::CreateChannel(fmt::format("127.0.0.1:{}", svc.port()),
                                                   ::grpc::InsecureChannelCredentials()));
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
};

// One row: a call, what enforce mode answers, and the record it leaves.
struct Row {
  std::string id;
  std::function<Answer(Stub&, const std::string& id)> call;
  StatusCode code;      // in enforce mode
  int32_t verdict;      // the older calls' status_code in enforce mode (0: none)
  std::string outcome;  // in enforce mode
  std::string content;  // for the digest ("" for none)
  bool dlp_answered;    // the record carries the server's ISTag
};

// What the caller gets in monitor mode, and what the record says.
std::string Monitored(const std::string& enforced) {
  return enforced == "block" || enforced == "error" || enforced == "refused" ? "pass" : enforced;
}

void CheckRow(const Row& row, const Answer& got, bool monitor,
              const std::map<std::string, std::vector<json::object>>& records) {
  SCOPED_TRACE(row.id);
  const std::string answered = monitor ? Monitored(row.outcome) : row.outcome;
  if (answered == "pass" && monitor) {
    EXPECT_EQ(got.status.error_code(), StatusCode::OK) << got.status.error_message();
    if (row.verdict != 0) {
      EXPECT_EQ(got.verdict, 200);
    }
  } else {
    EXPECT_EQ(got.status.error_code(), row.code) << got.status.error_message();
    if (row.verdict != 0) {
      EXPECT_EQ(got.verdict, row.verdict);
    }
  }
  auto it = records.find(row.id);
  ASSERT_NE(it, records.end());
  ASSERT_EQ(it->second.size(), 1u);  // exactly one record per decision
  const json::object& r = it->second.front();
  EXPECT_EQ(Str(r, "outcome"), answered);
  EXPECT_EQ(Str(r, "front_end"), "grpc");
  EXPECT_EQ(r.at("monitor").as_bool(), monitor);
  if (monitor) {
    EXPECT_EQ(Str(r, "enforced_outcome"), row.outcome);
  }
  EXPECT_FALSE(Str(r, "status").empty());
  if (!row.content.empty()) {
    EXPECT_EQ(Str(r, "content_sha256"), Sha256(row.content));
    EXPECT_EQ(r.at("content_bytes").as_int64(), static_cast<int64_t>(row.content.size()));
  }
  const auto& dlp = r.at("dlp").as_object();
  if (row.dlp_answered) {
    EXPECT_FALSE(Str(dlp, "istag").empty());
    EXPECT_TRUE(dlp.at("icap_status").as_int64() == 200 || dlp.at("icap_status").as_int64() == 204);
    ASSERT_FALSE(dlp.at("attempts").as_array().empty());
    EXPECT_EQ(Str(dlp.at("attempts").as_array().back().as_object(), "outcome"), "answered");
  }
  const auto& timing = r.at("timing_ms").as_object();
  EXPECT_GE(timing.at("total").as_double(), timing.at("dlp").as_double());
}

class AuditTable : public AuditTest, public ::testing::WithParamInterface<bool> {};

// Every kind of end a call can come to leaves one record; in monitor mode (every organization)
// none of them is blocked or failed by the DLP side.
TEST_P(AuditTable, OneRecordPerDecision) {
  const bool monitor = GetParam();
  const std::string monitor_yaml = monitor ? "monitor: {all: true}\n" : "monitor: {all: false}\n";
  const std::string blocked_text = "this is CONFIDENTIAL zq81";
  const std::string passed_file = Harmless(300 << 10, "zq82");
  const std::string blocked_file = Harmless(200 << 10, "zq83") + " CONFIDENTIAL tail";
  const std::string older_block = "CONFIDENTIAL zq84";
  const std::string older_file = Harmless(10 << 10, "zq85");
  const std::string passed_text = "hello zq86";
  std::vector<Row> rows = {
      {"text-pass", [&](Stub& s, auto& id) { return Text(s, id, "acme", passed_text); },
       StatusCode::OK, 0, "pass", passed_text, true},
      {"text-block", [&](Stub& s, auto& id) { return Text(s, id, "acme", blocked_text); },
       StatusCode::PERMISSION_DENIED, 0, "block", blocked_text, true},
      {"file-pass", [&](Stub& s, auto& id) { return File(s, id, "acme", passed_file); },
       StatusCode::OK, 0, "pass", passed_file, true},
      {"file-block", [&](Stub& s, auto& id) { return File(s, id, "acme", blocked_file); },
       StatusCode::PERMISSION_DENIED, 0, "block", blocked_file, true},
      {"older-text-block", [&](Stub& s, auto& id) { return OlderText(s, id, older_block); },
       StatusCode::OK, 403, "block", older_block, true},
      {"older-file-pass", [&](Stub& s, auto& id) { return OlderFile(s, id, older_file); },
       StatusCode::OK, 200, "pass", older_file, true},
      {"invalid",
       [&](Stub& s, auto& id) { return Text(s, id, "acme", "zq87", INSPECTION_MODE_UNSPECIFIED); },
       StatusCode::INVALID_ARGUMENT, 0, "invalid", "", false},
      {"cancelled-upload",
       [&](Stub& s, auto& id) { return File(s, id, "acme", Harmless(1 << 20, "zq88"), true); },
       StatusCode::CANCELLED, 0, "cancelled", "", false},
  };
  std::map<std::string, Answer> answers;
  {
    auto svc = Start(SharedDLPServer().port(), AuditOn(), monitor_yaml);
    auto stub = StubFor(*svc);
    for (const auto& row : rows) answers[row.id] = row.call(*stub, row.id);
    const auto records = Records(path_, rows.size());
    for (const auto& row : rows) CheckRow(row, answers[row.id], monitor, records);

    // The counts on the metrics page are the records' (the records were read: all written).
    std::map<std::string, int> by_outcome;
    for (const auto& [id, rs] : records) by_outcome[Str(rs.front(), "outcome")] += 1;
    for (const auto& [outcome, n] : by_outcome) {
      EXPECT_EQ(svc->Metric(fmt::format("veltrane_audit_records_total{{outcome=\"{}\"}}", outcome)),
                n)
          << outcome;
    }
    EXPECT_EQ(svc->Metric("veltrane_audit_records_dropped_total"), 0);
    EXPECT_EQ(svc->Metric("veltrane_monitor_all"), monitor ? 1 : 0);
    EXPECT_EQ(svc->Metric(fmt::format(
                  "veltrane_decisions_total{{front_end=\"grpc\",mode=\"{}\",outcome=\"block\"}}",
                  monitor ? "monitor" : "enforce")),
              3);
  }

  // The DLP side's failures: a server that is down, and our own cap on its connections.
  ScriptedICAPServer slow([](const std::string& req) {
    ScriptedICAPServer::Script s;
    if (req.starts_with("OPTIONS ")) {
      s.parts = {OptionsAnswer()};
      return s;
    }
    s.parts = {"ICAP/1.0 204 No Content\r\nISTag: \"s1\"\r\n\r\n"};
    s.delay_before = 2500ms;
    return s;
  });
  {
    auto svc = Start(slow.port(), AuditOn(), monitor_yaml,
                     "{reuse: false, max_per_endpoint: 1, queue_timeout: 100ms}");
    auto stub = StubFor(*svc);
    auto held = std::async(std::launch::async, [&] { return Text(*stub, "held", "acme", "a"); });
    // The held call has the one connection once the server has its request.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (slow.Requests().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    const Row refused{"cap-refused", nullptr, StatusCode::RESOURCE_EXHAUSTED, 0, "refused",
                      "b",           false};
    const Answer got = Text(*stub, refused.id, "acme", "b");
    EXPECT_EQ(held.get().status.error_code(), StatusCode::OK);
    const auto records = Records(path_, rows.size() + 2);
    CheckRow(refused, got, monitor, records);
  }
  {
    auto svc = Start(FreePort(), AuditOn(), monitor_yaml);
    auto stub = StubFor(*svc);
    const Row down{"dlp-down", nullptr, StatusCode::INTERNAL, 0, "error", "c", false};
    const Answer got = Text(*stub, down.id, "acme", "c");
    const auto records = Records(path_, rows.size() + 3);
    CheckRow(down, got, monitor, records);
    const auto& r = records.at(down.id).front();
    EXPECT_NE(Str(r, "reason").find("could not dial"), std::string::npos) << Str(r, "reason");
    const auto& attempts = r.at("dlp").as_object().at("attempts").as_array();
    ASSERT_FALSE(attempts.empty());
    EXPECT_EQ(Str(attempts.front().as_object(), "outcome"), "connect_failed");
  }

  // Nothing of the content or of the block page reached the file.
  std::stringstream all;
  all << std::ifstream(path_).rdbuf();
  for (const char* secret : {"zq8", "CONFIDENTIAL", "DLP-VERDICT", "<html"}) {
    EXPECT_EQ(all.str().find(secret), std::string::npos) << secret;
  }
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077 & ~0040, 0u);  // not writable or readable by others
}

INSTANTIATE_TEST_SUITE_P(Modes, AuditTable, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Monitor" : "Enforce"; });

// Monitor mode by organization: the listed one passes what the other is blocked for, in the same
// process.
TEST_F(AuditTest, MonitorModeIsPerOrganization) {
  auto svc =
      Start(SharedDLPServer().port(), AuditOn(), "monitor: {organizations: [\"trial-org\"]}\n");
  auto stub = StubFor(*svc);
  const std::string secret = "CONFIDENTIAL roll-out";
  EXPECT_EQ(Text(*stub, "m1", "trial-org", secret).status.error_code(), StatusCode::OK);
  EXPECT_EQ(Text(*stub, "m2", "other-org", secret).status.error_code(),
            StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(File(*stub, "m3", "trial-org", secret).status.error_code(), StatusCode::OK);
  // The older calls name no organization: only `all` covers them.
  EXPECT_EQ(OlderText(*stub, "m4", secret).verdict, 403);
  const auto records = Records(path_, 4);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(Str(records.at("m1").front(), "enforced_outcome"), "block");
  EXPECT_EQ(Str(records.at("m1").front(), "organization"), "trial-org");
  EXPECT_EQ(Str(records.at("m2").front(), "outcome"), "block");
  EXPECT_FALSE(records.at("m2").front().at("monitor").as_bool());
  EXPECT_EQ(Str(records.at("m3").front(), "enforced_outcome"), "block");
  EXPECT_EQ(Str(records.at("m4").front(), "outcome"), "block");
  EXPECT_EQ(svc->Metric("veltrane_monitor_organizations"), 1);
  EXPECT_EQ(svc->Metric(
                "veltrane_decisions_total{front_end=\"grpc\",mode=\"monitor\",outcome=\"block\"}"),
            2);
  EXPECT_NE(svc->Output().find("monitor mode on"), std::string::npos);
}

// Both switches off: nothing written, nothing decided differently, no decision series.
TEST_F(AuditTest, OffWritesNothing) {
  auto svc = Start(SharedDLPServer().port(),
                   fmt::format("audit: {{enabled: false, path: \"{}\"}}\n", path_.string()),
                   "monitor: {all: false, organizations: []}\n");
  auto stub = StubFor(*svc);
  EXPECT_EQ(Text(*stub, "o1", "acme", "CONFIDENTIAL").status.error_code(),
            StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(Text(*stub, "o2", "acme", "hello").status.error_code(), StatusCode::OK);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(svc->Metric("veltrane_audit_records_dropped_total"), 0);
  EXPECT_EQ(
      svc->Metric("veltrane_decisions_total{front_end=\"grpc\",mode=\"enforce\",outcome=\"pass\"}"),
      -1);
}

// logrotate's way: rename, then SIGUSR1. Records go on into a new file and none is lost.
TEST_F(AuditTest, ReopenAfterRenameLosesNothing) {
  auto svc = Start(SharedDLPServer().port(), AuditOn());
  auto stub = StubFor(*svc);
  std::atomic<int> sent{0};
  // A jthread: an assertion that ends the test early still stops and joins the callers.
  std::jthread callers([&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      Text(*stub, fmt::format("r{}", i), "acme", "hello");
      ++sent;
    }
  });
  while (sent < 50) std::this_thread::sleep_for(5ms);
  // The file is made by the first write: rotated once records are in it, as logrotate would.
  const auto written = std::chrono::steady_clock::now() + 10s;
  while (Lines(path_).empty() && std::chrono::steady_clock::now() < written) {
    std::this_thread::sleep_for(5ms);
  }
  const auto rotated = dir_ / "decisions.jsonl.1";
  std::error_code ec;
  std::filesystem::rename(path_, rotated, ec);
  ASSERT_FALSE(ec) << ec.message();
  ::kill(svc->pid(), SIGUSR1);
  while (sent < 150) std::this_thread::sleep_for(5ms);
  callers.request_stop();
  callers.join();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Lines(rotated).size() + Lines(path_).size() < static_cast<size_t>(sent.load()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Lines(rotated).size() + Lines(path_).size(), static_cast<size_t>(sent.load()));
  EXPECT_GE(Lines(path_).size(), 50u);  // the new file took the records after the signal
  EXPECT_EQ(svc->Metric("veltrane_audit_records_dropped_total"), 0);
}

// A path that cannot be opened, and a FIFO nobody reads: every call is answered at once, and the
// records are counted as dropped.
TEST_F(AuditTest, AnUnwritablePathNeverHoldsACall) {
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& path : {dir_ / "missing" / "decisions.jsonl", fifo}) {
    SCOPED_TRACE(path.string());
    auto svc = Start(SharedDLPServer().port(),
                     fmt::format("audit: {{enabled: true, path: \"{}\"}}\n", path.string()));
    auto stub = StubFor(*svc);
    for (int i = 0; i < 20; ++i) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(Text(*stub, fmt::format("u{}", i), "acme", "hello").status.error_code(),
                StatusCode::OK);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (svc->Metric("veltrane_audit_records_dropped_total") < 20 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(svc->Metric("veltrane_audit_records_dropped_total"), 20);
    EXPECT_EQ(svc->Metric("veltrane_decisions_total{front_end=\"grpc\",mode=\"enforce\","
                          "outcome=\"pass\"}"),
              20);
  }
}

// Calls in flight across a reload and then a stop: the drain writes every record, those of the
// auditor the reload retired too, whether the reload changed the monitor list, the records' path
// or the template. Every line whole.
TEST_F(AuditTest, RecordsOfCallsAcrossAReloadSurviveTheStop) {
  ScriptedICAPServer slow([](const std::string& req) {
    ScriptedICAPServer::Script s;
    s.keep_serving = true;
    if (req.starts_with("OPTIONS ")) {
      s.parts = {OptionsAnswer()};
      return s;
    }
    s.parts = {"ICAP/1.0 204 No Content\r\nISTag: \"s1\"\r\n\r\n"};
    s.delay_before = 1200ms;
    return s;
  });
  const auto reqmods = [&] {
    const auto reqs = slow.Requests();
    return std::count_if(reqs.begin(), reqs.end(),
                         [](const auto& r) { return r.starts_with("REQMOD "); });
  };
  const auto other = dir_ / "other.jsonl";
  const std::string monitor = "monitor: {organizations: [\"trial-org\"]}\n";
  std::string variant_b = kAllow204Template;
  variant_b.replace(variant_b.find("Allow: 204"), 10, "Allow: 204\n    X-Variant: b");
  for (int round = 0; round < 20; ++round) {
    const int variant = round % 3;
    SCOPED_TRACE(fmt::format("round {} variant {}", round, variant));
    std::filesystem::remove(path_);
    std::filesystem::remove(other);
    ServiceProcess svc(Sections(slow.port(), AuditOn(), monitor));
    ASSERT_TRUE(svc.Ready()) << svc.Output();
    auto stub = StubFor(svc);
    const auto before = reqmods();
    ASSERT_EQ(Text(*stub, fmt::format("r{}-0", round), "acme", "hello").status.error_code(),
              StatusCode::OK);
    std::vector<std::future<Answer>> held;
    for (int i = 1; i <= 4; ++i) {
      held.push_back(std::async(std::launch::async, [&, i] {
        return Text(*stub, fmt::format("r{}-{}", round, i), "acme", "hello");
      }));
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (reqmods() < before + 5 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(reqmods(), before + 5);

    std::string audit = AuditOn();
    std::string next_monitor = monitor;
    std::string template_text = kAllow204Template;
    if (variant == 0) next_monitor = "monitor: {organizations: [\"other-org\"]}\n";
    if (variant == 1) {
      audit = fmt::format("audit: {{enabled: true, path: \"{}\"}}\n", other.string());
    }
    if (variant == 2) template_text = variant_b;
    svc.Rewrite(Sections(slow.port(), audit, next_monitor, "{reuse: true}", template_text));
    const std::string applied = "veltrane_config_reloads_total{result=\"applied\"}";
    svc.Signal(SIGHUP);
    while (svc.Metric(applied) < 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(svc.Metric(applied), 1) << svc.Output();
    EXPECT_EQ(svc.Stop(), 0);
    for (auto& call : held) EXPECT_EQ(call.get().status.error_code(), StatusCode::OK);

    auto lines = Lines(path_);
    for (auto& line : Lines(other)) lines.push_back(std::move(line));
    EXPECT_EQ(Torn(lines), std::vector<std::string>{});
    std::set<std::string> ids;
    for (const auto& line : lines) {
      boost::system::error_code ec;
      const json::value v = json::parse(line, ec);
      if (!ec && v.is_object()) ids.insert(Str(v.as_object(), "request_id"));
    }
    EXPECT_EQ(ids.size(), 5u);
    EXPECT_EQ(lines.size(), 5u);
  }
}

// The written and dropped records on the metrics page, once they add up to `decisions` (or
// after 30 s).
std::pair<double, double> Settled(ServiceProcess& svc, double decisions) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (true) {
    const double written =
        std::max(0.0, svc.Metric("veltrane_audit_records_total{outcome=\"pass\"}"));
    const double dropped = svc.Metric("veltrane_audit_records_dropped_total");
    if (written + dropped >= decisions || std::chrono::steady_clock::now() >= until) {
      return {written, dropped};
    }
    std::this_thread::sleep_for(50ms);
  }
}

// Calls from eight callers at once, each record about 40 KiB (a long user name) when `big`.
int Callers(Stub& stub, const std::string& prefix, int per_caller, bool big) {
  const std::string long_user(40 << 10, 'u');
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < 8; ++c) {
      callers.emplace_back([&, c] {
        for (int i = 0; i < per_caller; ++i) {
          const bool long_one = big || i % 4 == 0;
          const Answer a = Text(stub, fmt::format("{}{}-{}", prefix, c, i), "acme", "hello",
                                INSPECTION_MODE_FAST, long_one ? long_user : "jane");
          if (a.status.ok()) ++answered;
        }
      });
    }
  }
  return answered.load();
}

// A FIFO whose reader takes 16 KiB every 50 ms, far slower than records of 40 KiB come: it gets
// whole lines only, and each decision is a line it got or a record counted as dropped.
TEST_F(AuditTest, ASlowReaderGetsWholeLinesOnly) {
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::mutex mu;
  std::string got;
  std::jthread reading([&](std::stop_token stop) {
    char buf[16 << 10];
    while (!stop.stop_requested()) {
      const ssize_t n = ::read(reader, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lock(mu);
        got.append(buf, static_cast<size_t>(n));
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  auto svc = Start(SharedDLPServer().port(),
                   fmt::format("audit: {{enabled: true, path: \"{}\"}}\n", fifo.string()));
  auto stub = StubFor(*svc);
  const int calls = Callers(*stub, "s", 25, true);
  EXPECT_EQ(calls, 200);
  const auto [written, dropped] = Settled(*svc, calls);
  EXPECT_EQ(written + dropped, calls);
  EXPECT_GT(dropped, 0) << "the reader kept up: nothing was tested";
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::vector<std::string> lines;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mu);
      lines = SplitLines(got);
    }
    if (lines.size() >= written) break;
    std::this_thread::sleep_for(50ms);
  }
  reading.request_stop();
  reading.join();
  ::close(reader);
  EXPECT_EQ(lines.size(), written);
  EXPECT_EQ(Torn(lines), std::vector<std::string>{});
}

// Records on standard output beside the log at debug level, from eight callers: every line of
// the output is one whole JSON object, and every decision a record there or counted as dropped.
TEST_F(AuditTest, StandardOutputKeepsRecordsAndLogLinesApart) {
  ServiceProcess svc(Sections(SharedDLPServer().port(), "audit: {enabled: true, path: \"-\"}\n", "",
                              "{reuse: true}", kAllow204Template, -1));
  ASSERT_TRUE(svc.Ready()) << svc.Output();
  auto stub = StubFor(svc);
  const int calls = Callers(*stub, "o", 40, false);
  EXPECT_EQ(calls, 320);
  const auto [written, dropped] = Settled(svc, calls);
  EXPECT_EQ(written + dropped, calls);
  EXPECT_EQ(svc.Stop(), 0);
  std::vector<std::string> lines;
  for (auto& line : SplitLines(svc.Output())) {
    if (!line.starts_with("version:")) lines.push_back(std::move(line));
  }
  EXPECT_EQ(Torn(lines), std::vector<std::string>{});
  const auto records = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("\"front_end\":\"grpc\"") != std::string::npos &&
           l.find("\"content_sha256\"") != std::string::npos;
  });
  EXPECT_EQ(records, static_cast<int64_t>(written));
}

}  // namespace
}  // namespace veltrane::testing
