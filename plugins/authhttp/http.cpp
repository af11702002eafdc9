#include "plugins/authhttp/http.h"

#include <memory>
#include <utility>

#include "logger/logger.h"
#include "plugins/authhttp/client.h"
#include "plugins/authhttp/form.h"
#include "plugins/settings.h"

namespace zubrik::plugins::authhttp {

namespace {

constexpr long kAllowed = 200;

// Made when the program starts, before the root logger exists: always the
// production preset, whatever the debug switch says.
const logger::Logger log = logger::Get().Named("http");

Config config;
// Made once, by the first Init; lives as long as the process.
std::unique_ptr<HttpClient> httpClient;

}  // namespace

void Init() {
  Config read;
  const json::Member members[] = {
      {"auth", &read.AuthURL}, {"onSubscribe", &read.ACLURL}, {"onPublish", &read.SuperURL}};
  LoadSettings(log, kConfigFile, members);
  config = std::move(read);
  if (httpClient) return;
  auto [client, err] = HttpClient::New();
  if (err) log.Fatal("new http client error", {logger::Err(err)});
  httpClient = std::move(client);
}

asio::awaitable<bool> CheckAuth(std::string_view clientID, std::string_view username,
                                std::string_view password) {
  Request request{config.AuthURL, true, {}};
  AppendFormPair(request.form, "username", username);
  AppendFormPair(request.form, "password", password);
  AppendFormPair(request.form, "clientid", clientID);
  const Result<long> status = co_await httpClient->Do(std::move(request));
  if (status.error) {
    log.Error("request acl: ", {logger::Err(status.error)});
    co_return false;
  }
  co_return status.value == kAllowed;
}

asio::awaitable<bool> CheckACL(std::string_view username, std::string_view access,
                               std::string_view topic) {
  std::string query;
  AppendFormPair(query, "username", username);
  AppendFormPair(query, "access", access);
  AppendFormPair(query, "topic", topic);
  Request request{config.ACLURL + "?" + query, false, {}};
  const Result<long> status = co_await httpClient->Do(std::move(request));
  co_return !status.error && status.value == kAllowed;
}

}  // namespace zubrik::plugins::authhttp
