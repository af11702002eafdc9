// What a scenario measured, as one machine-readable line of key=value pairs
// and as a short table for people. Both are printed from the same fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zubrik::loadgen {

class Report {
 public:
  // A field of the result line; a field with a label also gets a table row.
  void Add(std::string_view key, std::string value, std::string_view label = {});
  void Count(std::string_view key, std::uint64_t value, std::string_view label = {});
  // Written with one decimal.
  void Real(std::string_view key, double value, std::string_view label = {});

  std::string Line() const;
  std::string Table() const;

 private:
  struct Field {
    std::string key;
    std::string value;
    std::string label;
  };
  std::vector<Field> fields_;
};

}  // namespace zubrik::loadgen
