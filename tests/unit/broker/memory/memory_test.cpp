#include <gtest/gtest.h>

#include <string>

#include "broker/memory.h"

namespace zubrik::broker {
namespace {

struct MemCase {
  const char* name;
  std::string meminfo;
  bool ok;
  double percent;
};

TEST(MemoryWatch, UsedShareIsTotalLessAvailableOverTotal) {
  const MemCase cases[] = {
      {"quarter free", "MemTotal:       1000 kB\nMemFree:   10 kB\nMemAvailable:    250 kB\n", true,
       75.0},
      {"all free", "MemAvailable: 800 kB\nMemTotal: 800 kB\n", true, 0.0},
      {"no MemAvailable", "MemTotal: 1000 kB\nMemFree: 10 kB\n", false, 0},
      {"a prefix is not the key", "MemTotalX: 5 kB\nMemTotal: 100 kB\nMemAvailable: 10 kB\n", true,
       90.0},
      {"zero total", "MemTotal: 0 kB\nMemAvailable: 0 kB\n", false, 0},
      {"not a number", "MemTotal: lots\nMemAvailable: 1 kB\n", false, 0},
      {"empty", "", false, 0},
  };
  for (const MemCase& c : cases) {
    Result<double> got = memoryUsedPercent(c.meminfo);
    EXPECT_EQ(!got.error, c.ok) << c.name;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(got.value, c.percent) << c.name;
    }
  }
  // Exactly at the threshold is not above it.
  EXPECT_FALSE(memoryUsedPercent(cases[0].meminfo).value > kMemoryReleasePercent);
}

TEST(MemoryWatch, ReadsThisHost) {
  Result<double> got = hostMemoryUsedPercent();
  ASSERT_FALSE(got.error) << got.error.text();
  EXPECT_GT(got.value, 0.0);
  EXPECT_LT(got.value, 100.0);
}

}  // namespace
}  // namespace zubrik::broker
