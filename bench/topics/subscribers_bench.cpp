// Subscriber look-ups on a tree of 100 000 filters: literal, with "+" and
// with a final "#". Reports look-ups per second and heap allocations per
// look-up, counted by the replaced operator new (alloc_counter.cpp).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/topics/alloc_counter.h"
#include "lib/topics/memtopics.h"

namespace zubrik::topics {
namespace {

constexpr int kFilters = 100'000;
constexpr int kTopics = 4096;  // distinct topic names the look-ups cycle through
constexpr unsigned kSeed = 20240601;

// Topic names look like "region7/site42/device913/metric3".
constexpr int kLevels = 4;
constexpr int kFanout[kLevels] = {16, 64, 512, 24};
constexpr const char* kLevelNames[kLevels] = {"region", "site", "device", "metric"};

// Shares of the filters with a "+" level and with a final "#"; the rest are
// literal.
constexpr double kSingleLevelShare = 0.2;
constexpr double kMultiLevelShare = 0.1;

std::vector<std::string> randomLevels(std::mt19937& rng) {
  std::vector<std::string> levels;
  for (int i = 0; i < kLevels; ++i) {
    levels.push_back(kLevelNames[i] + std::to_string(rng() % kFanout[i]));
  }
  return levels;
}

std::string join(const std::vector<std::string>& levels, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += levels[i];
  }
  return out;
}

struct fixture {
  std::shared_ptr<TopicsProvider> store = NewMemProvider();
  std::vector<std::string> topics;

  fixture() {
    std::mt19937 rng(kSeed);
    std::uniform_real_distribution<double> share(0, 1);
    for (int i = 0; i < kFilters; ++i) {
      auto levels = randomLevels(rng);
      const double kind = share(rng);
      std::string filter;
      if (kind < kMultiLevelShare) {
        // Keep at least two levels before the "#", as a broad "region/#"
        // would match a sixteenth of all traffic.
        filter = join(levels, 2 + rng() % (kLevels - 2)) + "/#";
      } else if (kind < kMultiLevelShare + kSingleLevelShare) {
        levels[1 + rng() % (kLevels - 1)] = "+";
        filter = join(levels, kLevels);
      } else {
        filter = join(levels, kLevels);
      }
      Subscriber sub = std::make_shared<int>(i);
      if (store->Subscribe(filter, QosAtLeastOnce, std::move(sub)).error) std::abort();
    }
    for (int i = 0; i < kTopics; ++i) topics.push_back(join(randomLevels(rng), kLevels));
  }
};

const fixture& tree() {
  static const fixture f;
  return f;
}

// Looks up the next topic name of the fixture into the scratch lists; gives
// the number of subscribers handed back.
struct lookUps {
  static constexpr std::size_t kScratch = 1024;

  explicit lookUps(const fixture& fx, std::size_t first) : f(fx), next(first) {
    subs.reserve(kScratch);
    qoss.reserve(kScratch);
  }

  std::size_t operator()() {
    const std::string& topic = f.topics[next++ % f.topics.size()];
    if (f.store->Subscribers(topic, QosAtMostOnce, subs, qoss)) std::abort();
    benchmark::DoNotOptimize(subs.data());
    return subs.size();
  }

  const fixture& f;
  std::size_t next;
  std::vector<Subscriber> subs;
  std::vector<std::uint8_t> qoss;
};

// Runs look-ups for the benchmark's iterations; gives the number of
// subscribers handed back in all.
std::uint64_t timeLookUps(benchmark::State& state, lookUps& lookUp) {
  std::uint64_t matched = 0;
  for (auto _ : state) matched += lookUp();
  state.SetItemsProcessed(state.iterations());
  return matched;
}

// One thread. The allocations are counted over one untimed pass through
// every topic name, so that the benchmark framework's own do not count.
void BM_Subscribers(benchmark::State& state) {
  lookUps lookUp(tree(), 0);
  const std::uint64_t matched = timeLookUps(state, lookUp);
  state.counters["matches/lookup"] =
      static_cast<double>(matched) / static_cast<double>(state.iterations());

  const std::uint64_t before = bench::Allocations();
  for (int i = 0; i < kTopics; ++i) lookUp();
  state.counters["allocs/lookup"] =
      static_cast<double>(bench::Allocations() - before) / static_cast<double>(kTopics);
}
BENCHMARK(BM_Subscribers)->UseRealTime();

// Look-ups from several threads at once share the tree's read lock.
void BM_SubscribersParallel(benchmark::State& state) {
  constexpr int kThreadSpread = 8;  // threads start at different topic names
  lookUps lookUp(tree(), static_cast<std::size_t>(state.thread_index()) * kTopics / kThreadSpread);
  const std::uint64_t matched = timeLookUps(state, lookUp);
  state.counters["matches/lookup"] =
      benchmark::Counter(static_cast<double>(matched) / static_cast<double>(state.iterations()),
                         benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_SubscribersParallel)->ThreadRange(2, 8)->UseRealTime();

}  // namespace
}  // namespace zubrik::topics
