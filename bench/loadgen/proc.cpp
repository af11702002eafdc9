#include "bench/loadgen/proc.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace zubrik::loadgen {
namespace {

constexpr std::string_view kRssKey = "VmRSS:";
// Fields of /proc/PID/stat after the command name's closing parenthesis:
// the third is the state, utime and stime are the 14th and 15th of the line.
constexpr int kFieldsBeforeUtime = 11;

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

Result<double> ReadCpuSeconds(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {0, Error("cannot read " + path)};
  const std::size_t nameEnd = line.rfind(')');
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  if (nameEnd == std::string::npos || ticksPerSecond <= 0) {
    return {0, Error("unexpected contents of " + path)};
  }
  std::istringstream fields(line.substr(nameEnd + 1));
  std::string skipped;
  for (int i = 0; i < kFieldsBeforeUtime; ++i) fields >> skipped;
  std::uint64_t utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return {0, Error("no CPU times in " + path)};
  return {static_cast<double>(utime + stime) / static_cast<double>(ticksPerSecond), Error()};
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
