// The worker pool: a fixed set of workers, each a coroutine fed by its own
// unbuffered queue. A key always selects the same worker, so tasks under one
// key run one at a time, in hand-off order.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "pool/task.h"

namespace zubrik::pool {

class WorkerPool {
 public:
  using TaskChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Task)>;
  // Learns of an exception that escaped a task.
  using FailureHandler = std::function<void(const std::exception_ptr&)>;

  // A pool of `maxWorkers` workers (1 when below 1), started at once. Worker i
  // runs on executors[i mod executors.size()], so that it shares a thread with
  // the connections placed there (see WorkerExecutor). In the broker the pool
  // lives as long as the process; elsewhere destroy it before the executors'
  // contexts (it destroys its waiting workers with it), once they have stopped.
  // A task that throws is handed to `onFailure` (when set), and its worker
  // goes on with the next task.
  static std::shared_ptr<WorkerPool> New(std::int64_t maxWorkers,
                                         std::vector<asio::any_io_executor> executors,
                                         FailureHandler onFailure = nullptr);

  // Hands `task` to the worker that `uid` selects and returns once that worker
  // has taken it; an absent task returns at once. `uid` need only live until
  // the call returns its awaitable's first suspension, i.e. co_await it at
  // once. Never call from a task that runs on the pool: the hand-off could land
  // on its own worker's queue and wait for ever.
  asio::awaitable<void> Submit(std::string_view uid, Task task);

  std::int64_t maxWorkers() const noexcept { return maxWorkers_; }

  // 64-bit FNV-1a over the key's bytes.
  static std::uint64_t Hash(std::string_view uid) noexcept;
  // The worker that `uid` selects: Hash(uid) mod maxWorkers.
  std::size_t WorkerIndex(std::string_view uid) const noexcept;
  // The executor that the selected worker runs on.
  const asio::any_io_executor& WorkerExecutor(std::string_view uid) const noexcept;

 private:
  WorkerPool(std::int64_t maxWorkers, std::vector<asio::any_io_executor> executors,
             FailureHandler onFailure);
  void dispatch();
  void startWorker(TaskChannel& taskChan, const asio::any_io_executor& executor);

  std::int64_t maxWorkers_;
  std::vector<asio::any_io_executor> executors_;
  std::vector<std::unique_ptr<TaskChannel>> taskQueue_;
  FailureHandler onFailure_;
};

}  // namespace zubrik::pool
