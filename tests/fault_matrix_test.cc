// Faults of the DLP server's answers through the whole inspection path (gRPC server, interactor,
// rendering, ICAP client, verdict): a block answer split anywhere is still a block, no fault ever
// turns an answer into a pass, every call ends within its deadline and the service goes on serving.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "app/local_mode.h"
#include "dlp/interactor.h"
#include "grpc/server.h"
#include "support/icap_server.h"
#include "support/process.h"
#include "veltrane/veltrane.grpc.pb.h"

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;
using ::grpc::StatusCode;
using Script = ScriptedICAPServer::Script;

std::string Capture(const std::string& name) {
  std::ifstream in(SourceDir() + "/tests/data/captures/" + name + ".response.bin",
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

enum class Verdict { kPass, kBlock, kError };

struct Answer {
  std::string name;
  std::string bytes;
  Verdict verdict;  // of the whole answer, unfaulted
};

struct Case {
  std::string name;
  const Answer* answer;
  Script script;
  std::chrono::milliseconds deadline;
  bool same_as_whole;  // the fault must not change the outcome at all
};

struct Outcome {
  StatusCode code;
  std::string message;
  std::chrono::milliseconds took;
};

// Where an answer changes phase: inside and after the ICAP head, the HTTP head, the body.
std::vector<size_t> PhasePoints(const std::string& a) {
  const size_t icap_end = a.find("\r\n\r\n");
  const size_t http_end = a.find("\r\n\r\n", icap_end + 4);
  std::vector<size_t> points = {0, 5, icap_end / 2, icap_end + 2, icap_end + 4};
  if (http_end != std::string::npos) {
    points.insert(points.end(), {(icap_end + http_end) / 2, http_end + 4, http_end + 6,
                                 (http_end + a.size()) / 2, a.size() - 7});
  }
  points.push_back(a.size() - 1);
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  std::erase_if(points, [&](size_t p) { return p >= a.size(); });
  return points;
}

std::string Garbage(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string g(n, '\0');
  for (auto& c : g) c = static_cast<char>(rng());
  return g;
}

std::vector<Case> Matrix(const std::vector<Answer>& answers) {
  std::vector<Case> cases;
  for (const auto& a : answers) {
    const std::string& b = a.bytes;
    for (size_t k = 1; k < b.size(); ++k) {
      cases.push_back({fmt::format("{} split at {}", a.name, k), &a,
                       Script{{b.substr(0, k), b.substr(k)}, 1ms}, 3s, true});
    }
    for (size_t k : PhasePoints(b)) {
      Script stall{{b.substr(0, k)}};
      Script reset = stall;
      reset.reset_after = true;
      Script close = stall;
      close.close_after = true;
      cases.push_back({fmt::format("{} stall after {}", a.name, k), &a, stall, 400ms, false});
      cases.push_back({fmt::format("{} reset after {}", a.name, k), &a, reset, 3s, false});
      cases.push_back({fmt::format("{} close after {}", a.name, k), &a, close, 3s, false});
    }
    cases.push_back({a.name + " garbage", &a, Script{{Garbage(b.size(), 7)}}, 1s, false});
    cases.push_back({a.name + " garbage first", &a, Script{{Garbage(40, 8) + b}}, 1s, false});
    cases.push_back({a.name + " trailing garbage", &a, Script{{b + Garbage(300, 9)}}, 3s, true});
    std::string padded = b;
    std::string pad;
    while (pad.size() < (100 << 10)) pad += "X-Pad: " + std::string(100, 'p') + "\r\n";
    padded.insert(b.find("\r\n") + 2, pad);
    cases.push_back({a.name + " oversize head", &a, Script{{padded}}, 3s, false});
    std::vector<std::string> drip;
    for (char c : b) drip.emplace_back(1, c);
    cases.push_back({a.name + " drip-fed", &a, Script{drip, 50ms}, 600ms, false});
  }
  return cases;
}

class FaultMatrix : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(FaultMatrix, NoFaultEverPasses) {
  const std::vector<Answer> answers = {
      {"block", Capture("fast_block_cc"), Verdict::kBlock},
      // A recorded echo answers another request than these and is no pass here: the recorded
      // pass is the DLP server's 204.
      {"pass", Capture("default_octet_kw"), Verdict::kPass},
      {"error", BlockAnswer("HTTP/1.1 500 Internal Server Error", "scanner down"), Verdict::kError},
      {"icap error", Capture("unknown_service"), Verdict::kError},
  };
  std::vector<Case> cases = Matrix(answers);
  // A block page far over the body limit: still a block (the first part is the page) or an error.
  const std::string huge_page(3 << 20, 'b');
  cases.push_back({"block oversize body", &answers[0],
                   Script{{BlockAnswer("HTTP/1.1 403 Forbidden", huge_page)}}, 5s, false});
  // A chunk size that would wrap a running total, then data without end.
  const std::string block = BlockAnswer("HTTP/1.1 403 Forbidden", "x");
  cases.push_back({"block chunk size overflow", &answers[0],
                   Script{{block.substr(0, block.size() - 5) + "ffffffffffffffff\r\n" +
                           std::string(4 << 20, 'z')}},
                   5s, false});

  // The DLP server answers each connection with the script of the case its text names.
  ScriptedICAPServer server([&](const std::string& request) {
    const size_t at = request.find("fault-case-");
    if (at == std::string::npos) return Script{};  // read the request first
    return cases[std::stoul(request.substr(at + 11))].script;
  });
  config::ICAPConfig dlp;
  dlp.icap.host = "127.0.0.1";
  dlp.icap.port = server.port();
  dlp.icap.full_path = "/dlp_full";
  dlp.icap.fast_path = "/dlp_fast";
  dlp.icap.default_timeout = 10s;
  dlp.icap.template_text =
      "REQMOD $icap_url$ ICAP/1.0\nHost: $icap_host$\nAllow: 204\nEncapsulated: "
      "$icap_encapsulated$\n\n$http_method$ $http_url$ HTTP/1.1\nHost: $http_host$\n"
      "Content-Type: $content_type$\nContent-Length: $body_length$\n\n$body$\n";
  dlp::Interactor interactor(dlp);
  auto client = app::BuildClientFromConfig(dlp);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  interactor.EnableLocal(*client);
  auto service = grpcapi::Service::New({}, interactor, {});
  ASSERT_TRUE(service.has_value());
  ASSERT_TRUE((*service)->Start({}).has_value());
  auto stub = Veltrane::NewStub(::grpc::CreateChannel(
      fmt::format("127.0.0.1:{}", (*service)->Port()), ::grpc::InsecureChannelCredentials()));

  auto call = [&](size_t index, std::chrono::milliseconds deadline) {
    InspectTextRequest req;
    req.set_organization_id("org");
    req.set_mode(INSPECTION_MODE_FAST);
    req.set_http_method("POST");
    req.set_http_url("http://chat.example/m");
    req.set_content(fmt::format("fault-case-{} ", index));
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    google::protobuf::Empty out;
    const auto start = std::chrono::steady_clock::now();
    const auto st = stub->InspectText(&ctx, req, &out);
    return Outcome{st.error_code(), st.error_message(),
                   std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)};
  };

  // The unfaulted answers, through the same path.
  const size_t base = cases.size();
  for (const auto& a : answers)
    cases.push_back({a.name + " whole", &a, Script{{a.bytes}}, 3s, true});
  std::map<const Answer*, Outcome> whole;
  for (size_t i = base; i < cases.size(); ++i) whole[cases[i].answer] = call(i, cases[i].deadline);
  ASSERT_EQ(whole[&answers[0]].code, StatusCode::PERMISSION_DENIED);
  ASSERT_NE(whole[&answers[0]].message.find("DLP-VERDICT: BLOCK"), std::string::npos);
  ASSERT_EQ(whole[&answers[1]].code, StatusCode::OK);
  ASSERT_EQ(whole[&answers[2]].code, StatusCode::INTERNAL);
  ASSERT_EQ(whole[&answers[3]].code, StatusCode::INTERNAL);

  std::vector<Outcome> outcomes(base);
  std::atomic<size_t> next = 0;
  std::vector<std::thread> workers;
  for (int w = 0; w < 16; ++w) {
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < base;) outcomes[i] = call(i, cases[i].deadline);
    });
  }
  for (auto& t : workers) t.join();

  int failures = 0;
  for (size_t i = 0; i < base && failures < 20; ++i) {
    const Case& c = cases[i];
    const Outcome& o = outcomes[i];
    const Outcome& w = whole[c.answer];
    bool ok = o.took < c.deadline + 1500ms;
    if (c.same_as_whole) {
      ok = ok && o.code == w.code &&
           (o.code != StatusCode::PERMISSION_DENIED || o.message == w.message);
    } else if (c.answer->verdict == Verdict::kPass) {
      ok = ok && o.code != StatusCode::PERMISSION_DENIED;
    } else {
      ok = ok && o.code != StatusCode::OK;
    }
    if (!ok) {
      ++failures;
      ADD_FAILURE() << c.name << ": code " << o.code << " after " << o.took.count()
                    << " ms (deadline " << c.deadline.count()
                    << " ms): " << o.message.substr(0, 200);
    }
  }

  // Still serving, and at once.
  const Outcome after = call(base, 3s);
  EXPECT_EQ(after.code, StatusCode::PERMISSION_DENIED);
  EXPECT_LT(after.took, 1s);
}

}  // namespace
}  // namespace veltrane::testing
