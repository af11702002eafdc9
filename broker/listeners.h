// The accept loop that every listener runs, apart from its socket so that
// its back-off can be driven by a test.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

#include "platform/net/stream.h"
#include "platform/net/tcp.h"

namespace zubrik::broker {

namespace asio = boost::asio;

// Back-off of an accept loop after a temporary failure: 1 s when the loop
// begins, ACCEPT_MIN_SLEEP after every accepted connection, doubled after
// each temporary failure up to ACCEPT_MAX_SLEEP.
inline constexpr std::chrono::milliseconds ACCEPT_START_SLEEP{1000};
inline constexpr std::chrono::milliseconds ACCEPT_MIN_SLEEP{100};
inline constexpr std::chrono::milliseconds ACCEPT_MAX_SLEEP{10000};
// The time limit of Broker::Handshake.
inline constexpr std::chrono::seconds DEFAULT_TLS_TIMEOUT{5};

// Waits for the next connection of a listener.
using AcceptNext = std::function<asio::awaitable<net::AcceptResult>()>;

struct AcceptHooks {
  AcceptNext accept;
  // Starts the task of an accepted connection and returns at once.
  std::function<void(net::StreamPtr)> serve;
  // Sleeps after a failure.
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};

// Accepts connections for ever. A temporary failure (see
// net::IsTemporaryAcceptError) is logged and slept off; any other is logged
// and the next accept follows after ACCEPT_MIN_SLEEP, the back-off unchanged.
asio::awaitable<void> acceptLoop(AcceptHooks hooks);

}  // namespace zubrik::broker
