#include "pool/fixpool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zubrik::pool {
namespace {

// Runs `test` on `io` until it ends; the pool's workers never end by themselves.
void RunUntilDone(asio::io_context& io, asio::awaitable<void> test) {
  asio::co_spawn(io, std::move(test), [&io](std::exception_ptr error) {
    io.stop();
    if (error) std::rethrow_exception(error);
  });
  io.run();
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(WorkerPool, HashesKeysWithFnv1a) {
  struct Case {
    std::string key;
    std::uint64_t hash;
    std::size_t worker;  // of 1024
  };
  const Case cases[] = {
      {"", 0xcbf29ce484222325ULL, 805},
      {"a", 0xaf63dc4c8601ec8cULL, 140},
  };
  asio::io_context io;
  auto pool = WorkerPool::New(1024, {io.get_executor()});
  for (const auto& c : cases) {
    EXPECT_EQ(WorkerPool::Hash(c.key), c.hash) << '"' << c.key << '"';
    EXPECT_EQ(pool->WorkerIndex(c.key), c.worker) << '"' << c.key << '"';
  }
}

TEST(WorkerPool, BelowOneWorkerMakesOne) {
  asio::io_context io;
  for (std::int64_t n : {0, -5}) {
    auto pool = WorkerPool::New(n, {io.get_executor()});
    EXPECT_EQ(pool->maxWorkers(), 1);
    EXPECT_EQ(pool->WorkerIndex("anything"), 0u);
  }
}

TEST(WorkerPool, PlacesWorkersOnExecutorsInTurn) {
  asio::io_context a, b;
  auto pool = WorkerPool::New(1024, {a.get_executor(), b.get_executor()});
  // Worker 805 (the empty key) runs on executor 805 mod 2, worker 140 ("a") on 0.
  EXPECT_TRUE(pool->WorkerExecutor("") == asio::any_io_executor(b.get_executor()));
  EXPECT_TRUE(pool->WorkerExecutor("a") == asio::any_io_executor(a.get_executor()));
}

// With one worker every task runs alone, in hand-off order, even when tasks
// suspend and keys differ.
TEST(WorkerPool, OneWorkerRunsTasksAloneInOrder) {
  asio::io_context io;
  auto pool = WorkerPool::New(1, {io.get_executor()});
  std::vector<int> events;  // +i at start, -i at end
  constexpr int kTasks = 20;
  // Coroutine lambdas are named: their captures must outlive the coroutine.
  auto test = [&]() -> asio::awaitable<void> {
    for (int i = 1; i <= kTasks; ++i) {
      co_await pool->Submit("key" + std::to_string(i), [&events, i]() -> asio::awaitable<void> {
        events.push_back(i);
        co_await Sleep(std::chrono::milliseconds(i % 3));
        events.push_back(-i);
      });
    }
    co_await pool->Submit("last", [&]() -> asio::awaitable<void> { co_return; });
  };
  RunUntilDone(io, test());
  ASSERT_EQ(events.size(), 2u * kTasks);
  for (int i = 1; i <= kTasks; ++i) {
    EXPECT_EQ(events[2 * (i - 1)], i);
    EXPECT_EQ(events[2 * (i - 1) + 1], -i);
  }
}

// A busy worker holds back the next hand-off until it takes the task; an
// absent task returns at once all the same.
TEST(WorkerPool, SubmitWaitsForABusyWorker) {
  asio::io_context io;
  auto pool = WorkerPool::New(1, {io.get_executor()});
  asio::steady_timer release(io, asio::steady_timer::time_point::max());
  bool firstDone = false;
  bool secondHanded = false;
  auto second = [&]() -> asio::awaitable<void> {
    co_await pool->Submit("y", [&]() -> asio::awaitable<void> { co_return; });
    secondHanded = true;
  };
  auto test = [&]() -> asio::awaitable<void> {
    co_await pool->Submit("x", [&]() -> asio::awaitable<void> {
      boost::system::error_code ignored;
      co_await release.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      firstDone = true;
    });

    asio::co_spawn(io, second(), asio::detached);

    co_await pool->Submit("z", nullptr);  // returns although the worker is busy
    co_await Sleep(std::chrono::milliseconds(20));
    EXPECT_FALSE(secondHanded);

    release.cancel();
    while (!secondHanded) co_await Sleep(std::chrono::milliseconds(1));
    EXPECT_TRUE(firstDone);
  };
  RunUntilDone(io, test());
}

// A task that throws is reported, and its worker takes the next task.
TEST(WorkerPool, AWorkerOutlivesAFailingTask) {
  asio::io_context io;
  std::vector<std::string> failures;
  auto pool = WorkerPool::New(1, {io.get_executor()}, [&](const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      failures.emplace_back(e.what());
    }
  });
  bool ranAfter = false;
  auto test = [&]() -> asio::awaitable<void> {
    co_await pool->Submit("k", []() -> asio::awaitable<void> {
      throw std::runtime_error("handler failed");
      co_return;
    });
    co_await pool->Submit("k", [&]() -> asio::awaitable<void> {
      ranAfter = true;
      co_return;
    });
    while (!ranAfter) co_await Sleep(std::chrono::milliseconds(1));
  };
  RunUntilDone(io, test());
  EXPECT_EQ(failures, std::vector<std::string>{"handler failed"});
}

TEST(Task, KeepsItsCapturesUntilDestroyed) {
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  std::vector<char> big(1000, 'x');  // too large to live inline
  int sum = 0;
  Task small = [a, b, &sum]() -> asio::awaitable<void> {
    sum += *a + *b;
    co_return;
  };
  Task large = [big, &sum]() -> asio::awaitable<void> {
    sum += static_cast<int>(big.size());
    co_return;
  };
  Task moved = std::move(small);
  EXPECT_FALSE(small);
  EXPECT_EQ(a.use_count(), 2);

  asio::io_context io;
  auto test = [&]() -> asio::awaitable<void> {
    co_await moved();
    co_await large();
  };
  RunUntilDone(io, test());
  EXPECT_EQ(sum, 1003);
  moved = nullptr;
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(b.use_count(), 1);
}

}  // namespace
}  // namespace zubrik::pool
