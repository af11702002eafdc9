// The HTTP plugin: web endpoints decide whether a client may log in and
// whether it may publish to a topic or subscribe to a filter. Every question
// is one request, and only the answer's status counts: 200 allows.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace zubrik::plugins::authhttp {

namespace asio = boost::asio;

// The plugin's settings file, relative to the working directory.
inline constexpr std::string_view kConfigFile = "plugins/authhttp/http.json";

struct Config {
  std::string AuthURL;   // "auth": decides logins
  std::string ACLURL;    // "onSubscribe": decides publishing and subscribing alike
  std::string SuperURL;  // "onPublish": accepted, never used
};

// Reads kConfigFile into the plugin's settings and makes the process's HTTP
// client. A file that cannot be read or decoded ends the process (fatal
// record, exit status 1). Call it on the main thread before any check.
void Init();

// True when the endpoint "auth" answers 200 to the form POST of username,
// password and clientid. A request that gets no response is logged
// ("request acl: ") and refuses.
asio::awaitable<bool> CheckAuth(std::string_view clientID, std::string_view username,
                                std::string_view password);

// True when the endpoint "onSubscribe" answers 200 to the GET of the query
// username, access ("pub" or "sub") and topic; no response refuses.
asio::awaitable<bool> CheckACL(std::string_view username, std::string_view access,
                               std::string_view topic);

}  // namespace zubrik::plugins::authhttp
