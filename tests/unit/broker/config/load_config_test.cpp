#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "broker/config.h"
#include "tests/unit/broker/config/config_file.h"

namespace zubrik::broker {
namespace {

struct Case {
  const char* name;
  std::string json;
  std::function<void(const Config&)> expect;  // none: the file is refused
};

TEST(LoadConfig, ReadsByTheRules) {
  const Case cases[] = {
      {"all keys",
       R"({"workerNum": 10, "host": "h", "port": "1", "cluster": {"host": "ch", "port": "2"},
           "router": "r:3", "tlsHost": "th", "tlsPort": "4", "wsPath": "/mqtt", "wsPort": "5",
           "wsTLS": true, "tlsInfo": {"verify": true, "caFile": "ca", "certFile": "c", "keyFile": "k"},
           "acl": true, "aclConf": "a", "plugins": ["kafka", "authhttp"]})",
       [](const Config& c) {
         EXPECT_EQ(c.Worker, 10);
         EXPECT_EQ(c.Host, "h");
         EXPECT_EQ(c.Port, "1");
         EXPECT_EQ(c.Cluster.Host, "ch");
         EXPECT_EQ(c.Cluster.Port, "2");
         EXPECT_EQ(c.Router, "r:3");
         EXPECT_EQ(c.TlsHost, "th");
         EXPECT_EQ(c.TlsPort, "4");
         EXPECT_EQ(c.WsPath, "/mqtt");
         EXPECT_EQ(c.WsPort, "5");
         EXPECT_TRUE(c.WsTLS);
         EXPECT_TRUE(c.TlsInfo.Verify);
         EXPECT_EQ(c.TlsInfo.CaFile, "ca");
         EXPECT_EQ(c.TlsInfo.CertFile, "c");
         EXPECT_EQ(c.TlsInfo.KeyFile, "k");
         EXPECT_TRUE(c.Acl);
         EXPECT_EQ(c.AclConf, "a");
         EXPECT_EQ(c.Plugins, (std::vector<std::string>{"kafka", "authhttp"}));
         EXPECT_FALSE(c.Debug);
       }},
      {"empty object leaves everything empty", "{}",
       [](const Config& c) {
         EXPECT_EQ(c.Worker, 0);
         EXPECT_EQ(c.Host, "");
         EXPECT_EQ(c.Port, "");
         EXPECT_TRUE(c.Plugins.empty());
       }},
      {"bare null is an empty record", " null ", [](const Config& c) { EXPECT_EQ(c.Port, ""); }},
      {"keys regardless of case", R"({"WORKERNUM": 7, "Port": "9", "CLUSTER": {"PORT": "8"}})",
       [](const Config& c) {
         EXPECT_EQ(c.Worker, 7);
         EXPECT_EQ(c.Port, "9");
         EXPECT_EQ(c.Cluster.Port, "8");
       }},
      {"later duplicate wins",
       R"({"port": "1", "PORT": "2", "plugins": ["a", "b"], "plugins": ["c"]})",
       [](const Config& c) {
         EXPECT_EQ(c.Port, "2");
         EXPECT_EQ(c.Plugins, std::vector<std::string>{"c"});
       }},
      {"null leaves a field empty",
       R"({"port": "1", "port": null, "cluster": null, "plugins": null})",
       [](const Config& c) { EXPECT_EQ(c.Port, "1"); }},
      {"null in the plugin list is an empty name", R"({"plugins": ["kafka", null]})",
       [](const Config& c) {
         EXPECT_EQ(c.Plugins, (std::vector<std::string>{"kafka", ""}));
       }},
      {"unknown keys ignored", R"({"bogus": [1, {"x": 2}], "debug": true, "port": "3"})",
       [](const Config& c) {
         EXPECT_EQ(c.Port, "3");
         EXPECT_FALSE(c.Debug);
       }},
      {"negative worker count", R"({"workerNum": -3})",
       [](const Config& c) { EXPECT_EQ(c.Worker, -3); }},
      {"workerNum as a string", R"({"workerNum": "10"})", nullptr},
      {"workerNum with a fraction", R"({"workerNum": 10.0})", nullptr},
      {"workerNum with an exponent", R"({"workerNum": 1e3})", nullptr},
      {"workerNum beyond 64 bits", R"({"workerNum": 9223372036854775808})", nullptr},
      {"port as a number", R"({"port": 1883})", nullptr},
      {"boolean as a string", R"({"wsTLS": "true"})", nullptr},
      {"acl of the wrong type", R"({"acl": 1})", nullptr},
      {"nested record not an object", R"({"tlsInfo": "x"})", nullptr},
      {"nested field of the wrong type", R"({"tlsInfo": {"verify": "yes"}})", nullptr},
      {"plugins not an array", R"({"plugins": "kafka"})", nullptr},
      {"plugin name not a string", R"({"plugins": [1]})", nullptr},
      {"top level an array", "[]", nullptr},
      {"top level a string", R"("x")", nullptr},
      {"trailing data", R"({"port": "1"} {})", nullptr},
      {"extra brace", R"({"port": "1"}})", nullptr},
      {"empty file", "", nullptr},
      {"not JSON", "port=1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ConfigFile file(c.json);
    const auto [config, err] = LoadConfig(file.path());
    if (!c.expect) {
      EXPECT_TRUE(err);
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    c.expect(config);
  }
}

TEST(LoadConfig, NamesTheFieldOfTheWrongType) {
  const ConfigFile file(R"({"cluster": {"port": 2}})");
  const auto [config, err] = LoadConfig(file.path());
  EXPECT_EQ(err.text(), "cannot unmarshal number into field \"cluster.port\" of type string");
}

TEST(LoadConfig, ReportsAnUnreadableFile) {
  const auto [config, err] = LoadConfig("/nonexistent/zubrik.json");
  EXPECT_EQ(err.text(), "open /nonexistent/zubrik.json: No such file or directory");
  const auto [dirConfig, dirErr] = LoadConfig("/tmp");
  EXPECT_EQ(dirErr.text(), "read /tmp: Is a directory");
  const auto [endless, endlessErr] = LoadConfig("/dev/zero");
  EXPECT_EQ(endlessErr.text(), "read /dev/zero: file larger than 16777216 bytes");
}

}  // namespace
}  // namespace zubrik::broker
