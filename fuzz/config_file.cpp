// The settings reader that the configuration file and the plugins' files go
// through, over a table of every kind of member the broker's own has: any
// text gives a filled record or an error, never a crash, and the same text
// always the same answer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/json/settings.h"

using namespace zubrik;

namespace {

struct Route {
  std::string host, port;
};

struct Record {
  std::int64_t workers = 0;
  std::string host, port;
  bool wsTLS = false;
  Route cluster;
  std::vector<std::string> plugins;

  bool operator==(const Record& o) const {
    return workers == o.workers && host == o.host && port == o.port && wsTLS == o.wsTLS &&
           cluster.host == o.cluster.host && cluster.port == o.cluster.port && plugins == o.plugins;
  }
};

Error decode(std::string_view text, Record& r) {
  const std::array<json::Member, 2> cluster{{{"host", &r.cluster.host}, {"port", &r.cluster.port}}};
  const json::Member members[] = {{"workerNum", &r.workers},
                                  {"host", &r.host},
                                  {"port", &r.port},
                                  {"wsTLS", &r.wsTLS},
                                  {"cluster", json::Members{cluster}},
                                  {"plugins", &r.plugins}};
  return json::DecodeSettings(text, members);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Record first, second;
  const Error err = decode(text, first);
  const Error again = decode(text, second);
  FUZZ_CHECK(err.text() == again.text());
  if (err) {
    FUZZ_CHECK(!err.text().empty());
  } else {
    FUZZ_CHECK(first == second);
  }
  return 0;
}
