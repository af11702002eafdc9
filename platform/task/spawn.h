// Detached tasks with a boundary: every task that nobody awaits is started
// through Spawn, so that an exception escaping it is caught where the task
// ends and handed to the code that owns the task (to log it and close what
// the task served) instead of vanishing with the task or taking its io
// thread down.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <string>
#include <utility>

namespace zubrik::task {

namespace asio = boost::asio;

// The text of an escaped exception: its what(), or a fixed text for an
// exception of another type.
inline std::string What(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Starts `task` on `executor` and returns at once. Should an exception
// escape the task, `onFailure(std::exception_ptr)` runs on the task's
// executor after the task's frame is gone; it must not throw. The task and
// `onFailure` hold whatever the task needs (typically a shared_ptr to its
// owner).
template <class Executor, class OnFailure>
void Spawn(const Executor& executor, asio::awaitable<void> task, OnFailure onFailure) {
  asio::co_spawn(executor, std::move(task),
                 [onFailure = std::move(onFailure)](const std::exception_ptr& failure) mutable {
                   if (failure) onFailure(failure);
                 });
}

}  // namespace zubrik::task
