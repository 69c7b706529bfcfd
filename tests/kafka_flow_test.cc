// The Kafka front end through the whole service: the service binary reads requests from a real
// Kafka-protocol broker, inspects them against the real DLP server, and writes results.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/dlp_server.h"
#include "support/icap_server.h"
#include "support/kafka_broker.h"
#include "support/metrics_page.h"
#include "support/process.h"

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTemplate = R"(REQMOD $icap_url$ ICAP/1.0
    Host: $icap_host$
    Allow: 204
    Encapsulated: $icap_encapsulated$

    $http_method$ $http_url$ HTTP/1.1
    Host: $http_host$
    Content-Type: $content_type$
    Content-Length: $body_length$

    $body$)";

struct ServiceOptions {
  int icap_port = 0;
  std::string full_path = "/dlp_full", fast_path = "/dlp_fast";
  std::string reader_type = "single";
  std::string group;
  std::string auth;  // YAML of auth_config, used for both
  int metrics_port = 0;
};

class KafkaFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("veltrane-kafka-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Process> Start(const KafkaBroker& b, const ServiceOptions& o) {
    const std::string auth = o.auth.empty() ? "{enabled: false}" : o.auth;
    const auto path = dir_ / "config.yaml";
    std::ofstream(path) << fmt::format(
        "dlp:\n  config_template_enabled: true\n  host: 127.0.0.1\n  port: {}\n  full_path: {}\n"
        "  fast_path: {}\n  default_timeout: 5s\n  template: |\n    {}\n"
        "grpc_server: {{address: \"{}\", start_timeout: 0s}}\n"
        "kafka:\n  enabled: true\n"
        "  writer:\n    writer_config: {{hosts: [\"{}\"], topic: results, required_acks: all, "
        "batch_size: 1, "
        "batch_timeout: 10ms}}\n    auth_config: {}\n"
        "  reader:\n    reader_config: {{hosts: [\"{}\"], topic: requests, group: \"{}\", "
        "dial_timeout: 5s, "
        "max_wait: 10ms, commit_interval: 0s, commit_timeout: 5s, reader_type: {}}}\n"
        "    auth_config: {}\n"
        "metrics: {{address: \"{}\"}}\n",
        o.icap_port, o.full_path, o.fast_path, kTemplate, FreePort(), b.bootstrap(), auth,
        b.bootstrap(), o.group, o.reader_type, auth,
        o.metrics_port > 0 ? std::to_string(o.metrics_port) : "");
    return std::make_unique<Process>(
        Process::Options{{BinaryDir() + "/src/veltrane", "-env", path.string()}, {}, {}, ""});
  }

  std::filesystem::path dir_;
};

// Finds the result line for an id.
std::string ResultFor(const std::vector<std::string>& results, const std::string& id) {
  for (const auto& r : results) {
    if (r.find("\"id\":\"" + id + "\"") != std::string::npos) return r;
  }
  return "<none>";
}

std::string Id(int n) { return fmt::format("6f1d0c2e-4b7a-4e52-9c3d-{:012x}", n); }

TEST_F(KafkaFlowTest, RequestsToResultsWithTheDLPServer) {
  KafkaBroker broker({});
  ServiceOptions o;
  o.icap_port = SharedDLPServer().port();
  auto svc = Start(broker, o);
  ASSERT_TRUE(svc->WaitForOutput("\"msg\":\"start listening\"", 30s)) << svc->Stdout();

  const auto text = [](int n, bool fast, const std::string& data, const std::string& extra = "") {
    return fmt::format(
        R"({{"id":"{}","is_fast_mode":{},"request_method":"POST","request_url":"/chat","client_ip":"10.0.0.1","username":"j"{},"data":"{}"}})",
        Id(n), fast ? "true" : "false", extra, data);
  };
  struct Case {
    std::string value;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string id;      // expected id in the result, "" for none
    std::string result;  // a fragment of the result
  } cases[] = {
      {text(1, true, "hello"),
       {{"dataType", "text"}},
       Id(1),
       R"("status_code":200,"inspection_message":""})"},
      {text(2, false, "TOPSECRET plan"),
       {{"dataType", "text"}},
       Id(2),
       R"("status_code":403,"inspection_message":"\u003chtml\u003e)"},
      {text(3, true, "TOPSECRET plan"), {{"dataType", "text"}}, Id(3), R"("status_code":200)"},
      {fmt::format(
           R"({{"ID":"{}","Is_Fast_Mode":true,"Request_Method":"PUT","request_url":"/f","filename":"a.txt","data":"{}"}})",
           "6F1D0C2E4B7A4E529C3D00000000000"
           "4",
           "Y2FyZCA0MTExIDExMTEgMTExMSAxMTEx"),
       {{"dataType", "file"}},
       Id(4),
       R"("status_code":403)"},
      {fmt::format(
           R"({{"id":"{}","request_method":"PUT","request_url":"/f","data":"aGVsbG8gd29ybGQ="}})",
           Id(5)),
       {{"dataType", "file"}},
       Id(5),
       R"("status_code":200)"},
      {text(6, true, "x"),
       {},
       Id(6),
       R"("status_code":0,"inspection_message":"","error":"incorrect data type"})"},
      {text(7, true, "x"), {{"dataType", "Text"}}, Id(7), R"("error":"invalid data type"})"},
      {fmt::format(R"({{"id":"{}","is_fast_mode":"true"}})", Id(8)),
       {{"dataType", "text"}},
       Id(8),
       R"("error":"unmarshal error: )"},
      {fmt::format(R"({{"id":"{}","data":"abc"}})", Id(9)),
       {{"dataType", "text"}},
       Id(9),
       R"("error":"failed to create request: empty http Method value"})"},
      {R"({"id":"not-a-uuid"})", {{"dataType", "text"}}, "", ""},
      {text(10, true, ""),
       {{"dataType", "text"}},
       Id(10),
       R"("error":"failed to create request: invalid content length value"})"},
  };
  for (const auto& c : cases) Produce(broker, "requests", c.value, c.headers);
  const auto results = Consume(broker, "results", 10, 30s);
  EXPECT_EQ(results.size(), 10u);
  for (const auto& c : cases) {
    if (c.id.empty()) continue;
    const std::string r = ResultFor(results, c.id);
    EXPECT_NE(r.find(c.result), std::string::npos) << c.value << "\n" << r;
  }
  EXPECT_NE(svc->Stdout().find("id unmarshal error: "), std::string::npos);
  EXPECT_NE(svc->Stdout().find("\"logger\":\"[dlp kafka adapter]\""), std::string::npos);
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(10s), 0);
}

// A crash in the middle of a stream: every request still gets a result (at least once).
TEST_F(KafkaFlowTest, GroupReaderRestartLeavesNoRequestUnanswered) {
  KafkaBroker broker({});
  // A slow DLP server, so that the crash lands in the middle of the stream.
  ScriptedICAPServer::Script slow{{"ICAP/1.0 204 No Content\r\n\r\n"}};
  slow.delay_before = 150ms;
  ScriptedICAPServer icap(slow);
  ServiceOptions o;
  o.icap_port = icap.port();
  o.full_path = "/full";
  o.fast_path = "/fast";
  o.reader_type = "group";
  o.group = "veltrane-test";
  auto svc = Start(broker, o);
  ASSERT_TRUE(svc->WaitForOutput("\"msg\":\"start listening\"", 30s)) << svc->Stdout();
  std::this_thread::sleep_for(4s);  // the first join of a group takes about 3 s on this broker

  constexpr int kCount = 120;
  for (int i = 0; i < kCount; ++i) {
    Produce(broker, "requests",
            fmt::format(R"({{"id":"{}","request_method":"POST","request_url":"/m","data":"n{}"}})",
                        Id(100 + i), i),
            {{"dataType", "text"}});
  }
  auto early = Consume(broker, "results", 8, 30s);
  ASSERT_GE(early.size(), 8u);
  svc->Signal(SIGKILL);
  svc->Wait(5s);
  // The crash left requests unanswered (read, in flight or not yet read).
  EXPECT_LT(Consume(broker, "results", kCount, 2s).size(), static_cast<size_t>(kCount));
  auto second = Start(broker, o);
  // Records finish in any order: wait until every request has a result.
  auto all_answered = [&](const std::vector<std::string>& results) {
    std::set<std::string> answered;
    for (int i = 0; i < kCount; ++i) {
      if (ResultFor(results, Id(100 + i)) != "<none>") answered.insert(Id(100 + i));
    }
    return answered;
  };
  const auto results = ConsumeUntil(broker, "results", 90s, [&](const auto& r) {
    return all_answered(r).size() == static_cast<size_t>(kCount);
  });
  const auto answered = all_answered(results);
  EXPECT_EQ(answered.size(), static_cast<size_t>(kCount)) << second->Stdout();
  second->Signal(SIGTERM);
  second->Wait(10s);
}

// A stop in the middle of a stream: the records taken are answered before the process exits.
TEST_F(KafkaFlowTest, DrainAnswersTheRecordsTaken) {
  KafkaBroker broker({});
  ScriptedICAPServer::Script slow{{"ICAP/1.0 204 No Content\r\n\r\n"}};
  slow.delay_before = 150ms;
  ScriptedICAPServer icap(slow);
  ServiceOptions o;
  o.icap_port = icap.port();
  o.full_path = "/full";
  o.fast_path = "/fast";
  o.metrics_port = FreePort();
  auto svc = Start(broker, o);
  ASSERT_TRUE(svc->WaitForOutput("\"msg\":\"start listening\"", 30s)) << svc->Stdout();
  constexpr int kCount = 60;
  for (int i = 0; i < kCount; ++i) {
    Produce(broker, "requests",
            fmt::format(R"({{"id":"{}","request_method":"POST","request_url":"/m","data":"n{}"}})",
                        Id(500 + i), i),
            {{"dataType", "text"}});
  }
  ASSERT_GE(Consume(broker, "results", 4, 30s).size(), 4u);
  // The whole stream is read at once; answers come in as the DLP server gets to them.
  for (int i = 0; i < 100 && Sample(HTTPGet(o.metrics_port, "/metrics"),
                                    "veltrane_kafka_records_read_total") < kCount;
       ++i) {
    std::this_thread::sleep_for(20ms);
  }
  const std::string page = HTTPGet(o.metrics_port, "/metrics");
  EXPECT_EQ(Sample(page, "veltrane_kafka_records_read_total"), kCount) << page;
  EXPECT_GE(Sample(page, "veltrane_kafka_results_written_total"), 4);
  EXPECT_GE(Sample(page,
                   "veltrane_inspections_total{front_end=\"kafka\",method="
                   "\"SendTextToFullInspection\",mode=\"full\",outcome=\"pass\"}"),
            4);
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(20s), 0);
  const std::string out = svc->Stdout();
  EXPECT_NE(out.find("\"kafka_records_cut\":0"), std::string::npos) << out;
  // Every record read before the stop was answered; with the whole stream read at once here,
  // that is every request.
  const auto results = Consume(broker, "results", kCount, 10s);
  int answered = 0;
  for (int i = 0; i < kCount; ++i) answered += ResultFor(results, Id(500 + i)) != "<none>";
  EXPECT_EQ(answered, kCount) << out;
}

TEST_F(KafkaFlowTest, TLSKeyStoresAndSASL) {
  const std::string& pki = KafkaPKI();
  KafkaBroker::Options tls_only;
  tls_only.tls = true;
  KafkaBroker tls(tls_only);
  ScriptedICAPServer icap(ScriptedICAPServer::Script{{"ICAP/1.0 204 No Content\r\n\r\n"}});
  int n = 200;
  for (const std::string store :
       {"client-aes.p12", "client-sha1-3des.p12", "client-legacy-rc2.p12"}) {
    ServiceOptions o;
    o.icap_port = icap.port();
    o.auth = fmt::format(
        "{{enabled: true, tls: {{cert_ca: \"{}/ca.crt\", key_store: {{enabled: true, location: "
        "\"{}/{}\", password: secret}}}}}}",
        pki, pki, store);
    auto svc = Start(tls, o);
    ASSERT_TRUE(svc->WaitForOutput("\"msg\":\"start listening\"", 30s)) << store << svc->Stdout();
    ++n;
    Produce(tls, "requests",
            fmt::format(R"({{"id":"{}","request_method":"POST","request_url":"/m","data":"x"}})",
                        Id(n)),
            {{"dataType", "text"}});
    const auto results = Consume(tls, "results", 100, 30s, Id(n));
    EXPECT_NE(ResultFor(results, Id(n)).find("\"status_code\":200"), std::string::npos)
        << store << svc->Stdout();
    svc->Signal(SIGTERM);
    svc->Wait(10s);
  }

  ServiceOptions wrong;
  wrong.icap_port = icap.port();
  wrong.auth = fmt::format(
      "{{enabled: true, tls: {{key_store: {{enabled: true, location: \"{}/client-aes.p12\", "
      "password: nope}}}}}}",
      pki);
  auto bad = Start(tls, wrong);
  EXPECT_EQ(bad->Wait(20s), 1);
  EXPECT_NE(
      bad->Stdout().find("kafka veltrane new writer err: pkcs12: decryption password incorrect"),
      std::string::npos)
      << bad->Stdout();

  KafkaBroker::Options with_sasl;
  with_sasl.tls = true;
  with_sasl.sasl = "alice:alice-secret";
  KafkaBroker sasl(with_sasl);
  const auto sasl_auth = [&](const std::string& password) {
    return fmt::format(
        "{{enabled: true, tls: {{cert_ca: \"{}/ca.crt\", key_store: {{enabled: true, location: "
        "\"{}/client-aes.p12\", password: secret}}}}, sasl: {{mechanism: plain, user_name: alice, "
        "password: \"{}\"}}}}",
        pki, pki, password);
  };
  ServiceOptions right;
  right.icap_port = icap.port();
  right.auth = sasl_auth("alice-secret");
  auto ok = Start(sasl, right);
  ASSERT_TRUE(ok->WaitForOutput("\"msg\":\"start listening\"", 30s)) << ok->Stdout();
  Produce(sasl, "requests",
          fmt::format(R"({{"id":"{}","request_method":"POST","request_url":"/m","data":"x"}})",
                      Id(300)),
          {{"dataType", "text"}});
  EXPECT_NE(ResultFor(Consume(sasl, "results", 100, 30s, Id(300)), Id(300)), "<none>")
      << ok->Stdout();
  ok->Signal(SIGTERM);
  ok->Wait(10s);

  ServiceOptions rejected = right;
  rejected.auth = sasl_auth("wrong");
  auto no = Start(sasl, rejected);
  ASSERT_TRUE(no->WaitForOutput("\"msg\":\"start listening\"", 30s));
  EXPECT_TRUE(no->WaitForOutput("Authentication failed", 20s)) << no->Stdout();
  no->Signal(SIGTERM);
  no->Wait(10s);
}

TEST_F(KafkaFlowTest, ReaderRefusalStopsStartUp) {
  KafkaBroker broker({});
  ServiceOptions o;
  o.icap_port = SharedDLPServer().port();
  o.reader_type = "Group";
  auto svc = Start(broker, o);
  EXPECT_EQ(svc->Wait(20s), 1);
  const std::string out = svc->Stdout();
  EXPECT_NE(out.find("\"logger\":\"[kafka requests reader]\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"msg\":\"kafka veltrane new reader err: incorrect kafka read type\""),
            std::string::npos);
  EXPECT_NE(out.find("\"error\":\"incorrect kafka read type\""), std::string::npos);
}

}  // namespace
}  // namespace veltrane::testing
