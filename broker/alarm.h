// A timer that another thread can ring: the wait of a dialled link's ping
// task, which the link's closing must cut short wherever that closing runs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>

namespace zubrik::broker {

namespace asio = boost::asio;

class Alarm : public std::enable_shared_from_this<Alarm> {
 public:
  // `executor` must run one handler at a time (an io thread's context).
  explicit Alarm(asio::any_io_executor executor) : timer_(std::move(executor)) {}

  // Waits `period` on the alarm's executor, which the caller must be running
  // on. False when Ring came first, before the wait or during it.
  asio::awaitable<bool> Wait(std::chrono::nanoseconds period);

  // Ends the current wait and every later one at once. Any thread, any time.
  void Ring();

  bool rung() const noexcept { return rung_.load(std::memory_order_acquire); }

 private:
  asio::steady_timer timer_;
  std::atomic<bool> rung_{false};
};

}  // namespace zubrik::broker
