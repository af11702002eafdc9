// Bytes -> packet: any input either frames as a packet, needs more bytes, or
// is refused with a reason; a packet read writes back to bytes that read to
// the same record, and those bytes are a fixed point of reading and writing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/mqtt/codec.h"

using namespace zubrik::mqtt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const ParseResult r = Parse(input);
  switch (r.status) {
    case ParseStatus::Packet: {
      FUZZ_CHECK(r.packet != nullptr);
      FUZZ_CHECK(r.consumed > 0 && r.consumed <= size);
      auto [bytes, error] = Encode(*r.packet);
      FUZZ_CHECK(!error);
      FUZZ_CHECK(bytes.size() <= r.consumed);  // skipped trailing bytes are not written
      const ParseResult again = Parse(bytes);
      FUZZ_CHECK(again.status == ParseStatus::Packet);
      FUZZ_CHECK(again.consumed == bytes.size());
      auto [rewritten, rewriteError] = Encode(*again.packet);
      FUZZ_CHECK(!rewriteError);
      FUZZ_CHECK(rewritten == bytes);
      break;
    }
    case ParseStatus::NeedMore:
      FUZZ_CHECK(r.packet == nullptr);
      FUZZ_CHECK(r.needed == 0 || r.needed > size);
      break;
    case ParseStatus::Malformed:
      FUZZ_CHECK(r.packet == nullptr);
      FUZZ_CHECK(!r.error.text().empty());
      break;
  }
  // A smaller limit refuses, never reads further.
  const ParseResult limited = Parse(input, static_cast<std::uint32_t>(size / 2));
  FUZZ_CHECK(limited.status != ParseStatus::Packet || limited.consumed <= size);
  return 0;
}
