// The topic-level parser: splitting any text level by level gives the levels
// of the reference, and fails exactly where the reference refuses the text;
// each step's level and rest are pieces of its input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/topic_reference.h"
#include "lib/topics/memtopics.h"

using namespace zubrik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto expected = fuzz::ParseLevels(text);

  fuzz::Levels levels;
  bool failed = false;
  for (std::string_view rest = text; !rest.empty();) {
    const auto [lv, err] = topics::nextTopicLevel(rest);
    if (err) {
      FUZZ_CHECK(!err.text().empty());
      failed = true;
      break;
    }
    FUZZ_CHECK(!lv.level.empty());
    FUZZ_CHECK(lv.rest.size() < rest.size());
    // The rest is the tail of the input after one "/".
    FUZZ_CHECK(lv.rest.empty() || (lv.rest.data() + lv.rest.size() == rest.data() + rest.size() &&
                                   lv.rest.data()[-1] == '/'));
    levels.emplace_back(lv.level);
    rest = lv.rest;
  }
  FUZZ_CHECK(failed == !expected.has_value());
  if (expected) FUZZ_CHECK(levels == *expected);
  return 0;
}
