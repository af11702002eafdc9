#include "broker/delivery.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <random>
#include <thread>
#include <utility>

#include "broker/copies.h"
#include "broker/log.h"
#include "broker/subscribe.h"
#include "broker/tasks.h"
#include "logger/logger.h"

namespace zubrik::broker {
namespace {

// Fewer copies than this are written on the routing task itself: handing a
// batch to another io thread costs a wake-up there and one back. Measured on
// 15 io threads, 16 copies went out faster from one thread, 32 about as
// fast either way, 64 and more faster spread.
constexpr std::size_t kSpreadMin = 32;

// A uniformly drawn whole number from 0 to n - 1, n above 0. Each thread
// keeps its own generator, so that workers never wait for each other here.
std::size_t draw(std::size_t n) {
  thread_local std::mt19937_64 r(
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
      std::hash<std::thread::id>{}(std::this_thread::get_id()));
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(r);
}

// The execution context behind an executor: in the broker, one io thread.
const asio::execution_context* contextOf(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context);
}

}  // namespace

// ---- the stock -------------------------------------------------------------

// A thread keeps as many Deliveries as it once had messages in delivery at
// the same time.
struct Delivery::Stock {
  Stock() = default;
  Stock(const Stock&) = delete;
  Stock& operator=(const Stock&) = delete;
  ~Stock() {
    while (head != nullptr) delete std::exchange(head, head->next_);
  }

  static Stock& Mine() {
    thread_local Stock stock;
    return stock;
  }

  Delivery* head = nullptr;
};

Delivery::Lease Delivery::Take() {
  Stock& stock = Stock::Mine();
  if (stock.head == nullptr) return Lease(new Delivery);
  return Lease(std::exchange(stock.head, stock.head->next_));
}

void Delivery::Return::operator()(Delivery* delivery) const noexcept {
  delivery->Clear();
  Stock& stock = Stock::Mine();
  delivery->next_ = std::exchange(stock.head, delivery);
}

void Delivery::Clear() noexcept {
  targets_.clear();
  setAside_.clear();
  for (std::size_t i = 0; i < used_; ++i) {
    batches_[i].executor = nullptr;
    batches_[i].subs.clear();
  }
  used_ = 0;
  home_ = nullptr;
}

// ---- choosing --------------------------------------------------------------

void Delivery::Add(const subscription& sub) { targets_.push_back(&sub); }

void Delivery::SetAside(const subscription& sub) { setAside_.push_back(&sub); }

// ---- writing ---------------------------------------------------------------

void Delivery::publish(const subscription& sub, const Copies& copies) {
  auto [bytes, err] = copies.For(*sub.client);
  // Handed over without waiting for the subscriber: a refused copy is
  // logged, and the subscriber's connection closes it when it must.
  if (!err) err = sub.client->QueuePacket(std::move(bytes));
  if (err) log.Error(copies.refused(), {logger::Err(err)});
}

asio::awaitable<void> Delivery::Send(Copies& copies) {
  if (!setAside_.empty()) Add(*setAside_[draw(setAside_.size())]);
  if (targets_.empty()) co_return;
  copies.Prepare(targets_);
  if (targets_.size() >= kSpreadMin) {
    const asio::any_io_executor home = co_await asio::this_coro::executor;
    if (Group(home)) {
      co_await Spread(home, copies);
      co_return;
    }
  }
  for (const subscription* sub : targets_) publish(*sub, copies);
}

bool Delivery::Group(const asio::any_io_executor& home) {
  BatchFor(home);
  for (const subscription* sub : targets_) {
    // A connection's executor changes only during its admission, before it
    // can subscribe.
    BatchFor(sub->client->conn->executor()).subs.push_back(sub);
  }
  return used_ > 1;
}

Delivery::Batch& Delivery::BatchFor(const asio::any_io_executor& executor) {
  const asio::execution_context* context = contextOf(executor);
  for (std::size_t i = 0; i < used_; ++i) {
    if (batches_[i].context == context) return batches_[i];
  }
  if (used_ == batches_.size()) batches_.emplace_back();
  Batch& batch = batches_[used_++];
  batch.context = context;
  batch.executor = executor;
  return batch;
}

asio::awaitable<void> Delivery::Spread(const asio::any_io_executor& home, const Copies& copies) {
  home_ = home;
  pending_.store(used_, std::memory_order_relaxed);
  // The other batches use this Delivery, the copies and the subscriptions
  // until they arrive: they are waited for even when this share fails.
  std::exception_ptr failure;
  std::size_t started = 1;
  try {
    for (; started < used_; ++started) {
      asio::post(batches_[started].executor,
                 [this, &batch = batches_[started], &copies] { SendBatch(batch, copies); });
    }
    for (const subscription* sub : batches_.front().subs) publish(*sub, copies);
  } catch (...) {
    failure = std::current_exception();
    // Batches never started never arrive; this share has not arrived yet.
    pending_.fetch_sub(used_ - started, std::memory_order_acq_rel);
  }
  // Only this task's own share left: every batch is written, no need to wait.
  if (pending_.load(std::memory_order_acquire) > 1) co_await AwaitBatches();
  if (failure) std::rethrow_exception(failure);
}

void Delivery::SendBatch(const Batch& batch, const Copies& copies) noexcept {
  // A handler on another io thread: nothing may escape it, and it arrives
  // whatever happens.
  try {
    for (const subscription* sub : batch.subs) publish(*sub, copies);
  } catch (...) {
    logTaskFailure(std::current_exception(), "delivery");
  }
  Arrive();
}

void Delivery::Arrive() {
  if (pending_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The routing task may reuse this Delivery as soon as it resumes, so
  // nothing of it is touched after the post.
  const asio::any_io_executor home = std::move(home_);
  asio::post(home, [resume = std::move(resume_)]() mutable { std::move(resume)(); });
}

asio::awaitable<void> Delivery::AwaitBatches() {
  // Named before the co_await (docs/architecture.md, coroutine rules).
  auto park = [this](asio::any_completion_handler<void()> handler) {
    // Swapped in: Asio 1.81's move assignment of a handler recurses without end.
    resume_.swap(handler);
    Arrive();
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(park, asio::use_awaitable);
}

}  // namespace zubrik::broker
