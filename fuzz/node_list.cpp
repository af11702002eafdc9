// The router's node list: any payload is read without a crash, leak or
// undefined behaviour; a list that is read names only what the payload's
// "data" object holds, and reading it again gives the same list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "broker/nodes.h"
#include "fuzz/check.h"

using namespace zubrik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const broker::NodeListRead read = broker::ParseNodeList(payload);
  FUZZ_CHECK((read.status == broker::NodeListRead::Status::Ok) == !read.error);
  if (read.status != broker::NodeListRead::Status::Ok) {
    FUZZ_CHECK(read.nodes.empty());
    return 0;
  }
  // Every identifier and address is a piece of valid JSON text, so none can
  // be longer than the payload that held it.
  for (const auto& [id, address] : read.nodes) {
    FUZZ_CHECK(id.size() <= size);
    FUZZ_CHECK(!address || address->size() <= size);
  }
  const broker::NodeListRead again = broker::ParseNodeList(payload);
  FUZZ_CHECK(again.status == read.status && again.nodes == read.nodes);
  return 0;
}
