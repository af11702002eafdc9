#include "logger/logger.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "logger/encoder.h"

namespace zubrik::logger {
namespace {

using namespace std::chrono_literals;

// 2019-07-30T13:25:09.5Z
constexpr auto kFixedTime = std::chrono::sys_seconds(1564493109s) + 500ms;
std::chrono::system_clock::time_point fixedClock() { return kFixedTime; }

// Records written to an in-memory file instead of standard error.
class Capture {
 public:
  Capture() : fd_(memfd_create("log", 0)) {}
  ~Capture() { close(fd_); }
  int fd() const { return fd_; }
  Options options() const { return Options{fd_, fixedClock}; }
  std::string text() const {
    std::string out(static_cast<std::size_t>(lseek(fd_, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(fd_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }

 private:
  int fd_;
};

void setZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

TEST(ProdLogger, WritesOneJSONLineWithKeysInOrder) {
  Capture out;
  const Logger log = NewProdLogger(out.options()).Named("zubrik").Named("Broker");
  const int line = __LINE__ + 1;
  log.Error("read packet error: ",
            {Err(Error("EOF")), String("ClientID", "a\"b<&>\n"), Int("n", -7), Bool("ok", true),
             Duration("d", 1500ms), NamedErr("err", Error("x")), Stringer("packet", "SUBSCRIBE")});
  EXPECT_EQ(out.text(),
            "{\"level\":\"error\",\"ts\":1564493109.5,\"logger\":\"zubrik.Broker\","
            "\"caller\":\"logger/logger_test.cpp:" +
                std::to_string(line) +
                "\",\"msg\":\"read packet error: \",\"error\":\"EOF\","
                "\"ClientID\":\"a\\\"b<&>\\n\",\"n\":-7,\"ok\":true,\"d\":1.5,"
                "\"err\":\"x\",\"packet\":\"SUBSCRIBE\"}\n");
}

TEST(ProdLogger, UnnamedLoggerHasNoLoggerKeyAndDropsDebug) {
  Capture out;
  const Logger log = NewProdLogger(out.options());
  EXPECT_FALSE(log.Enabled(Level::Debug));
  EXPECT_TRUE(log.Enabled(Level::Info));
  log.Debug("hidden");
  log.Warn("shown");
  const std::string text = out.text();
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_EQ(text.find("\"logger\""), std::string::npos);
  EXPECT_EQ(text.rfind("{\"level\":\"warn\",\"ts\":1564493109.5,\"caller\":", 0), 0u) << text;
  EXPECT_EQ(text.find("\n"), text.size() - 1) << "no stack trace in production";
}

TEST(ProdLogger, TimeOnAWholeSecondStillHasAFraction) {
  Capture out;
  const auto wholeSecond = [] { return std::chrono::system_clock::time_point(1564493109s); };
  NewProdLogger(Options{out.fd(), wholeSecond}).Info("m", {Duration("d", 2s)});
  const std::string text = out.text();
  EXPECT_EQ(text.rfind("{\"level\":\"info\",\"ts\":1564493109.0,\"caller\":", 0), 0u) << text;
  EXPECT_NE(text.find(",\"d\":2}"), std::string::npos) << text;
}

TEST(ProdLogger, ChildrenShareTheSamplerCounts) {
  Capture out;
  const Logger root = NewProdLogger(out.options());
  const Logger child = root.Named("Broker");
  for (int i = 0; i < 100; ++i) root.Info("same");
  child.Info("same");  // the 101st of this second
  EXPECT_EQ(out.text().find("Broker"), std::string::npos);
}

TEST(DevLogger, WritesTabSeparatedLinesAndStacksFromWarnUp) {
  setZone("UTC");
  Capture out;
  const Logger root = NewDevLogger(out.options());
  EXPECT_TRUE(root.Enabled(Level::Debug));
  const int line = __LINE__ + 1;
  root.Debug("plain");
  root.Named("zubrik").Named("Broker").Info(
      "with fields", {String("topic", "a/b"), Duration("wait", 100ms), Int("n", 3)});
  const std::string caller = "logger/logger_test.cpp:" + std::to_string(line);
  const std::string want =
      "2019-07-30T13:25:09.500Z\tDEBUG\t" + caller + "\tplain\n" +
      "2019-07-30T13:25:09.500Z\tINFO\tzubrik.Broker\tlogger/logger_test.cpp:" +
      std::to_string(line + 1) +
      "\twith fields\t{\"topic\": \"a/b\", \"wait\": \"100ms\", \"n\": 3}\n";
  EXPECT_EQ(out.text(), want);

  root.Warn("careful");
  const std::string text = out.text().substr(want.size());
  const auto firstEnd = text.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  EXPECT_NE(firstEnd, text.size() - 1) << "a stack trace follows the record";
  EXPECT_NE(text.find("DevLogger_WritesTabSeparatedLinesAndStacksFromWarnUp"), std::string::npos)
      << text;
}

TEST(DevLogger, LocalTimeCarriesTheZoneOffset) {
  setZone("XST-2");  // two hours east of UTC
  Capture out;
  NewDevLogger(out.options()).Info("m");
  EXPECT_EQ(out.text().rfind("2019-07-30T15:25:09.500+0200\tINFO\t", 0), 0u) << out.text();
  setZone("UTC");
}

TEST(Logger, DefaultWritesNothingAndNamesJoinWithDots) {
  const Logger none;
  EXPECT_FALSE(none.Enabled(Level::Fatal));
  EXPECT_EQ(none.Named("http").name(), "http");
  EXPECT_EQ(none.Named("a").Named("b").name(), "a.b");
}

TEST(Logger, GetBeforeInitGivesFreshUnnamedProductionLoggers) {
  const Logger a = Get();
  const Logger b = Get();
  EXPECT_EQ(a.name(), "");
  EXPECT_EQ(b.name(), "");
  EXPECT_FALSE(a.Enabled(Level::Debug));
  EXPECT_TRUE(a.Enabled(Level::Info));
}

TEST(LoggerDeathTest, FatalWritesTheRecordAndExitsWithOne) {
  EXPECT_EXIT(
      {
        const Logger log = NewProdLogger(Options{STDERR_FILENO, fixedClock}).Named("kafka");
        log.Fatal("send to kafka time out", {String("topic", "t")});
      },
      testing::ExitedWithCode(1),
      R"(\{"level":"fatal","ts":1564493109.5,"logger":"kafka",.*"msg":"send to kafka time out","topic":"t"\})");
}

struct DurationCase {
  std::chrono::nanoseconds d;
  const char* text;
};

TEST(DurationText, UsesTheLargestFittingUnits) {
  const DurationCase cases[] = {
      {0ns, "0s"},
      {5ns, "5ns"},
      {1500ns, "1.5\u00b5s"},
      {100ms, "100ms"},
      {1234567ns, "1.234567ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {120s, "2m0s"},
      {3600s + 500ms, "1h0m0.5s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendDurationText(out, c.d);
    EXPECT_EQ(out, c.text) << c.d.count();
  }
}

}  // namespace
}  // namespace zubrik::logger
