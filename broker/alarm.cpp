#include "broker/alarm.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zubrik::broker {

asio::awaitable<bool> Alarm::Wait(std::chrono::nanoseconds period) {
  timer_.expires_after(period);
  // Checked after arming and with no suspension before the wait begins: a
  // Ring whose cancel has not run yet runs after this on the same executor
  // and so finds the wait pending.
  if (rung()) co_return false;
  (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !rung();
}

void Alarm::Ring() {
  rung_.store(true, std::memory_order_release);
  // The timer belongs to its executor's thread: cancel it there.
  asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

}  // namespace zubrik::broker
