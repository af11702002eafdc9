// The topic filters of a SUBSCRIBE or UNSUBSCRIBE record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace zubrik::mqtt {

// Filters in packet order, kept back to back in one block of bytes: a
// filter costs its own bytes and a 4-byte end offset rather than a string
// of its own, so that a long list decoded from a packet takes little more
// memory than the packet (a one-byte filter takes 4 bytes on the wire; as
// a std::string it took 33). Entries are read as views, valid until the
// list is changed or destroyed; copies of the list own their bytes.
class FilterList {
 public:
  class const_iterator {
   public:
    // Entries are views made on the fly, so in the classic categories this
    // is an input iterator; it is a forward one as a C++20 iterator.
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const noexcept { return (*list_)[index_]; }
    const_iterator& operator++() noexcept {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.index_ == b.index_;
    }

   private:
    friend class FilterList;
    const_iterator(const FilterList* list, std::size_t index) : list_(list), index_(index) {}
    const FilterList* list_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string_view;

  FilterList() = default;
  FilterList(std::initializer_list<std::string_view> filters);

  // Room for `entries` filters of `bytes` bytes in all.
  void reserve(std::size_t entries, std::size_t bytes);
  // Appends a filter; a list holds at most 4 GiB of filter bytes.
  void push_back(std::string_view filter);

  std::size_t size() const noexcept { return ends_.size(); }
  bool empty() const noexcept { return ends_.empty(); }
  std::string_view operator[](std::size_t index) const noexcept {
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(bytes_).substr(begin, ends_[index] - begin);
  }
  const_iterator begin() const noexcept { return {this, 0}; }
  const_iterator end() const noexcept { return {this, size()}; }

  friend bool operator==(const FilterList& a, const FilterList& b) noexcept {
    return a.ends_ == b.ends_ && a.bytes_ == b.bytes_;
  }

 private:
  std::string bytes_;
  std::vector<std::uint32_t> ends_;  // one past each filter's last byte
};

}  // namespace zubrik::mqtt
