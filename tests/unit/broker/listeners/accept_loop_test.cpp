#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <deque>
#include <vector>

#include "broker/listeners.h"

namespace zubrik::broker {
namespace {

using std::chrono::milliseconds;

constexpr int kAccepted = 0;

// Runs the accept loop over a script of accept outcomes (an errno, or
// kAccepted) and returns the sleeps it asked for, marking each accepted
// connection with a sleep of -1 ms so that the order shows.
std::vector<milliseconds> run(std::deque<int> script) {
  asio::io_context io;
  std::vector<milliseconds> trace;
  asio::steady_timer never(io);
  AcceptHooks hooks{
      .accept = [&]() -> asio::awaitable<net::AcceptResult> {
        if (script.empty()) {
          io.stop();
          never.expires_at(asio::steady_timer::time_point::max());
          co_await never.async_wait(asio::use_awaitable);
        }
        const int outcome = script.front();
        script.pop_front();
        if (outcome == kAccepted) co_return net::AcceptResult{};
        co_return net::AcceptResult{nullptr,
                                    net::ErrorCode(outcome, boost::system::system_category())};
      },
      .serve = [&](net::StreamPtr) { trace.push_back(milliseconds(-1)); },
      .sleep = [&](milliseconds d) -> asio::awaitable<void> {
        trace.push_back(d);
        co_return;
      },
  };
  asio::co_spawn(io, acceptLoop(std::move(hooks)), asio::detached);
  io.run();
  return trace;
}

std::vector<milliseconds> ms(std::initializer_list<long> values) {
  std::vector<milliseconds> out;
  for (long v : values) out.emplace_back(v);
  return out;
}

TEST(AcceptLoop, TemporaryFailuresAfterStartSleepFromOneSecondDoublingToTen) {
  EXPECT_EQ(run({EINTR, EMFILE, EAGAIN, ECONNRESET, ECONNABORTED, ETIMEDOUT, EINTR}),
            ms({1000, 2000, 4000, 8000, 10000, 10000, 10000}));
}

TEST(AcceptLoop, AnAcceptResetsTheBackOffToOneHundredMilliseconds) {
  EXPECT_EQ(run({EINTR, EINTR, kAccepted, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE,
                 EMFILE, EMFILE, kAccepted, EAGAIN}),
            ms({1000, 2000, -1, 100, 200, 400, 800, 1600, 3200, 6400, 10000, 10000, -1, 100}));
}

// A failure that does not pass by itself (no descriptors or memory left
// system-wide) pauses the shortest time, so that the loop does not spin.
TEST(AcceptLoop, OtherFailuresPauseTheShortestTimeAndKeepTheBackOff) {
  EXPECT_EQ(run({EINTR, ENFILE, ENOBUFS, ENOMEM, EINTR, kAccepted, ENFILE, EINTR}),
            ms({1000, 100, 100, 100, 2000, -1, 100, 100}));
}

}  // namespace
}  // namespace zubrik::broker
