// The configuration file's JSON: any text gives a record or an error, never
// a crash, and the same text always gives the same answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "broker/config.h"
#include "fuzz/check.h"

using namespace zubrik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto [config, err] = broker::DecodeConfig(text);
  const auto [again, againErr] = broker::DecodeConfig(text);
  FUZZ_CHECK(err.text() == againErr.text());
  if (err) {
    FUZZ_CHECK(!err.text().empty());
    return 0;
  }
  FUZZ_CHECK(config.Worker == again.Worker && config.Host == again.Host &&
             config.Port == again.Port && config.Plugins == again.Plugins &&
             config.TlsInfo.CertFile == again.TlsInfo.CertFile);
  return 0;
}
