// The handler table's matching and the WebSocket upgrade checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net/http.h"
#include "platform/net/websocket.h"

namespace zubrik::net::http {
namespace {

// A handler that answers with its own name.
Handler Named(std::string name) {
  return [name](Exchange& exchange) -> asio::awaitable<void> {
    (void)co_await exchange.Respond(Response::Text(kStatusOK, name));
  };
}

TEST(Handlers, ExactPathsSubtreesAndTheLongestMatch) {
  Handlers handlers;
  for (const char* path : {"/debug/pprof/", "/debug/pprof/profile", "/mqtt", "/a/b/"}) {
    ASSERT_FALSE(handlers.Handle(path, Named(path))) << path;
  }
  struct Case {
    const char* path;
    const char* handler;  // null: 404
  };
  const Case cases[] = {
      {"/debug/pprof/profile", "/debug/pprof/profile"},
      {"/debug/pprof/", "/debug/pprof/"},
      {"/debug/pprof/heap", "/debug/pprof/"},
      {"/debug/pprof/profile/more", "/debug/pprof/"},
      {"/debug/pprof", nullptr},
      {"/mqtt", "/mqtt"},
      {"/mqtt/", nullptr},
      {"/mqttx", nullptr},
      {"/a/b/c/d", "/a/b/"},
      {"/a/", nullptr},
      {"/", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const HandlerPtr found = handlers.Find(c.path);
    if (c.handler == nullptr) {
      EXPECT_FALSE(found) << c.path;
      continue;
    }
    ASSERT_TRUE(found) << c.path;
    EXPECT_EQ(found, handlers.Find(c.handler)) << c.path;
  }
}

TEST(Handlers, RefusesAnEmptyOrTakenPathWithAnError) {
  Handlers handlers;
  ASSERT_FALSE(handlers.Handle("/", Named("root")));
  EXPECT_TRUE(handlers.Handle("", Named("empty")));
  const Error taken = handlers.Handle("/", Named("again"));
  EXPECT_EQ(taken.text(), "http: multiple registrations for /");
  EXPECT_TRUE(handlers.Find("/anything"));
}

Request Upgrade(std::vector<std::pair<std::string, std::string>> changes) {
  Request request;
  request.method = "GET";
  request.target = "/mqtt";
  request.headers = {{"Host", "h"},
                     {"Upgrade", "websocket"},
                     {"Connection", "keep-alive, Upgrade"},
                     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                     {"Sec-WebSocket-Version", "13"},
                     {"Origin", "http://example.com"}};
  for (auto& [name, value] : changes) {
    if (name == "method") {
      request.method = value;
      continue;
    }
    std::erase_if(request.headers, [&](const auto& h) { return h.first == name; });
    if (!value.empty()) request.headers.emplace_back(name, value);
  }
  return request;
}

TEST(CheckUpgrade, RefusesInOrderAndNamesASingleSubprotocol) {
  struct Case {
    const char* name;
    Request request;
    int status;
    std::string protocol;
  };
  const Case cases[] = {
      {"plain", Upgrade({}), kStatusSwitchingProtocols, ""},
      {"POST, also without origin", Upgrade({{"method", "POST"}, {"Origin", ""}}),
       kStatusMethodNotAllowed, ""},
      {"no Upgrade", Upgrade({{"Upgrade", ""}}), kStatusBadRequest, ""},
      {"Upgrade other", Upgrade({{"Upgrade", "h2c"}}), kStatusBadRequest, ""},
      {"no Connection token", Upgrade({{"Connection", "keep-alive"}}), kStatusBadRequest, ""},
      {"no key", Upgrade({{"Sec-WebSocket-Key", ""}}), kStatusBadRequest, ""},
      {"version 8", Upgrade({{"Sec-WebSocket-Version", "8"}}), kStatusBadRequest, ""},
      {"no origin", Upgrade({{"Origin", ""}}), kStatusForbidden, ""},
      {"origin null", Upgrade({{"Origin", "null"}}), kStatusForbidden, ""},
      {"origin without scheme", Upgrade({{"Origin", "example.com"}}), kStatusForbidden, ""},
      {"origin a path", Upgrade({{"Origin", "/page"}}), kStatusSwitchingProtocols, ""},
      {"origin another scheme", Upgrade({{"Origin", "chrome-extension://abc"}}),
       kStatusSwitchingProtocols, ""},
      {"bad origin before two protocols",
       Upgrade({{"Origin", "null"}, {"Sec-WebSocket-Protocol", "a, b"}}), kStatusForbidden, ""},
      {"two protocols", Upgrade({{"Sec-WebSocket-Protocol", "mqtt, mqttv3.1"}}), kStatusBadRequest,
       ""},
      {"one protocol", Upgrade({{"Sec-WebSocket-Protocol", " mqtt "}}), kStatusSwitchingProtocols,
       "mqtt"},
      {"any one protocol", Upgrade({{"Sec-WebSocket-Protocol", "chat"}}), kStatusSwitchingProtocols,
       "chat"},
  };
  for (const Case& c : cases) {
    const ws::UpgradeCheck check = ws::CheckUpgrade(c.request);
    EXPECT_EQ(check.status, c.status) << c.name;
    EXPECT_EQ(check.protocol, c.protocol) << c.name;
    EXPECT_EQ(check.body.empty(),
              c.status == kStatusForbidden || c.status == kStatusSwitchingProtocols)
        << c.name;
  }
}

TEST(CheckUpgrade, AcceptKeyOfTheStandardsExample) {
  EXPECT_EQ(ws::AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace zubrik::net::http
