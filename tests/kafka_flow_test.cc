// The Kafka front end through the whole service: the service binary reads requests from a real
// Kafka-protocol broker, inspects them against the real DLP server, and writes results.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "support/dlp_server.h"
#include "support/health.h"
#include "support/icap_server.h"
#include "support/kafka_broker.h"
#include "support/kafka_service.h"
#include "support/metrics_page.h"
#include "support/process.h"
#include "support/templates.h"

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;

using ServiceOptions = KafkaServiceOptions;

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
    const auto path = dir_ / "config.yaml";
    WriteKafkaConfig(path, b.bootstrap(), o);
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

// Each record decided on leaves one decision record (its place, the content's digest, the DLP
// server's word); in monitor mode a block is answered 200 and recorded as what enforce mode
// would have answered.
TEST_F(KafkaFlowTest, DecisionRecordsAndMonitorMode) {
  KafkaBroker broker({});
  const std::string harmless = "hello kafka";
  const std::string secret = "this is CONFIDENTIAL kq1";
  for (const bool monitor : {false, true}) {
    SCOPED_TRACE(monitor ? "monitor" : "enforce");
    const auto audit = dir_ / fmt::format("decisions-{}.jsonl", monitor);
    ServiceOptions o;
    o.icap_port = SharedDLPServer().port();
    o.reader_type = "group";
    o.group = "audited";
    o.sections = fmt::format("audit: {{enabled: true, path: \"{}\"}}\nmonitor: {{all: {}}}\n",
                             audit.string(), monitor);
    auto svc = Start(broker, o);
    ASSERT_TRUE(svc->WaitForOutput("\"msg\":\"start listening\"", 30s)) << svc->Stdout();
    ASSERT_TRUE(WaitJoined(broker, "audited", 1, 30s)) << svc->Stdout();
    const int base = monitor ? 300 : 200;
    const auto text = [](int n, const std::string& data) {
      return fmt::format(
          R"({{"id":"{}","is_fast_mode":true,"request_method":"POST","request_url":"/c","client_ip":"10.0.0.9","username":"kim","data":"{}"}})",
          Id(n), data);
    };
    Produce(broker, "requests", text(base + 1, harmless), {{"dataType", "text"}});
    Produce(broker, "requests", text(base + 2, secret), {{"dataType", "text"}});
    Produce(broker, "requests", text(base + 3, "x"), {{"dataType", "none"}});
    const auto results = ConsumeUntil(broker, "results", 30s, [&](const auto& r) {
      return ResultFor(r, Id(base + 3)) != "<none>" && ResultFor(r, Id(base + 2)) != "<none>" &&
             ResultFor(r, Id(base + 1)) != "<none>";
    });
    EXPECT_NE(ResultFor(results, Id(base + 1)).find(R"("status_code":200)"), std::string::npos);
    EXPECT_NE(ResultFor(results, Id(base + 2))
                  .find(monitor ? R"("status_code":200,"inspection_message":""})"
                                : R"("status_code":403)"),
              std::string::npos)
        << ResultFor(results, Id(base + 2));
    EXPECT_NE(ResultFor(results, Id(base + 3)).find("invalid data type"), std::string::npos);
    svc->Signal(SIGTERM);
    EXPECT_EQ(svc->Wait(15s), 0);

    std::ifstream in(audit);
    std::map<std::string, std::string> records;
    for (std::string line; std::getline(in, line);) {
      for (int n = base + 1; n <= base + 3; ++n) {
        if (line.find(Id(n)) != std::string::npos) records[Id(n)] += line;
      }
    }
    ASSERT_EQ(records.size(), 3u);
    const std::string pass = records[Id(base + 1)];
    const std::string block = records[Id(base + 2)];
    const std::string invalid = records[Id(base + 3)];
    for (const auto& r : {pass, block, invalid}) {
      EXPECT_NE(r.find(R"("front_end":"kafka","call":"kafka","topic":"requests","partition":0)"),
                std::string::npos)
          << r;
      EXPECT_EQ(r.find("CONFIDENTIAL"), std::string::npos) << r;
      EXPECT_EQ(r.find("<html"), std::string::npos) << r;
      EXPECT_EQ(r.find("\n{"), std::string::npos) << "one line each: " << r;
    }
    EXPECT_NE(pass.find(R"("outcome":"pass","status":"200")"), std::string::npos) << pass;
    EXPECT_NE(pass.find(R"("user":"kim","client_ip":"10.0.0.9")"), std::string::npos) << pass;
    // sha256sum of the record's text.
    EXPECT_NE(pass.find("c1234e3b5892e517f5ed34b001eb63775c8daf16248e7a6f3c120c51fdc03358"),
              std::string::npos)
        << pass;
    EXPECT_NE(pass.find(R"("istag":"\"CI0001)"), std::string::npos) << pass;
    if (monitor) {
      EXPECT_NE(block.find(
                    R"("outcome":"pass","status":"200","monitor":true,"enforced_outcome":"block")"),
                std::string::npos)
          << block;
    } else {
      EXPECT_NE(block.find(R"("outcome":"block","status":"403","monitor":false)"),
                std::string::npos)
          << block;
    }
    EXPECT_NE(invalid.find(R"("outcome":"invalid","status":"0","reason":"invalid data type")"),
              std::string::npos)
        << invalid;
  }
}

// A crash in the middle of a stream: every request still gets a result (at least once).
TEST_F(KafkaFlowTest, GroupReaderRestartLeavesNoRequestUnanswered) {
  KafkaBroker broker({});
  // A DLP server that takes up to 3 s, as each request asks ("wait<ms>"), so that the crash lands
  // in the middle of the stream however many records are in flight at once.
  ScriptedICAPServer icap([](const std::string& request) {
    ScriptedICAPServer::Script s{{"ICAP/1.0 204 No Content\r\n\r\n"}};
    if (const auto at = request.find("wait"); at != std::string::npos) {
      s.delay_before = std::chrono::milliseconds(std::stoi(request.substr(at + 4, 4)));
    }
    return s;
  });
  ServiceOptions o = Scripted(icap.port(), "veltrane-test");
  auto svc = Start(broker, o);
  ASSERT_TRUE(svc->WaitForOutput("\"msg\":\"start listening\"", 30s)) << svc->Stdout();
  ASSERT_TRUE(WaitJoined(broker, "veltrane-test", 1, 30s)) << svc->Stdout();

  constexpr int kCount = 120;
  for (int i = 0; i < kCount; ++i) {
    Produce(broker, "requests",
            fmt::format(
                R"({{"id":"{}","request_method":"POST","request_url":"/m","data":"wait{:04d}"}})",
                Id(100 + i), i % 40 * 75),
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
  ServiceOptions o = Scripted(icap.port());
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
  // The whole stream is read at once; answers come in as the DLP server gets to them. A result
  // is counted written at its delivery report, which may come after a consumer has seen it.
  for (int i = 0; i < 100; ++i) {
    const std::string now = HTTPGet(o.metrics_port, "/metrics");
    if (Sample(now, "veltrane_kafka_records_read_total") >= kCount &&
        Sample(now, "veltrane_kafka_results_written_total") >= 4) {
      break;
    }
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

// Resident memory of a process in bytes.
int64_t ResidentBytes(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

std::string Request(int n, const std::string& data) {
  return fmt::format(R"({{"id":"{}","request_method":"POST","request_url":"/m","data":"{}"}})",
                     Id(n), data);
}

// Answers "poison" with a block page whose escaped form is past the producer's record limit,
// "slow" after 8 s, everything else at once.
ScriptedICAPServer::Handler Answers() {
  return [](const std::string& request) {
    ScriptedICAPServer::Script s{{"ICAP/1.0 204 No Content\r\n\r\n"}};
    if (request.find("poison") != std::string::npos) {
      s.parts = {BlockAnswer("HTTP/1.1 403 Forbidden", std::string(200000, '<'))};
    }
    if (request.find("slow") != std::string::npos) s.delay_before = 8s;
    return s;
  };
}

// A result that would pass the broker's record limit is cut and says so; the records after it
// are answered and the group's commits move past all of them. The lag on the metrics page goes
// back to nothing once the flow is idle.
TEST_F(KafkaFlowTest, AnOversizedResultDoesNotStickItsPartition) {
  KafkaBroker broker({});
  ScriptedICAPServer icap(Answers());
  ServiceOptions o = Scripted(icap.port(), "poison");
  o.metrics_port = FreePort();
  auto svc = Start(broker, o);
  ASSERT_TRUE(svc->WaitForOutput("\"msg\":\"start listening\"", 30s)) << svc->Stdout();
  ASSERT_TRUE(WaitJoined(broker, "poison", 1, 30s)) << svc->Stdout();
  Produce(broker, "requests", Request(700, "poison"), {{"dataType", "text"}});
  for (int i = 1; i <= 3; ++i)
    Produce(broker, "requests", Request(700 + i, "fine"), {{"dataType", "text"}});
  const auto results = Consume(broker, "results", 4, 30s);
  ASSERT_EQ(results.size(), 4u) << svc->Stdout();
  const std::string poisoned = ResultFor(results, Id(700));
  EXPECT_NE(poisoned.find(R"("status_code":403,"inspection_message":"\u003c\u003c)"),
            std::string::npos);
  EXPECT_TRUE(poisoned.ends_with(R"(","inspection_message_truncated":true})"));
  EXPECT_LT(poisoned.size(), 1000000u);
  for (int i = 0; i < 50 && Committed(broker, "poison", "requests", 0) != 4; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(Committed(broker, "poison", "requests", 0), 4);

  std::string page;
  for (int i = 0; i < 60; ++i) {
    page = HTTPGet(o.metrics_port, "/metrics");
    if (Sample(page, "veltrane_kafka_consumer_lag{partition=\"0\"}") == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(Sample(page, "veltrane_kafka_consumer_lag{partition=\"0\"}"), 0) << page;
  EXPECT_GE(Sample(page, "veltrane_kafka_rebalances_total"), 1);
  const auto file = dir_ / "metrics.txt";
  std::ofstream(file) << page;
  EXPECT_EQ(std::system(("promtool check metrics < " + file.string()).c_str()), 0);
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(10s), 0);
}

// A stop while a record waits for a DLP server slower than the drain's bound: the process ends
// within the bound plus a second, what was answered is committed (whichever way commits run),
// and the record cut off is left to be read again.
TEST_F(KafkaFlowTest, ADrainCommitsWhatWasAnsweredWithinItsBound) {
  for (const std::string interval : {"0s", "5s"}) {
    KafkaBroker broker({});
    ScriptedICAPServer icap(Answers());
    ServiceOptions o = Scripted(icap.port(), "drain");
    o.commit_interval = interval;
    o.drain_timeout = "2s";
    auto svc = Start(broker, o);
    ASSERT_TRUE(svc->WaitForOutput("\"msg\":\"start listening\"", 30s)) << svc->Stdout();
    ASSERT_TRUE(WaitJoined(broker, "drain", 1, 30s)) << svc->Stdout();
    for (int i = 0; i < 3; ++i)
      Produce(broker, "requests", Request(800 + i, "fine"), {{"dataType", "text"}});
    Produce(broker, "requests", Request(803, "slow"), {{"dataType", "text"}});
    ASSERT_EQ(Consume(broker, "results", 3, 30s).size(), 3u) << svc->Stdout();
    std::this_thread::sleep_for(300ms);  // the slow record is with the DLP server
    const auto stop = std::chrono::steady_clock::now();
    svc->Signal(SIGTERM);
    EXPECT_EQ(svc->Wait(10s), 0) << interval;
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 3s) << interval;
    EXPECT_EQ(Committed(broker, "drain", "requests", 0), 3) << interval << svc->Stdout();
    EXPECT_NE(svc->Stdout().find(R"("kafka_records_finished":0,"kafka_records_cut":1)"),
              std::string::npos)
        << svc->Stdout();
    EXPECT_EQ(Consume(broker, "results", 4, 1s).size(), 3u);  // no answer for the cut one
  }
}

// With the result broker out of reach, results wait in the window: the service's memory stays
// within the window's bytes, whatever the pages weigh.
TEST_F(KafkaFlowTest, ResultsWaitingForTheBrokerStayInTheWindow) {
  KafkaBroker broker({});
  ScriptedICAPServer icap([](const std::string&) {
    return ScriptedICAPServer::Script{
        {BlockAnswer("HTTP/1.1 403 Forbidden", std::string(600000, 'x'))}};
  });
  ServiceOptions o = Scripted(icap.port());
  o.writer_hosts = fmt::format("127.0.0.1:{}", FreePort());  // nobody listens
  o.reader_extra = "    max_in_flight_bytes: 1048576\n";
  o.metrics_port = FreePort();
  auto svc = Start(broker, o);
  ASSERT_TRUE(svc->WaitForOutput("\"msg\":\"start listening\"", 30s)) << svc->Stdout();
  std::this_thread::sleep_for(1s);
  const int64_t before = ResidentBytes(svc->pid());
  for (int i = 0; i < 60; ++i) {
    Produce(broker, "requests", Request(900 + i, "page"), {{"dataType", "text"}}, 0, false);
  }
  std::this_thread::sleep_for(4s);
  const int64_t during = ResidentBytes(svc->pid());
  const double read =
      Sample(HTTPGet(o.metrics_port, "/metrics"), "veltrane_kafka_records_read_total");
  std::cout << fmt::format("resident {:.1f} -> {:.1f} MiB, {} records read\n", before / 1048576.0,
                           during / 1048576.0, read);
  EXPECT_GE(read, 1);
  EXPECT_LE(read, 5) << svc->Stdout();  // room for about four results in the window
  EXPECT_LE(during - before, (1 << 20) + (16 << 20));
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(15s), 0);
}

// Apache Kafka checks what the service brings: the broker's certificate against `cert_ca`, the
// client certificate from each kind of PKCS#12 store, and the SASL PLAIN user. What it refuses
// stops the start-up or is logged, and no record is read.
TEST_F(KafkaFlowTest, TLSKeyStoresAndSASL) {
  const std::string& pki = KafkaPKI();
  KafkaBroker::Options bo;
  bo.secure = true;
  KafkaBroker broker(bo);
  ScriptedICAPServer icap(ScriptedICAPServer::Script{{"ICAP/1.0 204 No Content\r\n\r\n"}});
  const std::string tls = broker.Bootstrap(KafkaBroker::Listener::kTLS);
  const std::string sasl = broker.Bootstrap(KafkaBroker::Listener::kSASLTLS);
  const auto auth = [&](const std::string& ca, const std::string& store,
                        const std::string& store_password, const std::string& sasl_password) {
    std::string out = fmt::format("{{enabled: true, tls: {{cert_ca: \"{}/{}\"", pki, ca);
    if (!store.empty()) {
      out += fmt::format(", key_store: {{enabled: true, location: \"{}/{}\", password: \"{}\"}}",
                         pki, store, store_password);
    }
    out += "}";
    if (!sasl_password.empty()) {
      out += fmt::format(", sasl: {{mechanism: plain, user_name: {}, password: \"{}\"}}",
                         kKafkaUser, sasl_password);
    }
    return out + "}";
  };
  // A client certificate from PEM files (the key plain or encrypted with the key store password).
  const auto pem = [&](const std::string& cert, const std::string& key, const std::string& pw) {
    return fmt::format(
        "{{enabled: true, tls: {{cert_ca: \"{0}/ca.crt\", cert_file: \"{0}/{1}\", "
        "key_file: \"{0}/{2}\", key_store: {{enabled: false, password: \"{3}\"}}}}}}",
        pki, cert, key, pw);
  };
  struct Case {
    std::string name, hosts, auth;
    std::string refusal;  // "": records flow; else a text of the output
    bool start_fails = false;
  } cases[] = {
      {"PEM certificate and key", tls, pem("client.crt", "client.key", ""), ""},
      {"PEM certificate and encrypted key", tls, pem("client.crt", "client-enc.key", "secret"), ""},
      {"PEM key of another certificate", tls, pem("client.crt", "other-client.key", ""),
       "tls: private key does not match public key", true},
      {"PEM encrypted key, wrong password", tls, pem("client.crt", "client-enc.key", "nope"),
       "no private key could be read", true},
      {"PKCS#12 AES-256", tls, auth("ca.crt", "client-aes.p12", "secret", ""), ""},
      {"PKCS#12 SHA-1 3DES", tls, auth("ca.crt", "client-sha1-3des.p12", "secret", ""), ""},
      {"PKCS#12 legacy RC2", tls, auth("ca.crt", "client-legacy-rc2.p12", "secret", ""), ""},
      {"SASL PLAIN over TLS", sasl, auth("ca.crt", "", "", kKafkaPassword), ""},
      {"SASL PLAIN with a client certificate", sasl,
       auth("ca.crt", "client-aes.p12", "secret", kKafkaPassword), ""},
      {"wrong key store password", tls, auth("ca.crt", "client-aes.p12", "nope", ""),
       "kafka veltrane new writer err: pkcs12: decryption password incorrect", true},
      {"broker certificate of an unknown CA", tls,
       auth("other-ca.crt", "client-aes.p12", "secret", ""), "certificate verify failed"},
      {"client certificate of an unknown CA", tls, auth("ca.crt", "other-client.p12", "secret", ""),
       "alert certificate unknown"},
      {"wrong SASL password", sasl, auth("ca.crt", "", "", "wrong"), "Authentication failed"},
  };
  int n = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceOptions o = Scripted(icap.port());
    o.hosts = c.hosts;
    o.auth = c.auth;
    o.metrics_port = FreePort();
    auto svc = Start(broker, o);
    if (c.start_fails) {
      EXPECT_EQ(svc->Wait(20s), 1);
      EXPECT_NE(svc->Stdout().find(c.refusal), std::string::npos) << svc->Stdout();
      continue;
    }
    ASSERT_TRUE(svc->WaitForOutput("\"msg\":\"start listening\"", 30s)) << svc->Stdout();
    const std::string id = Id(++n);
    Produce(broker, "requests", Request(n, "x"), {{"dataType", "text"}});
    if (c.refusal.empty()) {
      const auto results = Consume(broker, "results", 1000, 30s, id);
      EXPECT_NE(ResultFor(results, id).find("\"status_code\":200"), std::string::npos)
          << svc->Stdout();
    } else {
      EXPECT_TRUE(svc->WaitForOutput(c.refusal, 30s)) << svc->Stdout();
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(Sample(HTTPGet(o.metrics_port, "/metrics"), "veltrane_kafka_records_read_total"),
                0);
    }
    svc->Signal(SIGTERM);
    EXPECT_EQ(svc->Wait(15s), 0) << svc->Stdout();
  }
}

// Readiness tells the truth: with a SASL password the broker refuses (from a password file), the
// health name veltrane.Kafka and "" read NOT_SERVING within 10 s and both clients' gauges 0,
// while veltrane.Veltrane serves; with the file corrected and the service started again, all
// read SERVING and records flow.
TEST_F(KafkaFlowTest, ReadinessFollowsTheBrokers) {
  const std::string& pki = KafkaPKI();
  KafkaBroker::Options bo;
  bo.secure = true;
  KafkaBroker broker(bo);
  ScriptedICAPServer icap(ScriptedICAPServer::Script{{"ICAP/1.0 204 No Content\r\n\r\n"}});
  const auto password = dir_ / "kafka-password";
  ServiceOptions o = Scripted(icap.port());
  o.hosts = broker.Bootstrap(KafkaBroker::Listener::kSASLTLS);
  o.auth = fmt::format(
      "{{enabled: true, tls: {{cert_ca: \"{}/ca.crt\"}}, sasl: {{mechanism: plain, "
      "user_name: {}, password_file: \"{}\"}}}}",
      pki, kKafkaUser, password.string());
  o.metrics_port = FreePort();
  o.grpc_port = FreePort();
  o.health = true;
  const auto reads = [&](const std::string& service, int want) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (HealthOf(o.grpc_port, service) != want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
    }
    return HealthOf(o.grpc_port, service) == want;
  };
  const auto gauge = [&](const char* client) {
    return Sample(HTTPGet(o.metrics_port, "/metrics"),
                  fmt::format("veltrane_kafka_connected{{client=\"{}\"}}", client));
  };
  std::ofstream(password) << "wrong\n";
  {
    auto svc = Start(broker, o);
    ASSERT_TRUE(svc->WaitForOutput("\"msg\":\"start listening\"", 30s)) << svc->Stdout();
    // Looked at, and found unreachable, within 10 s.
    EXPECT_TRUE(svc->WaitForOutput("Kafka brokers unreachable", 10s)) << svc->Stdout();
    EXPECT_TRUE(reads("veltrane.Kafka", 2));
    EXPECT_TRUE(reads("", 2));
    EXPECT_EQ(HealthOf(o.grpc_port, "veltrane.Veltrane"), 1);
    EXPECT_EQ(gauge("reader"), 0);
    EXPECT_EQ(gauge("writer"), 0);
    // The reader's own error records are named like the writer's.
    EXPECT_NE(svc->Stdout().find("\"logger\":\"[kafka requests reader]\""), std::string::npos);
    EXPECT_EQ(svc->Stdout().find("wrong"), std::string::npos) << "the password is never logged";
    svc->Signal(SIGTERM);
    EXPECT_EQ(svc->Wait(15s), 0) << svc->Stdout();
  }
  std::ofstream(password) << kKafkaPassword << "\n";
  auto svc = Start(broker, o);
  ASSERT_TRUE(svc->WaitForOutput("\"msg\":\"start listening\"", 30s)) << svc->Stdout();
  EXPECT_TRUE(reads("veltrane.Kafka", 1));
  EXPECT_TRUE(reads("", 1));
  EXPECT_EQ(gauge("reader"), 1);
  EXPECT_EQ(gauge("writer"), 1);
  const std::string id = Id(900);
  Produce(broker, "requests", Request(900, "x"), {{"dataType", "text"}});
  const auto results = Consume(broker, "results", 1000, 30s, id);
  EXPECT_NE(ResultFor(results, id).find("\"status_code\":200"), std::string::npos) << svc->Stdout();
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(15s), 0) << svc->Stdout();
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
