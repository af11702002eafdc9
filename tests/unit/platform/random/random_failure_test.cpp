#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "platform/random/random.h"
#include "tests/unit/platform/random/getrandom_fake.h"

namespace zubrik::random {
namespace {

using testing::GetrandomMode;
using testing::ScopedGetrandomMode;

TEST(FillFailure, ReportsKernelErrorsAndShortReads) {
  std::array<std::uint8_t, 15> buf{};
  {
    ScopedGetrandomMode fail(GetrandomMode::Fail);
    EXPECT_EQ(Fill(buf).text(), "random: getrandom failed: Input/output error");
    EXPECT_TRUE(NewUUID().error);
  }
  {
    ScopedGetrandomMode shortRead(GetrandomMode::Short);
    EXPECT_EQ(Fill(buf).text(), "random: getrandom returned 14 of 15 bytes");
  }
  EXPECT_FALSE(Fill(buf));
}

}  // namespace
}  // namespace zubrik::random
