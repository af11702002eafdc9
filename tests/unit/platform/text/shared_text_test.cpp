#include "platform/text/shared_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zubrik::text {
namespace {

TEST(SharedText, CopiesShareOneBlockAndOutliveTheOriginal) {
  const std::string id = "a-client-identifier-longer-than-sso";
  SharedText copy;
  {
    const SharedText original(id);
    copy = original;
    EXPECT_TRUE(copy.SameAs(original));
    EXPECT_EQ(copy.view().data(), original.view().data());
  }
  EXPECT_EQ(copy, id);
  SharedText moved(std::move(copy));
  EXPECT_TRUE(copy.empty());  // a moved-from text is empty
  EXPECT_EQ(moved.str(), id);
}

TEST(SharedText, EmptyAndEmbeddedZeroBytes) {
  const SharedText none;
  const SharedText blank("");
  EXPECT_TRUE(none.empty() && blank.empty());
  EXPECT_TRUE(none.SameAs(blank));
  EXPECT_EQ(none, "");
  const std::string binary("a\0b", 3);
  const SharedText text(binary);
  EXPECT_EQ(text.size(), 3u);
  EXPECT_EQ(text, binary);
  EXPECT_FALSE(text == "a");
}

// Transparent look-ups find a SharedText key by its bytes.
TEST(SharedText, KeysAMapLookedUpByView) {
  std::unordered_map<SharedText, int, TextHash, std::equal_to<>> map;
  map.emplace(SharedText("k1"), 1);
  EXPECT_EQ(map.find(std::string_view("k1"))->second, 1);
  EXPECT_EQ(map.find(std::string_view("k2")), map.end());
}

// Copies made and dropped on many threads free the block exactly once
// (the sanitizer build catches a double free or a leak).
TEST(SharedText, ConcurrentCopiesAndDrops) {
  const SharedText shared("shared-by-every-thread");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 10000; ++i) {
        SharedText copy = shared;
        ASSERT_EQ(copy.size(), shared.size());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(shared, "shared-by-every-thread");
}

}  // namespace
}  // namespace zubrik::text
