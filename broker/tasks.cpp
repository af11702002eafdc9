#include "broker/tasks.h"

#include <utility>

#include "broker/log.h"
#include "logger/logger.h"
#include "platform/task/spawn.h"

namespace zubrik::broker {
namespace {

// Holds the client until its closing sequence has run.
asio::awaitable<void> closeClient(ClientPtr owner) { co_await owner->Close(); }

}  // namespace

void logTaskFailure(const std::exception_ptr& failure, std::string_view name,
                    std::string_view clientID) {
  log.Error("task failed: ", {logger::Err(Error(zubrik::task::What(failure))),
                              logger::String("task", name), logger::String("ClientID", clientID)});
}

void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task,
           std::string_view name) {
  zubrik::task::Spawn(executor, std::move(task),
                      [name](const std::exception_ptr& failure) { logTaskFailure(failure, name); });
}

void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, ClientPtr owner) {
  zubrik::task::Spawn(
      executor, std::move(task),
      [executor, owner = std::move(owner)](const std::exception_ptr& failure) mutable {
        logTaskFailure(failure, "client", owner->info.clientID);
        spawn(executor, closeClient(std::move(owner)), "close");
      });
}

void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task,
           net::StreamPtr owner) {
  zubrik::task::Spawn(executor, std::move(task),
                      [owner = std::move(owner)](const std::exception_ptr& failure) {
                        logTaskFailure(failure, "connection");
                        owner->Close();
                      });
}

}  // namespace zubrik::broker
