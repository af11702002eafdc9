#include "logger/sampler.h"

#include <memory>

namespace zubrik::logger {

namespace {

// FNV-1a, 64 bits.
std::uint64_t messageHash(std::string_view msg) {
  constexpr std::uint64_t kOffsetBasis = 14695981039346656037ULL;
  constexpr std::uint64_t kPrime = 1099511628211ULL;
  std::uint64_t h = kOffsetBasis;
  for (const char c : msg) {
    h ^= static_cast<unsigned char>(c);
    h *= kPrime;
  }
  return h;
}

}  // namespace

Sampler::~Sampler() {
  for (auto& table : counters_) {
    for (Counter& c : table) delete c.owner.load(std::memory_order_relaxed);
  }
}

Sampler::Counter* Sampler::counter(Level level, std::string_view msg) {
  auto& table = counters_[static_cast<std::size_t>(level)];
  const std::uint64_t hash = messageHash(msg);
  // Open addressing with linear probing; a counter, once claimed, keeps its
  // owner. The hash rules most counters out before any text is compared.
  for (std::size_t probe = 0; probe < kCountersPerLevel; ++probe) {
    Counter& c = table[(hash + probe) % kCountersPerLevel];
    const Owner* held = c.owner.load(std::memory_order_acquire);
    if (held == nullptr) {
      auto mine = std::make_unique<const Owner>(Owner{hash, std::string(msg)});
      if (c.owner.compare_exchange_strong(held, mine.get(), std::memory_order_acq_rel)) {
        mine.release();
        return &c;
      }
      // Another caller claimed it first; `held` is now its owner.
    }
    if (held->hash == hash && held->msg == msg) return &c;
  }
  return nullptr;
}

bool Sampler::Sample(Level level, std::string_view msg, std::chrono::system_clock::time_point now) {
  Counter* c = counter(level, msg);
  if (c == nullptr) return true;
  const std::int64_t at = now.time_since_epoch() / std::chrono::nanoseconds(1);
  std::int64_t end = c->windowEnd.load(std::memory_order_acquire);
  std::uint64_t n;
  if (at < end) {
    n = c->count.fetch_add(1, std::memory_order_relaxed) + 1;
  } else {
    // This record opens a new window, unless another caller just did.
    c->count.store(1, std::memory_order_relaxed);
    n = c->windowEnd.compare_exchange_strong(end, at + kWindow.count(), std::memory_order_acq_rel)
            ? 1
            : c->count.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  return n <= kFirst || (n - kFirst) % kThereafter == 0;
}

}  // namespace zubrik::logger
