/*
 * Exercises the logger end to end through in-memory, UDP and file outputs. Fixed builds a logger
 * with a pinned clock, UTC time and a set caller, writing to a Capture that appends to a string
 * owned by the test, so a record can be compared byte for byte. Broken is an output whose writes
 * fail. Later tests build loggers with InitLogger and read the records back from a loopback socket
 * or from disk.
 */
#include "log/logger.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/context.h"
#include "log/json.h"
#include "log/outputs.h"

namespace veltrane::log {
namespace {

class Capture final : public Output {
 public:
  // The sink is borrowed: the string must outlive the Logger that owns this output.
  explicit Capture(std::string* sink) : sink_(sink) {}
  Status Write(std::string_view line) override {
    sink_->append(line);
    return {};
  }

 private:
  std::string* sink_;
};

class Broken final : public Output {
 public:
  Status Write(std::string_view) override { return Fail("collector gone"); }
};

// 2026-12-15 12:06:32.120 UTC
constexpr auto kFixedTime =
    std::chrono::system_clock::time_point(std::chrono::milliseconds(1797336392120));

// The default level 0 writes info and above. The caller override keeps expected records
// independent of line numbers in this source.
Logger Fixed(std::string* sink, int64_t level = 0) {
  Logger::Options o;
  o.level = level;
  o.outputs.push_back(std::make_unique<Capture>(sink));
  o.clock = [] { return kFixedTime; };
  o.utc = true;
  o.caller_override = "[app/app.cc:42]";
  return Logger(std::move(o));
}

TEST(Logger, RecordFormatByteForByte) {
  std::string out;
  // Named joins onto the existing name with a dot, so "grpc" then "x" gives "grpc.x". Fields from
  // With are written before those of the call.
  auto l = Fixed(&out).With({String("service_name", "veltrane")}).Named("grpc").Named("x");
  l.Info("secure inspection test is OK", {Int("status", 200), String("message", "a\"b\n")});
  EXPECT_EQ(out,
            "{\"level\":\"[INFO]\",\"ts\":\"[2026-12-15 12:06:32.120Z]\",\"logger\":\"[grpc.x]\","
            "\"caller\":\"[app/app.cc:42]\",\"msg\":\"secure inspection test is OK\","
            "\"service_name\":\"veltrane\",\"status\":200,\"message\":\"a\\\"b\\n\"}\n");
}

// The per-call form writes the same record as fields given one by one, long values cut alike.
TEST(Logger, BuiltChildMatchesWith) {
  // Ten bytes past the field limit, so both forms have to cut the value.
  const std::string big(kMaxFieldBytes + 10, 'x');
  const EncodedFields fixed{String("protocol", "grpc"), Int("n", 7)};
  std::string with, built;
  Fixed(&with)
      .With({String("id", "a\"1"), String("protocol", "grpc"), Int("n", 7), String("big", big)})
      .Info("m", {String("k", "v")});
  LoggerBuilder(Fixed(&built), 64)
      .String("id", "a\"1")
      .Add(fixed)
      .String("big", big)
      .Build()
      .Info("m", {String("k", "v")});
  EXPECT_EQ(built, with);
  EXPECT_NE(built.find(kTruncatedMark), std::string::npos);
}

TEST(Logger, CallerIsTheCallingFileAndLine) {
  std::string out;
  Logger::Options o;
  o.outputs.push_back(std::make_unique<Capture>(&out));
  Logger l(std::move(o));
  // The logging call must stay on the line right after this one, with nothing put between them, or
  // the expected number is wrong.
  const int line = __LINE__ + 1;
  l.Error("boom", {Err(Error("inner"))});
  EXPECT_NE(out.find("\"caller\":\"[log/logger_test.cc:" + std::to_string(line) + "]\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"error\":\"inner\""), std::string::npos);
  EXPECT_NE(out.find("\"level\":\"[ERROR]\""), std::string::npos);
}

// The configured number is cut to its low byte and read as signed: 255 is 0xFF, so -1, and debug
// is written; 258 is 0x102, so 2, and info is not.
TEST(Logger, LevelsFromLowEightBits) {
  struct Case {
    int64_t configured;
    Level level;
    bool written;
  } cases[] = {
      {0, Level::kInfo, true},     {0, Level::kDebug, false},  {-1, Level::kDebug, true},
      {2, Level::kInfo, false},    {2, Level::kError, true},   {255, Level::kDebug, true},
      {-100, Level::kDebug, true}, {6, Level::kDPanic, false}, {258, Level::kInfo, false},
  };
  for (const auto& c : cases) {
    // A fresh string for each case, so an empty one means the level was filtered out.
    std::string out;
    Fixed(&out, c.configured).Log(c.level, Msg("m"), {});
    EXPECT_EQ(!out.empty(), c.written) << c.configured << " " << static_cast<int>(c.level);
  }
}

TEST(Logger, FormatFormAndDuration) {
  std::string out;
  Fixed(&out).Errorf("cannot listen {}: {}", "\"x\"", "busy");
  EXPECT_NE(out.find("\"msg\":\"cannot listen \\\"x\\\": busy\""), std::string::npos) << out;
  out.clear();
  // Durations are written as a number of seconds: 1500 ms becomes 1.5.
  Fixed(&out).Info("t", {Duration("d", std::chrono::milliseconds(1500))});
  EXPECT_NE(out.find("\"d\":1.5}"), std::string::npos) << out;
}

// Texts from outside can be any size; a record always fits one UDP datagram.
TEST(Logger, RecordsStayWithinOneDatagram) {
  std::string out;
  const std::string page(200 << 10, 'p');
  Fixed(&out).With({String("page", page)}).Error(page, {String("error", page)});
  ASSERT_EQ(out.back(), '\n');
  EXPECT_LE(out.size(), kMaxRecordBytes);
  EXPECT_NE(out.find("\"page\":\"ppp"), std::string::npos);
  EXPECT_NE(out.find("...(truncated)\",\"error\":"), std::string::npos);

  out.clear();
  // Cutting single fields is not enough for forty of them, so the limit on the whole record
  // applies too, and record_truncated_bytes appears right after the message.
  std::vector<Field> many;
  for (int i = 0; i < 40; ++i) many.push_back(String("f" + std::to_string(i), page));
  Fixed(&out).With(many).Info("many fields");
  EXPECT_LE(out.size(), kMaxRecordBytes);
  EXPECT_NE(out.find("\"msg\":\"many fields\",\"record_truncated_bytes\":"), std::string::npos)
      << out.substr(0, 300);
  EXPECT_EQ(out.substr(out.size() - 2), "}\n");
}

TEST(Logger, PanicThrowsAfterWriting) {
  std::string out;
  EXPECT_THROW(Fixed(&out).Panic("bad"), std::runtime_error);
  EXPECT_NE(out.find("[PANIC]"), std::string::npos);
}

TEST(Logger, FailedOutputDoesNotStopOthers) {
  std::string out;
  Logger::Options o;
  // The failing output goes first, so its error comes before the good output has its turn.
  o.outputs.push_back(std::make_unique<Broken>());
  o.outputs.push_back(std::make_unique<Capture>(&out));
  Logger(std::move(o)).Info("still here");
  EXPECT_NE(out.find("still here"), std::string::npos);
}

TEST(LoggerDeathTest, FatalExitsWithOneEvenWhenNotWritten) {
  // The statement runs in a child process, so the exit does not end the test run. Level 6 filters
  // the record out, yet the exit code must still be 1.
  EXPECT_EXIT(Fixed(new std::string, 6).Fatal("app start error"), testing::ExitedWithCode(1), "");
}

TEST(Context, WithoutLoggerDiscards) {
  Context ctx;
  EXPECT_FALSE(LoggerFromContext(ctx).Enabled(Level::kFatal));
  std::string out;
  auto child = ContextWithLogger(ctx, Fixed(&out));
  LoggerFromContext(child).Info("x");
  EXPECT_FALSE(out.empty());
}

TEST(NewLogger, Failures) {
  EXPECT_EQ(NewLogger({0, "", true, ""}).error().Text(), "empty logs file path");
  // An address without a colon fails while it is being split; a name under the reserved .invalid
  // domain fails in the lookup.
  EXPECT_FALSE(NewLogger({0, "no-port-here", false, ""}).has_value());
  EXPECT_FALSE(NewLogger({0, "host.invalid:9", false, ""}).has_value());
}

TEST(NewLogger, UDPOneDatagramPerRecord) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Binding to port 0 let the kernel pick a free port, which is read back here to build the
  // collector address.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // A lost datagram makes recv fail after 2 seconds instead of hanging the test.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  auto l = InitLogger(0, "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), false, "");
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  l->Info("one");
  l->Info("two");
  char buf[2048];
  // One recv returns one datagram, so finding "one" and "two" in separate reads shows that records
  // are not merged.
  for (const char* want : {"one", "two"}) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    std::string dgram(buf, static_cast<size_t>(n));
    EXPECT_NE(dgram.find(std::string("\"msg\":\"") + want + "\""), std::string::npos);
    EXPECT_NE(dgram.find("\"service_name\":\"veltrane\""), std::string::npos);
    EXPECT_EQ(dgram.back(), '\n');
  }
  ::close(fd);
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(FileWriter, CreatesTreeAndRecreatesAfterDeletion) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("veltrane-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto path = dir / "a" / "b" / "service.log";
  auto l = InitLogger(0, "", true, path.string());
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  l->Info("first");
  EXPECT_NE(ReadAll(path).find("first"), std::string::npos);

  // The open handle now refers to an unlinked file; the next write notices the missing path and
  // makes the tree and the file anew.
  std::filesystem::remove_all(dir / "a");
  l->Info("second");
  const auto again = ReadAll(path);
  EXPECT_EQ(again.find("first"), std::string::npos);
  EXPECT_NE(again.find("second"), std::string::npos);

  // Moved away and replaced: the handle keeps writing to the moved file.
  std::filesystem::rename(path, dir / "moved.log");
  // With a file back at the path, the existence check before the write passes, so no reopen takes
  // place.
  std::ofstream(path).put('\n');
  l->Info("third");
  EXPECT_NE(ReadAll(dir / "moved.log").find("third"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace veltrane::log
