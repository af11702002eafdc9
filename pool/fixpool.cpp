#include "pool/fixpool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/task/spawn.h"

namespace zubrik::pool {

namespace {

constexpr std::uint64_t kFnvOffsetBasis = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

// The worker loop. Destroying the queue destroys the waiting loop with it.
asio::awaitable<void> runWorker(WorkerPool::TaskChannel& taskChan,
                                const WorkerPool::FailureHandler& onFailure) {
  for (;;) {
    auto [error, task] = co_await taskChan.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) {
      co_return;  // the queue was closed: only when the process ends
    }
    std::exception_ptr failure;
    try {
      co_await task();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && onFailure) onFailure(failure);
  }
}

}  // namespace

std::shared_ptr<WorkerPool> WorkerPool::New(std::int64_t maxWorkers,
                                            std::vector<asio::any_io_executor> executors,
                                            FailureHandler onFailure) {
  if (maxWorkers < 1) maxWorkers = 1;
  if (executors.empty()) throw std::invalid_argument("worker pool without executors");
  std::shared_ptr<WorkerPool> pool(
      new WorkerPool(maxWorkers, std::move(executors), std::move(onFailure)));
  pool->dispatch();
  return pool;
}

WorkerPool::WorkerPool(std::int64_t maxWorkers, std::vector<asio::any_io_executor> executors,
                       FailureHandler onFailure)
    : maxWorkers_(maxWorkers), executors_(std::move(executors)), onFailure_(std::move(onFailure)) {
  taskQueue_.reserve(static_cast<std::size_t>(maxWorkers_));
}

void WorkerPool::dispatch() {
  for (std::size_t i = 0; i < static_cast<std::size_t>(maxWorkers_); ++i) {
    const auto& executor = executors_[i % executors_.size()];
    // Capacity 0: a send completes only once the worker has taken the task.
    taskQueue_.push_back(std::make_unique<TaskChannel>(executor, 0));
    startWorker(*taskQueue_.back(), executor);
  }
}

void WorkerPool::startWorker(TaskChannel& taskChan, const asio::any_io_executor& executor) {
  // The loop itself only waits on its queue; a task's failure is caught
  // inside it, so that the worker lives on.
  task::Spawn(executor, runWorker(taskChan, onFailure_), [this](const std::exception_ptr& failure) {
    if (onFailure_) onFailure_(failure);
  });
}

std::uint64_t WorkerPool::Hash(std::string_view uid) noexcept {
  std::uint64_t hash = kFnvOffsetBasis;
  for (unsigned char byte : uid) {
    hash ^= byte;
    hash *= kFnvPrime;
  }
  return hash;
}

std::size_t WorkerPool::WorkerIndex(std::string_view uid) const noexcept {
  return static_cast<std::size_t>(Hash(uid) % static_cast<std::uint64_t>(maxWorkers_));
}

const asio::any_io_executor& WorkerPool::WorkerExecutor(std::string_view uid) const noexcept {
  return executors_[WorkerIndex(uid) % executors_.size()];
}

asio::awaitable<void> WorkerPool::Submit(std::string_view uid, Task task) {
  const std::uint64_t hash = Hash(uid);
  if (!task) co_return;
  auto& queue =
      *taskQueue_[static_cast<std::size_t>(hash % static_cast<std::uint64_t>(maxWorkers_))];
  // The queue is never closed, so the send cannot fail.
  co_await queue.async_send(boost::system::error_code{}, std::move(task),
                            asio::as_tuple(asio::use_awaitable));
}

}  // namespace zubrik::pool
