#include "bench/loadgen/proc.h"

#include <sys/resource.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace zubrik::loadgen {
namespace {

constexpr std::string_view kRssKey = "VmRSS:";

}  // namespace

Result<std::uint64_t> ReadRssKb(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  std::ifstream in(path);
  if (!in) return {0, Error("cannot open " + path)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(kRssKey)) continue;
    const std::size_t begin = line.find_first_not_of(" \t", kRssKey.size());
    if (begin == std::string::npos) break;
    std::uint64_t kb = 0;
    const auto [end, ec] = std::from_chars(line.data() + begin, line.data() + line.size(), kb);
    if (ec != std::errc()) break;
    return {kb, Error()};
  }
  return {0, Error("no VmRSS in " + path)};
}

Error ReserveDescriptors(std::uint64_t needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Error(std::string("getrlimit: ") + std::strerror(errno));
  }
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return Error(std::string("setrlimit: ") + std::strerror(errno));
    }
  }
  if (needed > limit.rlim_cur) {
    return Error("needs " + std::to_string(needed) + " open files, the limit is " +
                 std::to_string(limit.rlim_cur));
  }
  return Error();
}

}  // namespace zubrik::loadgen
