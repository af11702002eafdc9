#include "logger/sampler.h"

namespace zubrik::logger {

namespace {

// FNV-1a, 64 bits; 0 is kept for free counters.
std::uint64_t messageKey(std::string_view msg) {
  constexpr std::uint64_t kOffsetBasis = 14695981039346656037ULL;
  constexpr std::uint64_t kPrime = 1099511628211ULL;
  std::uint64_t h = kOffsetBasis;
  for (const char c : msg) {
    h ^= static_cast<unsigned char>(c);
    h *= kPrime;
  }
  return h == 0 ? 1 : h;
}

}  // namespace

Sampler::Counter* Sampler::counter(Level level, std::string_view msg) {
  auto& table = counters_[static_cast<std::size_t>(level)];
  const std::uint64_t key = messageKey(msg);
  // Open addressing with linear probing; a counter, once claimed, keeps its key.
  for (std::size_t probe = 0; probe < kCountersPerLevel; ++probe) {
    Counter& c = table[(key + probe) % kCountersPerLevel];
    std::uint64_t held = c.key.load(std::memory_order_acquire);
    if (held == 0 && c.key.compare_exchange_strong(held, key, std::memory_order_acq_rel)) return &c;
    if (held == key) return &c;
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
