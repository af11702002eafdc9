#include "broker/events.h"

#include <utility>

#include "plugins/elements.h"
#include "plugins/kafka/kafka.h"

namespace zubrik::broker {

asio::awaitable<void> ReportEvent(const client& c, std::string_view action, std::string_view topic,
                                  std::string_view payload) {
  plugins::Elements e = plugins::NewElements(c.info.clientID, c.info.username, action);
  e.Topic = topic;
  e.Payload = payload;
  co_await plugins::kafka::Publish(std::move(e));
}

}  // namespace zubrik::broker
