#include "platform/mqtt/filter_list.h"

#include <limits>
#include <stdexcept>

namespace zubrik::mqtt {

FilterList::FilterList(std::initializer_list<std::string_view> filters) {
  std::size_t bytes = 0;
  for (const std::string_view filter : filters) bytes += filter.size();
  reserve(filters.size(), bytes);
  for (const std::string_view filter : filters) push_back(filter);
}

void FilterList::reserve(std::size_t entries, std::size_t bytes) {
  ends_.reserve(entries);
  bytes_.reserve(bytes);
}

void FilterList::push_back(std::string_view filter) {
  if (filter.size() > std::numeric_limits<std::uint32_t>::max() - bytes_.size()) {
    throw std::length_error("FilterList: more than 4 GiB of filters");
  }
  bytes_.append(filter);
  ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
}

}  // namespace zubrik::mqtt
