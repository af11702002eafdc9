// The fan-out of one message: a copy to each subscription chosen, handed
// over in parallel on the io threads of the subscribers' connections when
// there are many. What each copy holds is up to the Copies that Send takes.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace zubrik::broker {

namespace asio = boost::asio;

class Copies;
struct subscription;

// Scratch for one message's delivery. Routing and the broker-made publishes
// take one per message from the calling thread's stock, so that no list is
// allocated per message once the stock has grown to the largest fan-out.
class Delivery {
 public:
  // Empties the Delivery and puts it back into the stock of the thread that
  // ends the lease.
  struct Return {
    void operator()(Delivery* delivery) const noexcept;
  };
  using Lease = std::unique_ptr<Delivery, Return>;

  // An empty Delivery from the calling thread's stock.
  static Lease Take();

  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // A subscription that receives a copy. The subscriptions added or set
  // aside must outlive Send.
  void Add(const subscription& sub);
  // A shared subscription, one of those among which one receives a copy.
  void SetAside(const subscription& sub);

  // Hands the copies that `copies` makes to the subscribers' connections,
  // which send them without the caller waiting for any peer: one to each
  // added subscription, in the order added, then one to a subscription drawn
  // among those set aside, all equally likely. A few copies are handed over
  // one after another on the calling task. Many are grouped by the io thread
  // of each subscriber's connection, and every thread hands over its group,
  // in that order, while the others do theirs. A copy that cannot be made or
  // is refused is logged with copies.refused(), and the others go out all the
  // same. Returns once every copy is handed over, so that the next message of
  // the same publisher follows this one on every connection.
  asio::awaitable<void> Send(Copies& copies);

 private:
  // The copies for the connections of one io thread.
  struct Batch {
    const asio::execution_context* context = nullptr;  // the one they run on
    asio::any_io_executor executor;
    std::vector<const subscription*> subs;
  };
  // The Deliveries that a thread holds for reuse, chained through `next_`.
  struct Stock;

  Delivery() = default;
  ~Delivery() = default;

  void Clear() noexcept;
  // Hands one copy to one subscription's connection.
  static void publish(const subscription& sub, const Copies& copies);
  // Sorts the targets into batches by io thread, the routing task's own
  // first; true when any of them runs elsewhere.
  bool Group(const asio::any_io_executor& home);
  Batch& BatchFor(const asio::any_io_executor& executor);
  // Hands every other thread its batch, writes the routing task's own, and
  // waits for the others.
  asio::awaitable<void> Spread(const asio::any_io_executor& home, const Copies& copies);
  void SendBatch(const Batch& batch, const Copies& copies) noexcept;
  // Counts one batch (or the routing task's own share) done; the last one
  // resumes the routing task.
  void Arrive();
  asio::awaitable<void> AwaitBatches();

  std::vector<const subscription*> targets_;
  std::vector<const subscription*> setAside_;
  std::vector<Batch> batches_;  // the first `used_` are this message's
  std::size_t used_ = 0;
  // Batches not yet written, the routing task's own share included.
  std::atomic<std::size_t> pending_{0};
  asio::any_io_executor home_;
  asio::any_completion_handler<void()> resume_;
  Delivery* next_ = nullptr;
};

}  // namespace zubrik::broker
