#include "bench/loadgen/report.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace zubrik::loadgen {
namespace {

constexpr std::size_t kLabelWidth = 24;
constexpr std::size_t kRealChars = 400;  // room for any double in fixed notation

}  // namespace

void Report::Add(std::string_view key, std::string value, std::string_view label) {
  fields_.push_back({std::string(key), std::move(value), std::string(label)});
}

void Report::Count(std::string_view key, std::uint64_t value, std::string_view label) {
  Add(key, std::to_string(value), label);
}

void Report::Real(std::string_view key, double value, std::string_view label) {
  std::array<char, kRealChars> text{};
  const auto [end, ec] =
      std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, 1);
  Add(key, ec == std::errc() ? std::string(text.data(), end) : std::string("nan"), label);
}

std::string Report::Line() const {
  std::string line = "result";
  for (const auto& f : fields_) {
    line += ' ';
    line += f.key;
    line += '=';
    line += f.value;
  }
  return line;
}

std::string Report::Table() const {
  std::string table;
  for (const auto& f : fields_) {
    if (f.label.empty()) continue;
    table += "  ";
    table += f.label;
    table.append(kLabelWidth - std::min(kLabelWidth - 1, f.label.size()), ' ');
    table += f.value;
    table += '\n';
  }
  return table;
}

}  // namespace zubrik::loadgen
