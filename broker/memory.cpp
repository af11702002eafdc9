#include "broker/memory.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#ifdef ZUBRIK_WITH_TCMALLOC
#include <gperftools/malloc_extension.h>
#else
#include <malloc.h>
#endif

namespace zubrik::broker {

namespace {

constexpr const char* kMemInfoPath = "/proc/meminfo";

// The value in kB of the line "<key>: <value> kB".
std::optional<std::uint64_t> memInfoValue(std::string_view meminfo, std::string_view key) {
  std::size_t at = 0;
  while (at < meminfo.size()) {
    std::size_t end = meminfo.find('\n', at);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(at, end - at);
    at = end + 1;
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') {
      continue;
    }
    line.remove_prefix(key.size() + 1);
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec != std::errc{}) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace

Result<double> memoryUsedPercent(std::string_view meminfo) {
  const auto total = memInfoValue(meminfo, "MemTotal");
  const auto available = memInfoValue(meminfo, "MemAvailable");
  if (!total || !available || *total == 0 || *available > *total) {
    return {0, Error("meminfo: no usable MemTotal and MemAvailable")};
  }
  return {100.0 * static_cast<double>(*total - *available) / static_cast<double>(*total), Error{}};
}

Result<double> hostMemoryUsedPercent() {
  // procfs answers from kernel memory and never waits on a device, so this
  // read does not hold up the io thread.
  std::ifstream file(kMemInfoPath);
  if (!file.is_open()) return {0, Error("meminfo: cannot open /proc/meminfo")};
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  return memoryUsedPercent(text);
}

void releaseFreeMemory() {
#ifdef ZUBRIK_WITH_TCMALLOC
  MallocExtension::instance()->ReleaseFreeMemory();
#else
  // The C library's allocator keeps freed memory in its arenas until asked.
  (void)malloc_trim(0);
#endif
}

}  // namespace zubrik::broker
