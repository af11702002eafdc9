// Connections sharing one record and admissions filing records, from several
// threads at once; the sanitizer builds turn any race into a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/sessions/memprovider.h"
#include "lib/sessions/sessions.h"

namespace zubrik::sessions {
namespace {

TEST(Concurrency, SharedRecordAndStoreUnderLoad) {
  Manager mgr(NewMemProvider());
  auto shared = mgr.New("shared").value;
  ASSERT_FALSE(shared->Init(mqtt::ConnectPacket()));

  constexpr int kThreads = 4;
  constexpr int kRounds = 1000;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string filter = "t/" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        if (shared->AddTopic(filter, i % 3) || shared->Topics().error) failed = true;
        shared->SetWillFlag(i % 2 == 0);
        const std::string key = "k" + std::to_string(i % 8);
        auto [s, err] = mgr.New(key);
        if (err || !s || s->Update(mqtt::ConnectPacket())) failed = true;
        (void)mgr.Get(key);  // another thread may just have replaced it
        (void)mgr.Count();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(shared->Topics().value.topics.size(), std::size_t{kThreads});
}

}  // namespace
}  // namespace zubrik::sessions
