// The broker's tasks that nobody awaits. Each is started with a boundary
// that logs an exception escaping it and closes what the task served, so
// that a failing task neither vanishes unnoticed nor leaves its connection
// half alive.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <string_view>

#include "broker/client.h"
#include "platform/net/stream.h"

namespace zubrik::broker {

// Logs an exception that ended the task `name` ("task failed: ");
// `clientID` names the client the task served, empty for none.
void logTaskFailure(const std::exception_ptr& failure, std::string_view name,
                    std::string_view clientID = {});

// A task of the broker itself, named by `name` (a literal) in the log.
void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task,
           std::string_view name);
// A task that serves `owner`: on failure the client is closed too.
void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, ClientPtr owner);
// A task that serves a connection not yet admitted: on failure it is closed.
void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, net::StreamPtr owner);

}  // namespace zubrik::broker
