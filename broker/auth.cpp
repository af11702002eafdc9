#include "broker/auth.h"

#include "broker/broker.h"

namespace zubrik::broker {

asio::awaitable<bool> CheckTopicAuth(const client& c, [[maybe_unused]] int access,
                                     [[maybe_unused]] std::string_view topic) {
  if (c.typ != CLIENT) co_return true;
  if (!c.broker->pluginAuthHTTP) co_return true;
  // The HTTP plugin's CheckACL(c.info.username, "pub" for PUB and "sub"
  // otherwise, topic) answers here. The plugin cannot be switched on before it
  // is built; a check that cannot be asked refuses.
  co_return false;
}

}  // namespace zubrik::broker
