#include "platform/net/io_threads.h"

#include <sched.h>

#include <algorithm>

#include "platform/net/stream_base.h"

namespace zubrik::net {

IoThreads::IoThreads(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  contexts_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Each context is run by one thread, which a hint of 1 tells asio. It
    // keeps asio's locking (other threads still post here and use sockets of
    // this context); it only enables the single-thread fast path: a handler
    // posted from the context's own thread goes to a thread-private queue,
    // without the lock or a wake-up, and runs after the current handler.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
  }
}

IoThreads::~IoThreads() {
  Stop();
  Join();
}

std::size_t IoThreads::ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

asio::any_io_executor IoThreads::executor(std::size_t i) const {
  return contexts_[i % contexts_.size()]->get_executor();
}

std::vector<asio::any_io_executor> IoThreads::executors() const {
  std::vector<asio::any_io_executor> all;
  all.reserve(contexts_.size());
  for (const auto& context : contexts_) all.push_back(context->get_executor());
  return all;
}

asio::any_io_executor IoThreads::next() {
  return executor(next_.fetch_add(1, std::memory_order_relaxed));
}

void IoThreads::Run() {
  for (auto& context : contexts_) {
    guards_.push_back(asio::make_work_guard(*context));
    threads_.emplace_back([ctx = context.get()] {
      StreamBase::BindTurnFlush(ctx->get_executor());
      ctx->run();
    });
  }
}

void IoThreads::Stop() {
  guards_.clear();
  for (auto& context : contexts_) context->stop();
}

void IoThreads::Join() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace zubrik::net
