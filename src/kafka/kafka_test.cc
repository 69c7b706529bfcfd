/*
 * Checks the Kafka side of the inspection service without a broker: reader settings, login and TLS
 * settings, partition lag, decoding of requests, encoding of results, and the flow that joins
 * them. The flow tests put doubles around a real Flow and a real ResultWriter. A record goes in
 * through Handle or a scripted reader, a fake inspector answers it, and a fake message writer
 * takes the encoded result. Tests hand the doubles over by unique_ptr and keep raw pointers to
 * look into them, so those pointers hold only while the new owner lives. Waits for other threads
 * poll with an upper bound.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "kafka/auth.h"
#include "kafka/clients.h"
#include "kafka/commit_order.h"
#include "kafka/flow.h"
#include "kafka/reader_config.h"

namespace veltrane::kafka {
namespace {

using namespace std::chrono_literals;

// A configuration that both checks accept. Host, topic and group carry outer blanks on purpose, so
// that the trimming can be seen in what the checks return. The commit interval keeps its default.
config::ReaderConfig Valid() {
  config::ReaderConfig c;
  c.hosts = {" 127.0.0.1:9092 "};
  c.topic = " requests ";
  c.group = " g ";
  c.dial_timeout = 1s;
  c.max_wait = 10ms;
  c.commit_timeout = 1s;
  return c;
}

// Each row changes a fresh valid configuration and runs both checks on it. An empty error text
// means accepted. Group name, commit interval and commit timeout matter to the group reader only,
// so those rows expect no error from the single reader.
TEST(ReaderChecks, Table) {
  struct Case {
    std::string name;
    std::function<void(config::ReaderConfig&)> change;
    std::string group_error, single_error;
  } cases[] = {
      {"valid", [](auto&) {}, "", ""},
      {"blank topic and group",
       [](auto& c) {
         // Both names are blank here, yet the group check reports the topic: the topic is looked
         // at before the group.
         c.topic = " ";
         c.group = "";
       },
       "empty topic name", "empty topic name"},
      {"blank group", [](auto& c) { c.group = "  "; }, "empty group", ""},
      {"blank host", [](auto& c) { c.hosts.push_back("  "); }, "empty host value",
       "empty host value"},
      {"no hosts", [](auto& c) { c.hosts.clear(); }, "no hosts provided", "no hosts provided"},
      {"dial 500ns", [](auto& c) { c.dial_timeout = 500ns; },
       "dial time out must have positive value", "dial time out must have positive value"},
      {"max wait 0", [](auto& c) { c.max_wait = 0s; }, "max wait time must have positive value",
       "max wait time must have positive value"},
      {"commit interval -1", [](auto& c) { c.commit_interval = -1ms; },
       "commit interval must have non-negative value", ""},
      {"commit interval 0", [](auto& c) { c.commit_interval = 0s; }, "", ""},
      {"commit timeout 0", [](auto& c) { c.commit_timeout = 0s; },
       "commit timeout must have positive value", ""},
  };
  for (const auto& c : cases) {
    auto cfg = Valid();
    c.change(cfg);
    auto g = CheckGroupReaderConfig(cfg);
    auto s = CheckSingleReaderConfig(cfg);
    EXPECT_EQ(g ? "" : g.error().Text(), c.group_error) << c.name;
    EXPECT_EQ(s ? "" : s.error().Text(), c.single_error) << c.name;
  }
  auto g = CheckGroupReaderConfig(Valid());
  EXPECT_EQ(g->topic, "requests");
  EXPECT_EQ(g->group, "g");
  EXPECT_EQ(g->hosts[0], "127.0.0.1:9092");
  // The single reader has no use for a group, so its check hands the value back untrimmed.
  EXPECT_EQ(CheckSingleReaderConfig(Valid())->group, " g ");
}

// The empty topic would be an error of its own. Getting the read type error instead shows that the
// type is checked first. The type must match exactly: other case or a leading blank is refused.
TEST(ReaderChecks, ReaderTypeComesFirst) {
  for (const std::string type : {"Group", " group", "", "SINGLE"}) {
    config::KafkaReader cfg;
    cfg.reader_config = Valid();
    cfg.reader_config.topic = "";
    cfg.reader_config.reader_type = type;
    EXPECT_EQ(NewReader(log::Logger(), cfg).error().Text(), "incorrect kafka read type") << type;
  }
}

// There are three outcomes: an error, success without a mechanism, and success with client
// settings. An unknown name such as "PLAIN" in capitals gives no mechanism and no error, just like
// an empty one.
TEST(Auth, SASL) {
  struct Case {
    config::SASLConfig sasl;
    std::string error;
    // Whether settings are expected. Rows with an error text never get as far as looking at it.
    bool mechanism;
  } cases[] = {
      {{"plain", " alice ", " pw ", ""}, "", true},
      {{"PLAIN", "", "", ""}, "", false},
      {{"", "", "", ""}, "", false},
      {{"plain", " ", " ", ""}, "empty user name", false},
      {{"plain", "alice", "  ", ""}, "empty password", false},
  };
  for (const auto& c : cases) {
    auto r = WithSASL(c.sasl);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value());
    // The outer value says that the settings were acceptable, the inner optional whether there is
    // a mechanism at all. That is why the settings below are reached through two dereferences.
    EXPECT_EQ(r->has_value(), c.mechanism);
    if (c.mechanism) {
      // User and password are trimmed: " alice " in the row becomes "alice" in the client's
      // setting.
      EXPECT_EQ((**r).at("sasl.username"), "alice");
      EXPECT_EQ((**r).at("sasl.password"), "pw");
      EXPECT_EQ((**r).at("security.protocol"), "sasl_ssl");
    }
  }
}

// One configuration is changed step by step, so each step still carries what the earlier ones set.
TEST(Auth, TLSFiles) {
  config::AuthTLSConfig tls;
  // A path of blanks counts as no path: no CA is set and no file error arises, while host name
  // checking is still switched on.
  tls.cert_ca = "   ";
  auto s = WithTLS(tls);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->count("ssl.ca.pem"), 0u);
  EXPECT_EQ(s->at("ssl.endpoint.identification.algorithm"), "https");

  tls.cert_ca = "/etc/hostname";  // a readable file without any certificate
  EXPECT_EQ(WithTLS(tls).error().Text(), "failed to add certificate");
  tls.cert_ca = "/nonexistent/ca.pem";
  EXPECT_FALSE(WithTLS(tls).has_value());

  // The bad CA path has to be cleared first, or its error would hide what the next two steps look
  // at.
  tls.cert_ca = "";
  tls.insecure_skip_verify = true;
  EXPECT_EQ(WithTLS(tls)->at("enable.ssl.certificate.verification"), "false");
  tls.key_store = {true, "/nonexistent/client.p12", "secret", ""};
  auto ks = WithTLS(tls);
  ASSERT_FALSE(ks.has_value());
  // The prefix tells a key store failure from a CA failure.
  EXPECT_EQ(ks.error().Text().rfind("pkcs12: ", 0), 0u) << ks.error().Text();
}

// The client's statistics name every partition it knows, assigned or not; only the assigned
// ones have a lag, including one just taken over before any record was read, and the others are
// said to be gone (so that a lag from before a revocation does not stay).
TEST(Lag, AssignedPartitionsFromTheStatistics) {
  // Partition 0 reports its lag of 7 directly. Partition 1 has -1 there, so the lag is worked out
  // as hi_offset 5 minus committed_offset 3, which is 2; app_offset would have given 1. Partition
  // 2 has neither of those offsets and falls back on next_offset: 5 - 5 = 0. Partition 3 is still
  // looking for its offset, so it is reported neither way. Partitions 4 and 5 are gone, even
  // though 4 still names a lag. Partition -1 and the other topic are passed over.
  const std::string stats = R"({"topics":{"requests":{"partitions":{
    "0":{"partition":0,"fetch_state":"active","consumer_lag":7,"hi_offset":9},
    "1":{"partition":1,"fetch_state":"active","consumer_lag":-1,"hi_offset":5,
         "committed_offset":3,"app_offset":4,"next_offset":5},
    "2":{"partition":2,"fetch_state":"active","consumer_lag":-1,"hi_offset":5,
         "committed_offset":-1001,"app_offset":-1001,"next_offset":5},
    "3":{"partition":3,"fetch_state":"offset-query","consumer_lag":-1,"hi_offset":-1001,
         "committed_offset":-1001,"app_offset":-1001,"next_offset":-1001},
    "4":{"partition":4,"fetch_state":"stopped","consumer_lag":2,"hi_offset":2},
    "5":{"partition":5,"fetch_state":"none","consumer_lag":-1,"hi_offset":-1001},
    "-1":{"partition":-1,"fetch_state":"none"}}},
    "other":{"partitions":{"0":{"partition":0,"fetch_state":"active","consumer_lag":1}}}}})";
  std::map<int32_t, int64_t> lag;
  std::vector<int32_t> gone;
  // Collects both callbacks, so that a partition missing from both containers is known to have
  // been skipped.
  const auto report = [&](const std::string& json) {
    ReportLag(
        json, "requests", [&](int32_t p, int64_t n) { lag[p] = n; },
        [&](int32_t p) { gone.push_back(p); });
  };
  report(stats);
  EXPECT_EQ(lag, (std::map<int32_t, int64_t>{{0, 7}, {1, 2}, {2, 0}}));
  EXPECT_EQ(gone, (std::vector<int32_t>{4, 5}));
  // Emptied so that the next checks prove that unreadable statistics call neither callback, rather
  // than seeing the earlier results.
  lag.clear();
  gone.clear();
  report("not json");
  EXPECT_TRUE(lag.empty());
  EXPECT_TRUE(gone.empty());
}

// Capitals, missing hyphens, braces and the urn prefix all lead to the same id, and the key itself
// may be in another case. A missing or null id gives the all-zero id, but an empty string is an
// error, as are a short id, a number and a value that is not an object.
TEST(Decode, IDForms) {
  const std::string canonical = "6f1d0c2e-4b7a-4e52-9c3d-8a1b2c3d4e5f";
  struct Case {
    std::string json;
    std::string id;  // "" : an error
  } cases[] = {
      {R"({"id":"6f1d0c2e-4b7a-4e52-9c3d-8a1b2c3d4e5f"})", canonical},
      {R"({"id":"6F1D0C2E-4B7A-4E52-9C3D-8A1B2C3D4E5F"})", canonical},
      {R"({"id":"6f1d0c2e4b7a4e529c3d8a1b2c3d4e5f"})", canonical},
      {R"({"id":"{6f1d0c2e-4b7a-4e52-9c3d-8a1b2c3d4e5f}"})", canonical},
      {R"({"id":"urn:uuid:6f1d0c2e-4b7a-4e52-9c3d-8a1b2c3d4e5f"})", canonical},
      {R"({"ID":"6f1d0c2e-4b7a-4e52-9c3d-8a1b2c3d4e5f"})", canonical},
      {R"({"Id":"00000000-0000-0000-0000-000000000001","id":"6f1d0c2e-4b7a-4e52-9c3d-8a1b2c3d4e5f"})",
       canonical},
      {R"({"data":"x"})", "00000000-0000-0000-0000-000000000000"},
      {R"({"id":null})", "00000000-0000-0000-0000-000000000000"},
      {R"({"id":""})", ""},
      {R"({"id":"6f1d0c2e-4b7a-4e52-9c3d"})", ""},
      {R"({"id":42})", ""},
      {"not json", ""},
      {"[1,2]", ""},
  };
  for (const auto& c : cases) {
    auto id = DecodeMessageID(c.json);
    if (c.id.empty()) {
      EXPECT_FALSE(id.has_value()) << c.json;
    } else {
      ASSERT_TRUE(id.has_value()) << c.json << ": " << id.error().Text();
      // Formatting writes lower case with hyphens whatever the input form, so one expected text
      // serves all the accepted spellings.
      EXPECT_EQ(domain::FormatUUID(*id), c.id) << c.json;
    }
  }
}

// Keys match in any case, null leaves a field empty, the later of two "data" keys wins and unknown
// keys are ignored.
TEST(Decode, Formats) {
  auto t = DecodeRequest(R"({"Is_Fast_Mode":true,"REQUEST_METHOD":"POST","request_url":"/m",)"
                         R"("client_ip":null,"username":"j","data":"a","data":"b","extra":1})",
                         false);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_TRUE(t->is_fast_mode);
  EXPECT_EQ(t->request_method, "POST");
  EXPECT_EQ(t->client_ip, "");
  EXPECT_EQ(t->data, "b");

  auto f = DecodeRequest(R"({"filename":"report.txt","data":"aGVsbG8gd29ybGQ="})", true);
  ASSERT_TRUE(f.has_value());
  // With the file flag the data comes back already decoded from Base64. The text format above
  // returned its data as it stood.
  EXPECT_EQ(f->data, "hello world");
  EXPECT_FALSE(f->is_fast_mode);

  // Types are not converted: the string "true" is no boolean, and a number or an array is no text.
  for (const std::string bad :
       {R"({"is_fast_mode":"true"})", R"({"data":5})", R"({"username":[]})"}) {
    EXPECT_FALSE(DecodeRequest(bad, false).has_value()) << bad;
  }
  // Base64 is strict: the first value lacks its closing "=" (seven characters), the second has a
  // character outside the alphabet and the third starts with padding.
  for (const std::string bad :
       {R"({"data":"aGVsbG8"})", R"({"data":"a*=="})", R"({"data":"=aaa"})"}) {
    EXPECT_FALSE(DecodeRequest(bad, true).has_value()) << bad;
  }
}

TEST(Encode, GoStyleResult) {
  // Parsed from capitals, so the lower case id in the expected results comes from the encoder and
  // is not copied from the input.
  const auto id = *domain::ParseUUID("6F1D0C2E-4B7A-4E52-9C3D-8A1B2C3D4E5F");
  EXPECT_EQ(
      EncodeResult(id, domain::Result{200, ""}, std::nullopt),
      R"({"id":"6f1d0c2e-4b7a-4e52-9c3d-8a1b2c3d4e5f","status_code":200,"inspection_message":""})");
  // The angle brackets and the ampersand are escaped as Go does for HTML, the slash is not. The
  // bytes E2 80 A8 are the line separator U+2028, which is escaped too, and the lone byte FF is
  // not valid UTF-8, so it becomes the replacement character.
  EXPECT_EQ(EncodeResult(id, domain::Result{403, "<b>a&b</b>\xE2\x80\xA8\xFF"}, std::nullopt),
            R"({"id":"6f1d0c2e-4b7a-4e52-9c3d-8a1b2c3d4e5f","status_code":403,)"
            R"("inspection_message":"\u003cb\u003ea\u0026b\u003c/b\u003e\u2028\ufffd"})");
  // Without a result the status is 0 and the message empty, but both keys are still written. The
  // "error" key appears only when there is an error.
  EXPECT_EQ(
      EncodeResult(id, std::nullopt, Error("invalid data type")),
      R"({"id":"6f1d0c2e-4b7a-4e52-9c3d-8a1b2c3d4e5f","status_code":0,"inspection_message":"","error":"invalid data type"})");
}

TEST(Encode, LongTextsAreCutToTheResultCap) {
  const auto id = *domain::ParseUUID("6f1d0c2e-4b7a-4e52-9c3d-8a1b2c3d4e5f");
  // Each '<' takes six bytes escaped: 200,000 of them would be 1.2 MB, past the record limit.
  // The error text has its own, smaller cap.
  const std::string page(200000, '<');
  const std::string cut = EncodeResult(id, domain::Result{403, page}, std::nullopt);
  EXPECT_LE(cut.size(), kMaxResultBytes);
  // The cap is 262,144 bytes and an escaped '<' takes 6, so 43,690 whole escapes fit, which is
  // 262,140 bytes. The small allowance is for such a remainder.
  EXPECT_GT(cut.size(), kMaxResultTextBytes - 16);
  EXPECT_NE(cut.find(R"("status_code":403,"inspection_message":"\u003c\u003c)"), std::string::npos);
  EXPECT_TRUE(cut.ends_with(R"(\u003c","inspection_message_truncated":true})"))
      << cut.substr(cut.size() - 80);
  // Never inside a character: a cut page of two-byte characters ends on a whole one.
  const std::string wide = EncodeResult(
      id, domain::Result{403, std::string(600000, 'x') + "\xC3\xA9" + std::string(600000, 'y')},
      Error(std::string(700000, '&')));
  // Message and error text are both far over their caps here, so this checks the sum: 262,144 +
  // 8,192 + 256 = 270,592 bytes, fixed fields included.
  EXPECT_LE(wide.size(), kMaxResultBytes);
  // The cut mark comes after the message and before the error.
  EXPECT_NE(wide.find(R"(x","inspection_message_truncated":true,"error":"\u0026)"),
            std::string::npos);
  EXPECT_EQ(wide.find("\\ufffd"), std::string::npos);
  // A page that fits is left whole, and says nothing of a cut.
  EXPECT_EQ(
      EncodeResult(id, domain::Result{403, std::string(1000, '<')}, std::nullopt).find("truncated"),
      std::string::npos);
}

// Flow: every error row of the table, with doubles for the reader, writer and interactor.
// Delivers at once (on the caller's thread), fails while `fail` is set, and refuses for good
// values holding `refuse`, as a broker refuses a record over its size.
class Sent final : public MessageWriter {
 public:
  // Delivered values only; failed and refused sends show up in `attempts` alone.
  std::vector<std::string> values;
  // Atomic because a test clears it while the writer is sending again on another thread.
  std::atomic<bool> fail = false;
  std::string refuse;
  std::atomic<int> attempts = 0;
  std::mutex mu;
  void Send(std::string_view v, Delivered done) override {
    ++attempts;
    // The check for an empty string is needed because searching for one succeeds in every value,
    // which would refuse everything.
    if (!refuse.empty() && v.find(refuse) != std::string_view::npos) {
      // The error kind is what sets a refusal for good apart from the passing failure below, which
      // the writer tries again.
      return done(Fail("Message size too large", ErrorKind::kUndeliverable));
    }
    if (fail) return done(Fail("broker down"));
    {
      // The lock ends before the callback runs, so a callback that leads to another Send does not
      // find the mutex held by its own thread.
      std::lock_guard lock(mu);
      values.emplace_back(v);
    }
    done({});
  }
  void Close(std::chrono::milliseconds) override {}
};

// Answers by content: "explode" throws, an empty method is an error, data holding "4111" is
// blocked with 403 and the rest passes with 200.
class Echo final : public dlp::Inspector {
 public:
  // Names the method the flow chose, by kind and mode. The tests read it right after Handle, so it
  // is empty if the record never reached the inspector.
  mutable std::string last;
  Expected<domain::Result> Answer(std::string op, std::string_view method,
                                  const std::string& data) const {
    last = op;
    // Thrown rather than returned, so that the flow has to catch it and make an error result of
    // it.
    if (data == "explode") throw std::runtime_error("inspector exploded");
    if (method.empty()) return Fail("failed to create request: empty http Method value");
    if (data.find("4111") != std::string::npos) return domain::Result{403, "<blocked>"};
    return domain::Result{200, ""};
  }
  // This and the next three pass on just the method and the body, each with its own tag, so the
  // tests can see which one was called.
  Expected<domain::Result> SendFileToFullInspection(const Context&, std::string_view m,
                                                    std::string_view, std::string_view,
                                                    std::string_view, std::string_view,
                                                    std::string f) const override {
    return Answer("file-full", m, f);
  }
  Expected<domain::Result> SendFileToFastInspection(const Context&, std::string_view m,
                                                    std::string_view, std::string_view,
                                                    std::string_view, std::string_view,
                                                    std::string f) const override {
    return Answer("file-fast", m, f);
  }
  Expected<domain::Result> SendTextToFullInspection(const Context&, std::string_view m,
                                                    std::string_view, std::string_view,
                                                    std::string_view,
                                                    std::string t) const override {
    return Answer("text-full", m, t);
  }
  Expected<domain::Result> SendTextToFastInspection(const Context&, std::string_view m,
                                                    std::string_view, std::string_view,
                                                    std::string_view,
                                                    std::string t) const override {
    return Answer("text-fast", m, t);
  }
  Expected<domain::Result> SendToInspection(const Context&, const domain::OrganizationID&,
                                            domain::Request) const override {
    // Not expected to be called by a test; if it were, this text would turn up in the result.
    return Fail("unused");
  }
};

// Keeps log lines in memory. The logger owns it, and the tests read `text` through a raw pointer.
class Lines final : public log::Output {
 public:
  std::string text;
  Status Write(std::string_view line) override {
    text.append(line);
    return {};
  }
};

// Each row runs one record through its own flow and checks the inspector method called, the result
// sent and the log. The last of several dataType headers counts: "file" then "text" is inspected
// as text. The header value must match exactly, so "Text" and "text " are invalid. A record whose
// id cannot be decoded gets no result, only a log line, as there is no id to answer under.
TEST(Flow, RecordsToResults) {
  const std::string id = "6f1d0c2e-4b7a-4e52-9c3d-8a1b2c3d4e5f";
  auto rec = [&](std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    return Message{std::move(body), std::move(headers)};
  };
  const std::string text =
      R"({"id":")" + id + R"(","is_fast_mode":true,"request_method":"POST","data":"hi"})";
  struct Case {
    Message msg;
    std::string result;  // "" : no result
    // The inspector method expected; empty means the record must be turned away before inspection.
    std::string op;
    // A part of the expected log line; empty means that nothing at all may be logged.
    std::string log;
  } cases[] = {
      {rec(text, {{"dataType", "text"}}), R"("status_code":200,"inspection_message":""})",
       "text-fast", ""},
      {rec(R"({"id":")" + id + R"(","request_method":"POST","data":"4111"})",
           {{"dataType", "file"}, {"dataType", "text"}}),
       R"("status_code":403,"inspection_message":"\u003cblocked\u003e"})", "text-full", ""},
      {rec(R"({"id":")" + id + R"(","request_method":"PUT","data":"NDExMQ==","is_fast_mode":true})",
           {{"dataType", "file"}}),
       R"("status_code":403,"inspection_message":"\u003cblocked\u003e"})", "file-fast", ""},
      {rec(text, {}), R"("error":"incorrect data type"})", "",
       "incorrect data type, message id: " + id},
      {rec(text, {{"dataType", "Text"}}), R"("error":"invalid data type"})", "",
       "invalid data type, message id: " + id},
      {rec(text, {{"dataType", "text "}}), R"("error":"invalid data type"})", "",
       "invalid data type"},
      {rec(R"({"id":")" + id + R"(","is_fast_mode":"true"})", {{"dataType", "text"}}),
       R"("error":"unmarshal error: json: cannot unmarshal)", "", "unmarshal error: "},
      {rec(R"({"id":")" + id + R"(","data":"%%%"})", {{"dataType", "file"}}),
       R"("error":"unmarshal error: illegal base64)", "", "unmarshal error: "},
      {rec(R"({"id":")" + id + R"(","data":"x"})", {{"dataType", "text"}}),
       R"("status_code":0,"inspection_message":"","error":"failed to create request: empty http Method value"})",
       "text-full",
       "SendTextToFullInspection error: failed to create request: empty http Method value, message "
       "id: " +
           id},
      {rec(R"({"id":""})", {{"dataType", "text"}}), "", "", "id unmarshal error: "},
      {rec("garbage", {{"dataType", "text"}}), "", "", "id unmarshal error: "},
  };
  for (const auto& c : cases) {
    auto sent = std::make_unique<Sent>();
    auto* sent_ptr = sent.get();
    ResultWriter writer(std::move(sent));
    Echo it;
    log::Logger::Options o;
    auto lines = std::make_unique<Lines>();
    auto* lines_ptr = lines.get();
    o.outputs.push_back(std::move(lines));
    // No reader is needed, since the test calls Handle itself and never Fetch.
    Flow flow(log::Logger(std::move(o)), it, writer, nullptr);
    flow.Handle({}, c.msg);
    EXPECT_EQ(it.last, c.op) << c.msg.value;
    if (c.result.empty()) {
      EXPECT_TRUE(sent_ptr->values.empty()) << c.msg.value;
    } else {
      ASSERT_EQ(sent_ptr->values.size(), 1u) << c.msg.value;
      // The answer starts with the request's id even when the rest of the body could not be
      // decoded, because the id is decoded separately.
      EXPECT_EQ(
          sent_ptr->values[0].rfind(R"({"id":")" + id + "\"", 0) == 0 || c.result.find("id") == 0,
          true);
      EXPECT_NE(sent_ptr->values[0].find(c.result), std::string::npos) << sent_ptr->values[0];
    }
    if (!c.log.empty()) {
      EXPECT_NE(lines_ptr->text.find("\"level\":\"[ERROR]\",\"ts\""), std::string::npos);
      EXPECT_NE(lines_ptr->text.find("\"logger\":\"[dlp kafka adapter]\""), std::string::npos);
      EXPECT_NE(lines_ptr->text.find(c.log), std::string::npos) << lines_ptr->text;
    } else {
      EXPECT_TRUE(lines_ptr->text.empty()) << lines_ptr->text;
    }
  }
}

// An exception from the inspector must not end the flow: it becomes an error result under the
// record's id, and the same flow then handles the next record normally.
TEST(Flow, AFailingRecordIsAnsweredAndTheNextOneHandled) {
  auto sent = std::make_unique<Sent>();
  auto* sent_ptr = sent.get();
  ResultWriter writer(std::move(sent));
  Echo it;
  log::Logger::Options o;
  auto lines = std::make_unique<Lines>();
  auto* lines_ptr = lines.get();
  o.outputs.push_back(std::move(lines));
  Flow flow(log::Logger(std::move(o)), it, writer, nullptr);
  const std::string id = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  flow.Handle({}, Message{R"({"id":")" + id + R"(","request_method":"POST","data":"explode"})",
                          {{"dataType", "text"}}});
  flow.Handle({}, Message{R"({"id":")" + id + R"(","request_method":"POST","data":"fine"})",
                          {{"dataType", "text"}}});
  ASSERT_EQ(sent_ptr->values.size(), 2u);
  EXPECT_EQ(sent_ptr->values[0].rfind(R"({"id":")" + id + "\"", 0), 0u) << sent_ptr->values[0];
  EXPECT_NE(sent_ptr->values[0].find("failed to handle message: inspector exploded"),
            std::string::npos)
      << sent_ptr->values[0];
  EXPECT_EQ(sent_ptr->values[1].find("error"), std::string::npos) << sent_ptr->values[1];
  EXPECT_NE(lines_ptr->text.find("failed to handle message: inspector exploded, message id: " + id),
            std::string::npos)
      << lines_ptr->text;
}

TEST(Flow, AResultIsSentAgainUntilDelivered) {
  auto sent = std::make_unique<Sent>();
  auto* sent_ptr = sent.get();
  // Set before the writer takes over the double, so the very first attempt already fails.
  sent->fail = true;
  ResultWriter writer(std::move(sent));
  Echo it;
  log::Logger::Options o;
  auto lines = std::make_unique<Lines>();
  auto* lines_ptr = lines.get();
  o.outputs.push_back(std::move(lines));
  Flow flow(log::Logger(std::move(o)), it, writer, nullptr);
  // Counts calls of `ended`, which comes from another thread here: Handle returned long before the
  // delivery.
  std::atomic<int> finished = 0;
  flow.Handle({}, Message{R"({"request_method":"POST","data":"x"})", {{"dataType", "text"}}},
              [&](bool) { ++finished; });
  // The third attempt is due at 300 ms, which leaves 150 ms to spare on a slow machine.
  std::this_thread::sleep_for(450ms);  // attempts after 0, 100 and 300 ms
  EXPECT_GE(sent_ptr->attempts, 3);
  EXPECT_EQ(finished, 0);  // not delivered: the record is not finished
  EXPECT_EQ(writer.Pending(), 1u);
  sent_ptr->fail = false;
  // Waits for the next attempt, for up to 100 × 20 ms = 2 s, and goes on as soon as the record
  // ends.
  for (int i = 0; i < 100 && finished == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(finished, 1);
  ASSERT_EQ(sent_ptr->values.size(), 1u);
  EXPECT_EQ(writer.Pending(), 0u);
  // The record has no id, so the log shows the all-zero one.
  EXPECT_NE(lines_ptr->text.find("sending response to kafka error: broker down, message id: "
                                 "00000000-0000-0000-0000-000000000000"),
            std::string::npos)
      << lines_ptr->text;
}

// A result the broker will never take ends its record all the same: an error result goes in its
// place, and when even that is refused the record ends unanswered instead of sticking.
TEST(Flow, AResultRefusedForGoodIsReplacedOnce) {
  const std::string id = "6f1d0c2e-4b7a-4e52-9c3d-8a1b2c3d4e5f";
  const Message blocked{R"({"id":")" + id + R"(","request_method":"POST","data":"4111"})",
                        {{"dataType", "text"}}};
  // Refusing "\"id\"" hits every result, the replacement too, so nothing is delivered. Refusing
  // "blocked" hits only the first result, since the replacement's text lacks that word. The empty
  // string refuses nothing, and the 403 goes through.
  struct Case {
    std::string refuse;
    std::string delivered;  // "" : nothing
  } cases[] = {
      {"\"id\"", ""},
      {"blocked",
       R"("status_code":0,"inspection_message":"","error":"result refused for good by the broker"})"},
      {"", R"("status_code":403,"inspection_message":"\u003cblocked\u003e"})"},
  };
  for (const auto& c : cases) {
    auto sent = std::make_unique<Sent>();
    auto* sent_ptr = sent.get();
    sent->refuse = c.refuse;
    ResultWriter writer(std::move(sent));
    Echo it;
    Flow flow(log::Logger(), it, writer, nullptr);
    // A vector rather than a flag, so that a second call of `ended` would be noticed as well.
    std::vector<bool> ended;
    flow.Handle({}, blocked, [&](bool finished) { ended.push_back(finished); });
    EXPECT_EQ(ended, std::vector<bool>{true}) << c.refuse;  // at once: nothing is retried
    EXPECT_EQ(writer.Pending(), 0u);
    if (c.delivered.empty()) {
      EXPECT_TRUE(sent_ptr->values.empty());
      // One attempt for the result and one for its replacement; neither is repeated.
      EXPECT_EQ(sent_ptr->attempts, 2);
    } else {
      ASSERT_EQ(sent_ptr->values.size(), 1u);
      EXPECT_NE(sent_ptr->values[0].find(c.delivered), std::string::npos) << sent_ptr->values[0];
    }
  }
}

// Positions are the next offset to read, so a partition finished up to 12 stands at 13. An empty
// answer means that there is nothing new to commit. Partitions are independent of one another.
TEST(CommitOrder, OnlyPastRecordsThatAreAllFinished) {
  CommitOrder order;
  for (int64_t o : {10, 11, 12, 13}) order.Started(0, o);
  order.Started(1, 5);
  EXPECT_EQ(order.Finished(0, 11), 10);            // 10 is still in flight: position stays at it
  EXPECT_EQ(order.Finished(0, 12), std::nullopt);  // no move
  EXPECT_EQ(order.Finished(1, 5), 6);
  // Offset 10 closes the gap. 11 and 12 had finished earlier, so the position jumps over all three
  // to 13, the one still open.
  EXPECT_EQ(order.Finished(0, 10), 13);
  EXPECT_EQ(order.Finished(0, 10), std::nullopt);  // twice: nothing
  // Counts over all partitions: only offset 13 of partition 0 is left.
  EXPECT_EQ(order.InFlight(), 1u);
  EXPECT_EQ(order.Finished(0, 13), 14);
  EXPECT_EQ(order.Finished(7, 1), std::nullopt);  // never started

  // Revoked with a gap: the position stops before it, and later results commit nothing.
  for (int64_t o : {20, 21, 22}) order.Started(2, o);
  EXPECT_EQ(order.Finished(2, 22), 20);
  EXPECT_EQ(order.Forget(2), std::nullopt);  // 20 was already handed out
  EXPECT_EQ(order.Finished(2, 20), std::nullopt);
  order.Started(3, 30);
  order.Started(3, 31);
  // Nothing was handed out for partition 3 before, so forgetting it still yields its position, the
  // first unfinished offset.
  EXPECT_EQ(order.Forget(3), 30);
}

// Hands out fixed records and commits through a real CommitOrder.
class Records final : public MessageReader {
 public:
  explicit Records(std::vector<Message> msgs) : msgs_(std::move(msgs)) {}
  // Returns the next record, or an empty optional once the list is used up, which is no error: the
  // caller may simply ask again.
  Expected<std::optional<Message>> Read(std::chrono::milliseconds wait) override {
    std::lock_guard lock(mu_);
    if (next_ == msgs_.size()) {
      // Keeps an idle fetch loop from spinning. The wait is capped at 10 ms, as the mutex is held
      // meanwhile and Done and Committed need it.
      std::this_thread::sleep_for(std::min(wait, 10ms));
      return std::optional<Message>();
    }
    // Entered before the record is handed out, so that Done finds it known however soon it comes.
    order_.Started(msgs_[next_].partition, msgs_[next_].offset);
    return std::optional<Message>(msgs_[next_++]);
  }
  void Done(const Message& m) override {
    std::lock_guard lock(mu_);
    // The position stays as it was while an earlier record is unfinished and the order has nothing
    // new to give.
    if (auto p = order_.Finished(m.partition, m.offset)) committed_ = *p;
  }
  void Close() override {}
  int64_t Committed() {
    std::lock_guard lock(mu_);
    return committed_;
  }

 private:
  std::mutex mu_;
  std::vector<Message> msgs_;
  size_t next_ = 0;
  CommitOrder order_;
  // Stays -1 until the first position is known, which no offset in these tests equals.
  int64_t committed_ = -1;
};

// Holds the inspection of "slow" until released, parked on its call's waiter as a socket wait
// would be; a cancelled call ends with an error.
class Gate final : public dlp::Inspector {
 public:
  std::atomic<bool> open = false;
  // Counts inspections that ran to their end; a cancelled one returns before it is counted.
  mutable std::atomic<int> inspected = 0;
  Expected<domain::Result> Wait(const Context& ctx, const std::string& t) const {
    while (t == "slow" && !open) {
      // Looked at on each turn, before waiting again, so a drain's cut ends the call within one
      // short wait.
      if (ctx.Cancelled()) return Fail("operation was canceled", ErrorKind::kCancelled);
      if (ctx.waiter != nullptr) {
        ctx.waiter->Park(exec::Clock::now() + 5ms);
      } else {
        // For a call that comes without a waiter: there is nothing to park on, so the thread
        // itself sleeps.
        std::this_thread::sleep_for(5ms);
      }
    }
    ++inspected;
    return domain::Result{200, ""};
  }
  Expected<domain::Result> SendFileToFullInspection(const Context& ctx, std::string_view,
                                                    std::string_view, std::string_view,
                                                    std::string_view, std::string_view,
                                                    std::string f) const override {
    return Wait(ctx, f);
  }
  Expected<domain::Result> SendFileToFastInspection(const Context& ctx, std::string_view,
                                                    std::string_view, std::string_view,
                                                    std::string_view, std::string_view,
                                                    std::string f) const override {
    return Wait(ctx, f);
  }
  // The records of SecondIsSlow arrive here: they are text and do not ask for fast mode.
  Expected<domain::Result> SendTextToFullInspection(const Context& ctx, std::string_view,
                                                    std::string_view, std::string_view,
                                                    std::string_view,
                                                    std::string t) const override {
    return Wait(ctx, t);
  }
  Expected<domain::Result> SendTextToFastInspection(const Context& ctx, std::string_view,
                                                    std::string_view, std::string_view,
                                                    std::string_view,
                                                    std::string t) const override {
    return Wait(ctx, t);
  }
  Expected<domain::Result> SendToInspection(const Context&, const domain::OrganizationID&,
                                            domain::Request) const override {
    return Fail("unused");
  }
};

// `n` text records of partition 0 from `first` on; the second one is "slow".
std::vector<Message> SecondIsSlow(int n, int64_t first) {
  std::vector<Message> msgs;
  for (int i = 0; i < n; ++i) {
    // The doubled braces are how fmt writes literal ones. With `first` = 100 the slow record has
    // offset 101.
    msgs.push_back(
        {fmt::format(R"({{"request_method":"POST","data":"{}"}})", i == 1 ? "slow" : "fast"),
         {{"dataType", "text"}},
         0,
         first + i});
  }
  return msgs;
}

// Offsets 100 to 105 with 101 held back. The others are inspected and answered, but the commit
// must stop at 101, or a restart would skip the unanswered record.
TEST(Flow, ASlowRecordHoldsBackTheCommitOfLaterOnes) {
  auto records = std::make_unique<Records>(SecondIsSlow(6, 100));
  auto* reader = records.get();
  auto sent = std::make_unique<Sent>();
  auto* sent_ptr = sent.get();
  ResultWriter writer(std::move(sent));
  Gate it;
  Flow flow(log::Logger(), it, writer, std::move(records), FlowLimits{4, 1 << 20});
  flow.Fetch({});
  // The window (4 records) moves on past the slow one.
  for (int i = 0; i < 200 && it.inspected < 5; ++i) std::this_thread::sleep_for(10ms);
  // Gives the last answers time to reach the reader, and a wrongly counted sixth inspection time
  // to show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(it.inspected, 5);  // all but 101
  EXPECT_EQ(reader->Committed(), 101);
  it.open = true;
  for (int i = 0; i < 200 && reader->Committed() != 106; ++i) std::this_thread::sleep_for(10ms);
  // One past the last offset, 105: releasing 101 lets the position move over all the records that
  // had finished behind it.
  EXPECT_EQ(reader->Committed(), 106);
  // One send for each record; none was answered twice.
  EXPECT_EQ(sent_ptr->attempts, 6);
}

// A drain waits for the records read until its deadline, then cuts what still runs: the cut
// record gets no answer and holds its offset back, to be read again after the restart.
TEST(Flow, ADrainCutsAtItsDeadline) {
  auto records = std::make_unique<Records>(SecondIsSlow(3, 10));
  auto* reader = records.get();
  auto sent = std::make_unique<Sent>();
  auto* sent_ptr = sent.get();
  ResultWriter writer(std::move(sent));
  Gate it;
  Flow flow(log::Logger(), it, writer, std::move(records));
  flow.Fetch({});
  // Position 11 means that record 10 is finished and 11, the slow one, is open.
  for (int i = 0; i < 200 && reader->Committed() != 11; ++i) std::this_thread::sleep_for(10ms);
  // Record 12 does not move the position, so the loop above cannot wait for it. If it were still
  // in flight at the drain, it would be counted as finished there.
  std::this_thread::sleep_for(20ms);  // the fast records leave the window
  const auto start = std::chrono::steady_clock::now();
  // The gate is never opened, so the drain has to use its whole 300 ms and then cancel the
  // inspection.
  const auto report = flow.Drain(start + 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(report.finished, 0);  // the two fast ones had finished before the drain
  EXPECT_EQ(report.cut, 1);
  // Record 12 was answered but lies behind the cut record 11, so it stays uncommitted as well.
  EXPECT_EQ(reader->Committed(), 11);
  // The answers to records 10 and 12. The error that the cancelled inspection returns is not sent
  // as a result.
  EXPECT_EQ(sent_ptr->values.size(), 2u);
}

}  // namespace
}  // namespace veltrane::kafka
