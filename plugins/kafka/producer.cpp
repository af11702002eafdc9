#include "plugins/kafka/producer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>

namespace zubrik::plugins::kafka {

namespace {

// The pause between two offers to a full queue: short against the limit,
// long enough that a stalled producer costs next to nothing.
constexpr std::chrono::milliseconds kRetryWait{10};

}  // namespace

asio::awaitable<Error> publish(Producer& producer, const std::string& topic, std::string_view key,
                               const Elements& e, std::chrono::milliseconds limit) {
  std::string value;
  AppendJSON(value, e);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<asio::steady_timer> timer;
  for (;;) {
    Error failure;
    switch (producer.Produce(topic, key, value, failure)) {
      case Producer::Offer::Taken:
        co_return Error{};
      case Producer::Offer::Failed:
        co_return failure;
      case Producer::Offer::QueueFull:
        break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return Error("send to kafka time out");
    if (!timer) timer.emplace(co_await asio::this_coro::executor);
    timer->expires_at(std::min(now + kRetryWait, deadline));
    (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace zubrik::plugins::kafka
