#include "broker/notices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace zubrik::broker {
namespace {

using std::chrono::system_clock;

system_clock::time_point at(long long unixSeconds, int millis = 0) {
  return system_clock::time_point(std::chrono::seconds(unixSeconds) +
                                  std::chrono::milliseconds(millis));
}

TEST(NoticeBody, Members) {
  EXPECT_EQ(NoticeBody("c1", true, at(1797833059)),
            R"({"clientID":"c1","online":true,"timestamp":"2026-12-21T06:04:19Z"})");
  EXPECT_EQ(NoticeBody("", false, at(0)),
            R"({"clientID":"","online":false,"timestamp":"1970-01-01T00:00:00Z"})");
}

TEST(NoticeBody, TimeInUTCToTheWholeSecond) {
  const struct {
    long long seconds;
    int millis;
    const char* text;
  } cases[] = {
      {951868799, 999, "2000-02-29T23:59:59Z"},
      {1709251199, 0, "2024-02-29T23:59:59Z"},
      {4102444800, 500, "2100-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    const std::string body = NoticeBody("x", true, at(c.seconds, c.millis));
    EXPECT_EQ(body, std::string(R"({"clientID":"x","online":true,"timestamp":")") + c.text + "\"}");
  }
}

TEST(NoticeBody, EscapesOnlyWhatJSONRequires) {
  const std::string body = NoticeBody("a&b<\"c\">\\/\x01\n\xC3\xA9", true, at(0));
  EXPECT_EQ(body.substr(0, body.find(",\"online\"")), R"({"clientID":"a&b<\"c\">\\/\u0001\n)"
                                                      "\xC3\xA9\"");
}

}  // namespace
}  // namespace zubrik::broker
