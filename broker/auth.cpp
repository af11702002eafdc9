#include "broker/auth.h"

#include "plugins/authhttp/http.h"

namespace zubrik::broker {

asio::awaitable<bool> CheckTopicAuth(const client& c, Access access, std::string_view topic) {
  if (!asksTopicAuth(c)) co_return true;
  co_return co_await plugins::authhttp::CheckACL(c.info.username,
                                                 access == Access::PUB ? "pub" : "sub", topic);
}

}  // namespace zubrik::broker
