#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "audit/auditor.h"
#include "audit/digest.h"
#include "audit/sink.h"
#include "audit/sinks.h"

namespace veltrane::audit {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

TEST(Encode, OneLineThatAnswersTheQuestions) {
  Decision d;
  const auto t0 = Clock::now();
  d.arrived = t0;
  d.started = t0 + 2ms;
  d.request_id = "r-1";
  d.front_end = kFrontEndKafka;
  d.call = std::string(kCallKafka);
  d.topic = "requests";
  d.partition = 3;
  d.offset = 42;
  d.mode = "full";
  d.user = "a\"b\n";  // caller text is escaped, never breaks the line
  d.content_bytes = 3;
  d.content_sha256 = Sha256Hex("abc");
  d.outcome = kPass;
  d.status = "200";
  d.reason = std::string(5000, 'x');
  d.monitor = true;
  d.enforced_outcome = kBlock;
  d.dlp.address = "10.0.0.1:1344";
  d.dlp.icap_status = 200;
  d.dlp.istag = "\"t1\"";
  d.dlp.Add("10.0.0.2:1344", kAttemptConnectFailed, 1500us);
  d.dlp.Add("10.0.0.1:1344", kAttemptAnswered, 4ms);
  d.dlp.connect = 2ms;
  d.dlp.dlp = 4ms;
  const std::string line =
      Encode(d, std::chrono::system_clock::time_point(std::chrono::milliseconds(1781640601123)),
             t0 + 10ms);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const json::object o = json::parse(line).as_object();
  EXPECT_EQ(o.at("time").as_string(), "2026-06-16T20:10:01.123Z");
  EXPECT_EQ(o.at("partition").as_int64(), 3);
  EXPECT_EQ(o.at("offset").as_int64(), 42);
  EXPECT_EQ(o.at("user").as_string(), "a\"b\n");
  EXPECT_EQ(o.at("content_sha256").as_string(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_LE(o.at("reason").as_string().size(), kMaxReasonBytes);
  EXPECT_EQ(o.at("enforced_outcome").as_string(), "block");
  const auto& attempts = o.at("dlp").as_object().at("attempts").as_array();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].as_object().at("outcome").as_string(), "connect_failed");
  EXPECT_DOUBLE_EQ(attempts[0].as_object().at("ms").as_double(), 1.5);
  const auto& timing = o.at("timing_ms").as_object();
  EXPECT_DOUBLE_EQ(timing.at("queue").as_double(), 2);
  EXPECT_DOUBLE_EQ(timing.at("total").as_double(), 10);

  // A gRPC decision in enforce mode: no Kafka place, no enforced_outcome, no empty file fields.
  Decision g;
  g.arrived = t0;
  g.front_end = kFrontEndGRPC;
  g.outcome = kInvalid;
  const json::object go = json::parse(Encode(g, {}, t0)).as_object();
  for (const char* absent :
       {"topic", "partition", "enforced_outcome", "file_name", "content_sha256", "reason"}) {
    EXPECT_FALSE(go.contains(absent)) << absent;
  }
  EXPECT_FALSE(go.at("monitor").as_bool());
}

TEST(Monitor, WhatTheCallerGets) {
  MonitorPolicy none;
  EXPECT_FALSE(none.On());
  MonitorPolicy listed;
  listed.organizations = {"org-a"};
  EXPECT_TRUE(listed.Covers("org-a"));
  EXPECT_FALSE(listed.Covers("org-b"));
  EXPECT_FALSE(listed.Covers(""));  // the older calls and Kafka name none
  MonitorPolicy all;
  all.all = true;
  EXPECT_TRUE(all.Covers(""));
  const std::pair<std::string_view, std::string_view> rows[] = {
      {kPass, kPass},    {kBlock, kPass},      {kError, kPass},
      {kRefused, kPass}, {kInvalid, kInvalid}, {kCancelled, kCancelled}};
  for (const auto& [enforced, monitored] : rows) {
    EXPECT_EQ(Answered(true, enforced), monitored) << enforced;
    EXPECT_EQ(Answered(false, enforced), enforced) << enforced;
  }
}

TEST(Digest, StreamedEqualsWhole) {
  std::string content;
  for (int i = 0; i < 100000; ++i) content += static_cast<char>(i * 7);
  // Larger than a few blocks, so that the digest's thread and its queue take part; and smaller
  // than one block, hashed with no thread.
  std::string large;
  while (large.size() < 3 * BackgroundDigest::kQueuedBlocks * BackgroundDigest::kBlockBytes + 17) {
    large += content;
  }
  // A call's waiter: parks on a condition of its own and counts the wake-ups it got.
  struct CountingWaiter final : exec::Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    int wakes = 0;
    bool WaitReady(int, short, exec::Clock::time_point) override { return false; }
    void Park(exec::Clock::time_point until) override {
      std::unique_lock lock(mu);
      cv.wait_until(lock, until, [&] { return woken; });
      woken = false;
    }
    void Wake() override {
      std::lock_guard lock(mu);
      woken = true;
      ++wakes;
      cv.notify_all();
    }
  } waiter;
  for (const std::string* c : {&content, &large}) {
    for (const int how : {0, 1, 2}) {  // beside with the thread's cv, beside with a waiter, inline
      const bool beside = how < 2;
      BackgroundDigest digest(beside, how == 1 ? &waiter : nullptr);
      int64_t bytes = 0;
      HashingStream s(std::make_unique<domain::MemoryStream>(*c), &digest, &bytes);
      std::vector<char> buf(65521);
      while (!s.Read(buf).end) {
      }
      EXPECT_EQ(bytes, static_cast<int64_t>(c->size()));
      EXPECT_EQ(digest.Hex(), Sha256Hex(*c));
    }
  }
  EXPECT_GT(waiter.wakes, 0);  // the thread woke the parked call
  BackgroundDigest unused;     // destroyed with nothing given
  Sha256 reused;
  reused.Update("abc");
  reused.Reset();
  reused.Update(content);
  EXPECT_EQ(reused.Hex(), Sha256Hex(content));
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("veltrane-sink-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  SinkHooks Counting() {
    return {[this](std::string_view) { ++written_; }, [this] { ++dropped_; }};
  }
  static size_t LineCount(const std::filesystem::path& p) {
    std::ifstream in(p);
    size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }
  std::filesystem::path dir_;
  std::atomic<int> written_{0};
  std::atomic<int> dropped_{0};
};

TEST_F(SinkTest, WritesReopensAndCreatesPrivately) {
  const auto path = dir_ / "d.jsonl";
  Sink sink(path.string(), 1 << 20, Counting(), log::Logger());
  for (int i = 0; i < 100; ++i) sink.Append("{\"n\":" + std::to_string(i) + "}\n", kPass);
  sink.Flush(Clock::now() + 5s);
  EXPECT_EQ(LineCount(path), 100u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0640, 0u);

  std::filesystem::rename(path, dir_ / "d.jsonl.1");
  sink.Reopen();
  for (int i = 0; i < 10; ++i) sink.Append("{}\n", kBlock);
  sink.Flush(Clock::now() + 5s);
  EXPECT_EQ(LineCount(path), 10u);
  EXPECT_EQ(LineCount(dir_ / "d.jsonl.1"), 100u);
  EXPECT_EQ(written_, 110);
  EXPECT_EQ(dropped_, 0);
}

TEST_F(SinkTest, DropsWhatCannotBeQueuedOrWritten) {
  // Past the queue's bytes.
  {
    Sink sink((dir_ / "q.jsonl").string(), 8, Counting(), log::Logger());
    sink.Append(std::string(20, 'x') + "\n", kPass);
    sink.Flush(Clock::now() + 5s);
  }
  EXPECT_EQ(dropped_, 1);
  // A directory that does not exist, and a FIFO nobody reads: never a wait.
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& path : {dir_ / "none" / "d.jsonl", fifo}) {
    dropped_ = 0;
    Sink sink(path.string(), 1 << 20, Counting(), log::Logger());
    const auto start = Clock::now();
    for (int i = 0; i < 5; ++i) sink.Append("{}\n", kPass);
    sink.Flush(Clock::now() + 5s);
    EXPECT_LT(Clock::now() - start, 1s) << path;
    EXPECT_EQ(dropped_, 5) << path;
  }
  // The FIFO with a reader: written.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  written_ = 0;
  {
    Sink sink(fifo.string(), 1 << 20, Counting(), log::Logger());
    sink.Append("{}\n", kPass);
    sink.Flush(Clock::now() + 5s);
  }
  char buf[16];
  EXPECT_EQ(::read(reader, buf, sizeof buf), 3);
  ::close(reader);
  EXPECT_EQ(written_, 1);
}

// A write that stops part-way into a record (the file may grow no further, as on a full disk):
// the part is cut off again and the record counted as dropped, so the file holds whole lines only
// and the next record starts a line of its own.
TEST_F(SinkTest, ARecordCutShortIsTakenBackOffTheFile) {
  const auto path = dir_ / "d.jsonl";
  const std::string record = "{\"n\":\"" + std::string(291, 'x') + "\"}\n";  // 300 bytes
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = 1000;  // three records and a third of a fourth
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  {
    Sink sink(path.string(), 1 << 20, Counting(), log::Logger());
    for (int i = 0; i < 5; ++i) sink.Append(record, kPass);
    sink.Flush(Clock::now() + 5s);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  EXPECT_EQ(std::filesystem::file_size(path), 900u);
  EXPECT_EQ(written_, 3);
  EXPECT_EQ(dropped_, 2);
}

// One sink a path, whichever auditor asks: a flush and a reopen reach every sink alive, and a
// flush waits for one being let go to finish its records.
TEST_F(SinkTest, SinksShareAPathAndReachEverySink) {
  Sinks sinks(Counting(), log::Logger());
  const auto a = (dir_ / "a.jsonl").string();
  const auto b = (dir_ / "b.jsonl").string();
  auto first = sinks.For(a, 1 << 20);
  EXPECT_EQ(sinks.For(a, 1 << 10).get(), first.get());
  auto other = sinks.For(b, 1 << 20);
  EXPECT_NE(other.get(), first.get());
  for (int i = 0; i < 50; ++i) {
    first->Append("{}\n", kPass);
    other->Append("{}\n", kPass);
  }
  // The last holder of `other` lets it go on another thread while the flush runs.
  std::thread letting_go([o = std::move(other)]() mutable { o.reset(); });
  sinks.Flush(Clock::now() + 5s);
  letting_go.join();
  EXPECT_EQ(LineCount(a), 50u);
  EXPECT_EQ(LineCount(b), 50u);
  std::filesystem::rename(a, a + ".1");
  sinks.Reopen();
  first->Append("{}\n", kPass);
  sinks.Flush(Clock::now() + 5s);
  EXPECT_EQ(LineCount(a), 1u);
  EXPECT_EQ(written_, 101);
}

TEST(Auditor, CountsEveryDecisionRecordedOrNot) {
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> decided;
  AuditorHooks hooks{[&](std::string_view, bool monitor, std::string_view outcome) {
    std::lock_guard lock(mu);
    decided.emplace_back(monitor, std::string(outcome));
  }};
  MonitorPolicy policy;
  policy.all = true;
  const Auditor auditor(policy, true, nullptr, hooks);
  EXPECT_FALSE(auditor.Recording());
  EXPECT_FALSE(auditor.Digest());  // nothing to write it to
  Decision d;
  d.monitor = true;
  d.outcome = kPass;
  d.enforced_outcome = kBlock;
  auditor.Record(d);
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(decided[0], std::make_pair(true, std::string("block")));
}

}  // namespace
}  // namespace veltrane::audit
