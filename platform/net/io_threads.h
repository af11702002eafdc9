// The io threads: one io_context per thread, so that a worker and the
// connections it serves can stay on one thread and hand-offs between them
// cost no wake-up of another thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace zubrik::net {

namespace asio = boost::asio;

// Everything made on these executors (streams, pools, timers) must be
// destroyed before the IoThreads, which stops and destroys the contexts.
class IoThreads {
 public:
  // `count` contexts (at least one); by default one per processor that the
  // process may run on.
  explicit IoThreads(std::size_t count = ProcessorCount());
  ~IoThreads();  // stops and joins

  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // The number of processors in the process's affinity mask (at least 1).
  static std::size_t ProcessorCount();

  std::size_t size() const noexcept { return contexts_.size(); }

  // The executor of context `i mod size()`.
  asio::any_io_executor executor(std::size_t i) const;
  // Every context's executor, in order.
  std::vector<asio::any_io_executor> executors() const;
  // The contexts in turn (thread-safe), for spreading new connections.
  asio::any_io_executor next();

  // Starts one thread per context. The contexts run until Stop, even when idle.
  void Run();
  // Lets every context return, abandoning the work still queued.
  void Stop();
  // Waits for the threads that Run started.
  void Join();

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace zubrik::net
