#include "platform/random/random.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace zubrik::random {
namespace {

struct Base64Case {
  std::vector<std::uint8_t> in;
  std::string out;
};

TEST(EncodeBase64URL, EncodesWithURLAlphabetAndPadding) {
  // RFC 4648 test vectors, plus bytes that map to the two URL-safe letters.
  const std::vector<Base64Case> cases = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{'f', 'o', 'o', 'b'}, "Zm9vYg=="},
      {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
      {{0xfb, 0xff}, "-_8="},
      {{0xff, 0xff, 0xfe}, "___-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64URL(c.in), c.out);
  }
}

TEST(Fill, FillsTheWholeBuffer) {
  // 256 bytes of zeros after a successful fill would be a 2^-2048 event.
  std::array<std::uint8_t, 256> buf{};
  ASSERT_FALSE(Fill(buf));
  bool nonZero = false;
  for (auto b : buf) nonZero = nonZero || b != 0;
  EXPECT_TRUE(nonZero);
}

// True for the form xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx, x a lower-case hex
// digit and V one of 8, 9, a, b.
bool isUUIDv4Text(const std::string& id) {
  const std::string form = "xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx";
  if (id.size() != form.size()) return false;
  for (std::size_t i = 0; i < form.size(); ++i) {
    const char c = id[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    switch (form[i]) {
      case 'x':
        if (!hex) return false;
        break;
      case 'V':
        if (std::string("89ab").find(c) == std::string::npos) return false;
        break;
      default:
        if (c != form[i]) return false;
    }
  }
  return true;
}

TEST(NewUUID, IsLowerCaseVersion4Text) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto [id, err] = NewUUID();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(id.size(), kUUIDTextLength);
    EXPECT_TRUE(isUUIDv4Text(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace zubrik::random
