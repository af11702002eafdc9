#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "plugins/elements.h"

namespace zubrik::plugins {
namespace {

TEST(Elements, JSONHoldsEveryKeyInOrderWithoutBlanks) {
  Elements e;
  e.ClientID = "c1";
  e.Username = "u";
  e.Topic = "a/b";
  e.Payload = std::string("x&<>\"\\\n\xff\x01 \xe2\x80\xa8y");
  e.Timestamp = 1700000000;
  e.Action = "publish";
  std::string out;
  AppendJSON(out, e);
  EXPECT_EQ(out,
            "{\"clientid\":\"c1\",\"username\":\"u\",\"topic\":\"a/b\","
            "\"payload\":\"x\\u0026\\u003c\\u003e\\\"\\\\\\n\\ufffd\\u0001 \\u2028y\","
            "\"ts\":1700000000,\"size\":0,\"action\":\"publish\"}");
}

TEST(Elements, EmptyFieldsAreStillWritten) {
  std::string out;
  AppendJSON(out, Elements{});
  EXPECT_EQ(out,
            R"({"clientid":"","username":"","topic":"","payload":"","ts":0,"size":0,"action":""})");
}

// Seconds of the wall clock the stamp reads. (std::time may read a coarser
// clock that lags it by a tick, so it can still show the previous second.)
std::int64_t wallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Elements, NewElementsIsStampedNow) {
  const std::int64_t before = wallSeconds();
  const Elements e = NewElements("c", "u", "connect");
  EXPECT_EQ(e.ClientID, "c");
  EXPECT_EQ(e.Username, "u");
  EXPECT_EQ(e.Action, "connect");
  EXPECT_TRUE(e.Topic.empty() && e.Payload.empty());
  EXPECT_GE(e.Timestamp, before);
  EXPECT_LE(e.Timestamp, wallSeconds());
}

}  // namespace
}  // namespace zubrik::plugins
