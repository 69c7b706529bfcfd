// The Kafka front end across processes and brokers, on Apache Kafka: instances of the service
// sharing a request topic in one group, a member coming back under a fixed id, and a broker
// dying under the flow. Each test prints its figures.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/icap_server.h"
#include "support/kafka_broker.h"
#include "support/kafka_service.h"
#include "support/metrics_page.h"

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Id(int n) { return fmt::format("6f1d0c2e-4b7a-4e52-9c3d-{:012x}", n); }

std::string Request(int n) {
  return fmt::format(R"({{"id":"{}","request_method":"POST","request_url":"/m","data":"n"}})",
                     Id(n));
}

// The partitions a member reads now: those its metrics page has a lag for.
std::set<int> Owned(const KafkaMember& m) {
  std::set<int> out;
  const std::string page = m.Metrics();
  const std::string key = "veltrane_kafka_consumer_lag{partition=\"";
  for (size_t at = page.find(key); at != std::string::npos; at = page.find(key, at + 1)) {
    out.insert(std::stoi(page.substr(at + key.size())));
  }
  return out;
}

double Rebalances(const KafkaMember& m) {
  return Sample(m.Metrics(), "veltrane_kafka_rebalances_total");
}

// Waits until `members` together read `partitions` partitions, each read by one of them and
// `each` (when given) by every one; the time it took, or nothing.
std::optional<std::chrono::milliseconds> WaitOwned(const std::vector<KafkaMember*>& members,
                                                   int partitions, std::chrono::seconds timeout,
                                                   size_t each = 0) {
  const auto start = Clock::now();
  while (Clock::now() - start < timeout) {
    std::multiset<int> all;
    bool even = true;
    for (auto* m : members) {
      const auto owned = Owned(*m);
      all.insert(owned.begin(), owned.end());
      even = even && (each == 0 || owned.size() == each);
    }
    if (even && all.size() == static_cast<size_t>(partitions) &&
        std::set<int>(all.begin(), all.end()).size() == all.size()) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
    std::this_thread::sleep_for(200ms);
  }
  for (auto* m : members) {
    std::cout << "partitions of a member at the timeout:";
    for (int p : Owned(*m)) std::cout << " " << p;
    std::cout << "\n";
  }
  return std::nullopt;
}

// Reads the result topic as results come and keeps, per request id, how many answers came and
// when the first did.
class ResultWatcher {
 public:
  explicit ResultWatcher(const KafkaPeer& b) {
    std::string err;
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    for (const auto& [k, v] : b.ClientSettings()) conf->set(k, v, err);
    conf->set("group.id", "result-watcher", err);
    conf->set("enable.auto.commit", "false", err);
    consumer_.reset(RdKafka::KafkaConsumer::create(conf.get(), err));
    std::vector<RdKafka::TopicPartition*> parts = {
        RdKafka::TopicPartition::create("results", 0, RdKafka::Topic::OFFSET_BEGINNING)};
    consumer_->assign(parts);
    RdKafka::TopicPartition::destroy(parts);
    thread_ = std::thread([this] {
      while (!stop_) {
        std::unique_ptr<RdKafka::Message> m(consumer_->consume(100));
        if (m->err() != RdKafka::ERR_NO_ERROR) continue;
        const std::string v(static_cast<const char*>(m->payload()), m->len());
        const auto at = v.find("\"id\":\"");
        if (at == std::string::npos) continue;
        std::lock_guard lock(mu_);
        auto& a = answers_[v.substr(at + 6, 36)];
        if (a.count++ == 0) a.first = Clock::now();
      }
    });
  }
  ~ResultWatcher() {
    stop_ = true;
    thread_.join();
    consumer_->close();
  }
  // Waits until `count` different requests are answered.
  size_t WaitAnswered(size_t count, std::chrono::seconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Answered() < count && Clock::now() < end) std::this_thread::sleep_for(100ms);
    return Answered();
  }
  size_t Answered() {
    std::lock_guard lock(mu_);
    return answers_.size();
  }
  int Duplicates() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [id, a] : answers_) n += a.count - 1;
    return n;
  }
  // When request `id` was first answered, or nothing.
  std::optional<Clock::time_point> First(const std::string& id) {
    std::lock_guard lock(mu_);
    const auto it = answers_.find(id);
    if (it == answers_.end()) return std::nullopt;
    return it->second.first;
  }

 private:
  struct Answer {
    int count = 0;
    Clock::time_point first;
  };
  std::unique_ptr<RdKafka::KafkaConsumer> consumer_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Requests produced at a steady rate (`per_tick` every 50 ms, spread over `partitions`), each
// acknowledged by the whole in-sync set before the next tick; the time each was sent.
class SteadyProducer {
 public:
  SteadyProducer(const KafkaPeer& b, int first, int count, int partitions, int per_tick)
      : sent_(count) {
    thread_ = std::thread([&b, this, first, count, partitions, per_tick] {
      for (int i = 0; i < count; ++i) {
        sent_[i] = Clock::now();
        Produce(b, "requests", Request(first + i), {{"dataType", "text"}}, i % partitions,
                i % per_tick == per_tick - 1 || i == count - 1);
        if (i % per_tick == per_tick - 1) std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~SteadyProducer() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  Clock::time_point Sent(int i) const { return sent_[i]; }

 private:
  std::vector<Clock::time_point> sent_;
  std::thread thread_;
};

class KafkaClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("veltrane-kafka-cluster-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

// Three instances share twelve partitions of a topic replicated on three brokers. One is killed
// in the middle of a steady stream: the others own its partitions within the session timeout
// plus 10 s, and every request is answered, some twice (at most the killed member's window).
// Then a member joins, leaves with SIGTERM and joins again: the rebalances show on the others'
// metrics pages.
TEST_F(KafkaClusterTest, ThreeInstancesShareThePartitionsAndOutliveOne) {
  KafkaBroker::Options bo;
  bo.nodes = 3;
  bo.topics = {"requests:12", "results:1"};
  KafkaBroker broker(bo);
  ScriptedICAPServer::Script slow{{"ICAP/1.0 204 No Content\r\n\r\n"}};
  slow.delay_before = 20ms;
  ScriptedICAPServer icap(slow);
  KafkaServiceOptions o = Scripted(icap.port(), "scale");
  constexpr int kWindow = 64;
  o.reader_extra = fmt::format("    session_timeout: 6s\n    max_in_flight: {}\n", kWindow);
  std::vector<std::unique_ptr<KafkaMember>> members;
  for (int i = 0; i < 3; ++i) {
    members.push_back(std::make_unique<KafkaMember>(dir_ / fmt::format("member-{}.yaml", i),
                                                    broker.bootstrap(), o));
  }
  for (auto& m : members) ASSERT_TRUE(m->WaitListening(30s));
  ASSERT_TRUE(WaitOwned({members[0].get(), members[1].get(), members[2].get()}, 12, 60s, 4))
      << "the group did not settle on three members";

  ResultWatcher watcher(broker);
  constexpr int kCount = 3000;  // 200 a second for 15 s
  SteadyProducer producer(broker, 10000, kCount, 12, 10);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(members[1]->Stop(SIGKILL), 128 + SIGKILL);
  const auto takeover = WaitOwned({members[0].get(), members[2].get()}, 12, 30s);
  producer.Join();
  const size_t answered = watcher.WaitAnswered(kCount, 90s);
  const int duplicates = watcher.Duplicates();
  std::cout << fmt::format(
      "scale-out: {} of {} requests answered, {} lost, {} duplicates, partitions owned again "
      "{:.1f} s after the kill (session timeout 6 s)\n",
      answered, kCount, kCount - static_cast<int>(answered), duplicates,
      takeover ? takeover->count() / 1000.0 : -1.0);
  ASSERT_TRUE(takeover.has_value()) << "the killed member's partitions were not taken over";
  EXPECT_LE(*takeover, 16s);
  EXPECT_EQ(answered, static_cast<size_t>(kCount)) << members[0]->Output();
  EXPECT_LE(duplicates, kWindow);

  // Every change of membership is a rebalance the others count.
  const std::vector<KafkaMember*> survivors = {members[0].get(), members[2].get()};
  auto step = [&](const std::string& what, const std::function<void()>& change,
                  const std::vector<KafkaMember*>& group, size_t each) {
    const double before = Rebalances(*members[0]);
    change();
    EXPECT_TRUE(WaitOwned(group, 12, 30s, each).has_value()) << what;
    const double after = Rebalances(*members[0]);
    std::cout << fmt::format("{}: {} rebalance callbacks on a member that stayed\n", what,
                             after - before);
    EXPECT_GT(after, before) << what;
  };
  const std::vector<KafkaMember*> all = {members[0].get(), members[1].get(), members[2].get()};
  step(
      "a member started", [&] { members[1]->Start(); }, all, 4);
  step(
      "that member stopped with SIGTERM",
      [&] { EXPECT_EQ(members[1]->Stop(SIGTERM), 0) << members[1]->Output(); }, survivors, 6);
  step(
      "that member started again", [&] { members[1]->Start(); }, all, 4);
  for (auto& m : members) EXPECT_EQ(m->Stop(SIGTERM), 0) << m->Output();
}

// With a fixed member id, a member that restarts within the session timeout gets its own
// partitions back and the other member does not rebalance; without one, the restart rebalances
// the group.
TEST_F(KafkaClusterTest, StaticMembershipKeepsTheOthersWorkingThroughARestart) {
  KafkaBroker::Options bo;
  bo.topics = {"requests:4", "results:1"};
  KafkaBroker broker(bo);
  ScriptedICAPServer icap(ScriptedICAPServer::Script{{"ICAP/1.0 204 No Content\r\n\r\n"}});
  int next = 20000;
  for (const bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "group_instance_id set" : "no group_instance_id");
    const std::string group = fixed ? "static" : "dynamic";
    std::vector<std::unique_ptr<KafkaMember>> members;
    for (const std::string name : {"a", "b"}) {
      KafkaServiceOptions o = Scripted(icap.port(), group);
      o.reader_extra = "    session_timeout: 20s\n";
      if (fixed) o.reader_extra += fmt::format("    group_instance_id: member-{}\n", name);
      members.push_back(std::make_unique<KafkaMember>(dir_ / fmt::format("{}-{}.yaml", group, name),
                                                      broker.bootstrap(), o));
      ASSERT_TRUE(members.back()->WaitListening(30s));
    }
    auto& a = *members[0];
    auto& b = *members[1];
    ASSERT_TRUE(WaitOwned({&a, &b}, 4, 60s, 2)) << "the group did not settle on two members";
    const auto a_owned = Owned(a), b_owned = Owned(b);
    const double before = Rebalances(a);

    const auto stop = Clock::now();
    EXPECT_EQ(b.Stop(SIGTERM), 0) << b.Output();
    b.Start();
    ASSERT_TRUE(b.WaitListening(30s));
    const auto back = WaitOwned({&a, &b}, 4, 40s, 2);
    ASSERT_TRUE(back.has_value()) << "the restarted member got no partitions";
    const double rebalances = Rebalances(a) - before;
    std::cout << fmt::format(
        "{}: restarted member reading again {:.1f} s after its stop; {} rebalance callbacks on "
        "the member that stayed\n",
        fixed ? "static membership" : "dynamic membership",
        std::chrono::duration<double>(Clock::now() - stop).count(), rebalances);
    if (fixed) {
      EXPECT_EQ(rebalances, 0);
      EXPECT_EQ(Owned(a), a_owned);
      EXPECT_EQ(Owned(b), b_owned);
    } else {
      EXPECT_GT(rebalances, 0);
    }

    // Both read: every request is answered.
    ResultWatcher watcher(broker);
    const size_t before_answers = watcher.WaitAnswered(1u << 30, 2s);
    for (int i = 0; i < 40; ++i) {
      Produce(broker, "requests", Request(next + i), {{"dataType", "text"}}, i % 4, i == 39);
    }
    EXPECT_EQ(watcher.WaitAnswered(before_answers + 40, 30s), before_answers + 40);
    next += 40;
    for (auto& m : members) EXPECT_EQ(m->Stop(SIGTERM), 0) << m->Output();
  }
}

// The broker leading the result partition (and some of the request partitions) is killed in the
// middle of a steady stream, with results acknowledged by all in-sync replicas: no request is
// lost, every result is delivered, and the flow goes again within 30 s.
TEST_F(KafkaClusterTest, ABrokerDiesUnderTheFlowAndNothingIsLost) {
  KafkaBroker::Options bo;
  bo.nodes = 3;
  bo.topics = {"requests:6", "results:1"};
  KafkaBroker broker(bo);
  ScriptedICAPServer icap(ScriptedICAPServer::Script{{"ICAP/1.0 204 No Content\r\n\r\n"}});
  KafkaServiceOptions o = Scripted(icap.port(), "failover");
  o.reader_extra = "    session_timeout: 10s\n";
  KafkaMember member(dir_ / "member.yaml", broker.bootstrap(), o);
  ASSERT_TRUE(member.WaitListening(30s));
  ASSERT_TRUE(WaitJoined(broker, "failover", 6, 60s));

  const int victim = broker.Leader("results", 0);
  ASSERT_GT(victim, 0);
  ResultWatcher watcher(broker);
  constexpr int kCount = 3000;  // 200 a second for 15 s
  constexpr int kFirst = 30000;
  SteadyProducer producer(broker, kFirst, kCount, 6, 10);
  std::this_thread::sleep_for(4s);
  const auto kill = Clock::now();
  broker.Kill(victim);
  producer.Join();
  const size_t answered = watcher.WaitAnswered(kCount, 120s);

  // Flowing again: the first answer to a request sent after the kill.
  std::optional<Clock::time_point> again;
  for (int i = 0; i < kCount; ++i) {
    if (producer.Sent(i) < kill) continue;
    if (const auto first = watcher.First(Id(kFirst + i))) {
      if (!again || *first < *again) again = *first;
    }
  }
  const double seconds = again ? std::chrono::duration<double>(*again - kill).count() : -1.0;
  std::cout << fmt::format(
      "broker failover: node {} (leader of the result partition) killed; {} of {} requests "
      "answered, {} lost, {} duplicates; flowing again {:.1f} s after the kill\n",
      victim, answered, kCount, kCount - static_cast<int>(answered), watcher.Duplicates(), seconds);
  EXPECT_EQ(answered, static_cast<size_t>(kCount));
  ASSERT_TRUE(again.has_value());
  EXPECT_LE(*again - kill, 30s);
  EXPECT_EQ(member.Stop(SIGTERM), 0) << member.Output();
}

}  // namespace
}  // namespace veltrane::testing
