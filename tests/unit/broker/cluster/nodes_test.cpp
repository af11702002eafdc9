// The node list reader and the INFO message: pure functions of their input.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "broker/cluster.h"
#include "broker/nodes.h"

namespace zubrik::broker {
namespace {

using Status = NodeListRead::Status;

struct ListCase {
  const char* payload;
  Status status;
  NodeList nodes;
};

class NodeListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(NodeListTest, Reads) {
  const ListCase& c = GetParam();
  const NodeListRead read = ParseNodeList(c.payload);
  EXPECT_EQ(read.status, c.status);
  EXPECT_EQ(static_cast<bool>(read.error), c.status != Status::Ok);
  EXPECT_EQ(read.nodes, c.nodes);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, NodeListTest,
    ::testing::Values(ListCase{"", Status::NotJson, {}}, ListCase{"not json", Status::NotJson, {}},
                      ListCase{R"({"data":{"a":"h:1"})", Status::NotJson, {}},
                      ListCase{R"({"data":{}}})", Status::NotJson, {}},  // trailing bytes
                      ListCase{"[]", Status::NoData, {}}, ListCase{R"("data")", Status::NoData, {}},
                      ListCase{R"({"nodes":{}})", Status::NoData, {}},
                      ListCase{R"({"data":"a"})", Status::NoData, {}},
                      ListCase{R"({"data":["a"]})", Status::NoData, {}},
                      ListCase{R"({"data":{}})", Status::Ok, {}},
                      ListCase{R"({"data":{"a":"h:1","b":"[::1]:2"},"x":1})",
                               Status::Ok,
                               {{"a", "h:1"}, {"b", "[::1]:2"}}},
                      // Values that are no text keep their identifier and no address.
                      ListCase{R"({"data":{"n":1,"o":{},"l":[],"t":true,"z":null,"s":"\u0068:1"}})",
                               Status::Ok,
                               {{"n", std::nullopt},
                                {"o", std::nullopt},
                                {"l", std::nullopt},
                                {"t", std::nullopt},
                                {"z", std::nullopt},
                                {"s", "h:1"}}},
                      // Of two members with one identifier the last counts.
                      ListCase{R"({"data":{"a":"h:1","a":"h:2"}})", Status::Ok, {{"a", "h:2"}}}));

TEST(Info, PayloadStandsUnescapedBetweenItsQuotes) {
  const std::string id = "0123456789abcdef0123456789abcdef0123";
  const mqtt::PublishPacket info = NewInfo(id, "10.1.2.3:1884");
  EXPECT_EQ(info.topicName, "broker000100101info");
  EXPECT_EQ(info.header.qos, 0);
  EXPECT_FALSE(info.header.retain);
  EXPECT_EQ(info.payload, R"({"brokerID":")" + id + R"(","brokerUrl":"10.1.2.3:1884"})");
  EXPECT_EQ(info.payload.size(), 79U);
}

TEST(Info, AnnouncedHost) {
  EXPECT_EQ(announcedHost("10.1.2.3:5000"), "10.1.2.3");
  EXPECT_EQ(announcedHost("[::1]:5000"), "[::1]");
  EXPECT_EQ(announcedHost("[fe80::1%eth0]:5000"), "[fe80::1%eth0]");
  EXPECT_EQ(announcedHost("host"), "host");
}

}  // namespace
}  // namespace zubrik::broker
