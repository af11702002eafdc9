#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "broker/config.h"
#include "broker/log.h"
#include "tests/unit/broker/config/config_file.h"

namespace zubrik::broker {
namespace {

Result<Config> configure(std::vector<std::string> args) { return ConfigureConfig(args); }

TEST(ConfigureConfig, NoArgumentsGiveTheDefaults) {
  const auto [c, err] = configure({});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(c.Host, "0.0.0.0");
  EXPECT_EQ(c.Port, "1883");
  EXPECT_EQ(c.Worker, 1024);
  EXPECT_FALSE(c.Debug);
  EXPECT_EQ(c.Cluster.Port, "");
  EXPECT_EQ(c.Router, "");
  EXPECT_EQ(c.WsPort, "");
  EXPECT_EQ(c.TlsPort, "");
  EXPECT_TRUE(c.Plugins.empty());
  EXPECT_EQ(log.name(), "zubrik.Broker");
  EXPECT_FALSE(log.Enabled(logger::Level::Debug));
}

struct FlagCase {
  std::vector<std::string> args;
  std::int64_t worker;
  const char* port;
  bool debug;
};

TEST(ConfigureConfig, FlagsSetTheirSettings) {
  const FlagCase cases[] = {
      {{"-w", "0"}, 1024, "1883", false},
      {{"-w", "-3"}, -3, "1883", false},
      {{"--worker=010"}, 8, "1883", false},
      {{"-p", "2000", "-port", "3000"}, 1024, "3000", false},
      {{"-D=false"}, 1024, "1883", true},
      {{"-debug"}, 1024, "1883", true},
      {{"-d", "true", "-p", "2000"}, 1024, "1883", true},  // the flags end at "true"
      {{"-c=", "-p", "2000"}, 1024, "2000", false},        // no file named
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto [config, err] = configure(c.args);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(config.Worker, c.worker);
    EXPECT_EQ(config.Port, c.port);
    EXPECT_EQ(config.Debug, c.debug);
    EXPECT_EQ(log.Enabled(logger::Level::Debug), c.debug);
  }
}

TEST(ConfigureConfig, TheFileReplacesTheFlagsWhole) {
  const ConfigFile file(R"({"workerNum": 5, "cluster": {"port": "7000"}})");
  const auto [c, err] = configure({"-p", "2000", "-d", "-c", file.path()});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(c.Port, "");  // no TCP listener
  EXPECT_EQ(c.Host, "");
  EXPECT_EQ(c.Worker, 5);
  EXPECT_EQ(c.Cluster.Host, "0.0.0.0");
  EXPECT_FALSE(c.Debug);
  EXPECT_TRUE(log.Enabled(logger::Level::Debug)) << "the loggers keep the flags' preset";
}

TEST(ConfigureConfig, ReturnsTheFileAndCheckErrors) {
  const ConfigFile bad(R"({"workerNum": "10"})");
  EXPECT_TRUE(configure({"-c", bad.path()}).error);
  EXPECT_EQ(configure({"-r", "127.0.0.1:9000"}).error.text(), "cluster port is null");
  EXPECT_FALSE(configure({"-r", "127.0.0.1:9000", "-cp", "9001"}).error);
}

struct CheckCase {
  const char* name;
  Config in;
  const char* error;  // "" for none
};

Config with(std::function<void(Config&)> set) {
  Config c;
  set(c);
  return c;
}

TEST(Check, RefusesInconsistentSettings) {
  const CheckCase cases[] = {
      {"empty record", Config{}, ""},
      {"router without cluster port", with([](Config& c) { c.Router = "r:1"; }),
       "cluster port is null"},
      {"router with cluster port", with([](Config& c) {
         c.Router = "r:1";
         c.Cluster.Port = "2";
       }),
       ""},
      {"tls port without key", with([](Config& c) {
         c.TlsPort = "8883";
         c.TlsInfo.CertFile = "c";
       }),
       "tls config error, no cert or key file."},
      {"tls port without cert", with([](Config& c) {
         c.TlsPort = "8883";
         c.TlsInfo.KeyFile = "k";
       }),
       "tls config error, no cert or key file."},
      {"router error comes before tls error", with([](Config& c) {
         c.Router = "r:1";
         c.TlsPort = "8883";
       }),
       "cluster port is null"},
      {"ws port without path", with([](Config& c) { c.WsPort = "8080"; }),
       "wsPath is empty: a WebSocket port needs a path (-wsp or \"wsPath\")"},
      {"ws path without slash", with([](Config& c) {
         c.WsPort = "8080";
         c.WsPath = "mqtt";
       }),
       "wsPath \"mqtt\" must begin with \"/\""},
      {"ws path of a profiling page", with([](Config& c) {
         c.WsPort = "8080";
         c.WsPath = "/debug/pprof/profile";
       }),
       "wsPath \"/debug/pprof/profile\" is taken by the profiling pages"},
      {"ws path alone", with([](Config& c) { c.WsPath = ""; }), ""},
      {"ws port and path", with([](Config& c) {
         c.WsPort = "8080";
         c.WsPath = "/mqtt";
       }),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = c.in;
    EXPECT_EQ(config.check().text(), c.error);
  }
}

TEST(Check, FillsDefaults) {
  Config c;
  c.Port = "1";
  c.Cluster.Port = "2";
  c.TlsPort = "3";
  c.TlsInfo.CertFile = "c";
  c.TlsInfo.KeyFile = "k";
  ASSERT_FALSE(c.check());
  EXPECT_EQ(c.Worker, 1024);
  EXPECT_EQ(c.Host, "0.0.0.0");
  EXPECT_EQ(c.Cluster.Host, "0.0.0.0");
  EXPECT_EQ(c.TlsHost, "0.0.0.0");

  Config kept;
  kept.Worker = -3;
  kept.Port = "1";
  kept.Host = "127.0.0.1";
  kept.TlsHost = "x";  // without a TLS port nothing is filled
  ASSERT_FALSE(kept.check());
  EXPECT_EQ(kept.Worker, -3);
  EXPECT_EQ(kept.Host, "127.0.0.1");
  EXPECT_EQ(kept.Cluster.Host, "");
}

}  // namespace
}  // namespace zubrik::broker
