// An immutable text whose copies share one heap block. A text that several
// long-lived records keep (a client identifier in the registry, the client
// record and the session store) is stored once, and each holder pays for a
// pointer instead of a whole string.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace zubrik::text {

// Safe for concurrent use the way a std::shared_ptr is: copies may be made,
// read and dropped on any threads; one object is not assigned to while
// another thread reads it. The empty text holds no block.
class SharedText {
 public:
  SharedText() noexcept = default;
  // Implicit, so that a SharedText takes a string wherever one is given.
  SharedText(std::string_view text);
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}
  SharedText(const char* text) : SharedText(std::string_view(text)) {}

  SharedText(const SharedText& other) noexcept : block_(other.block_) { retain(); }
  SharedText(SharedText&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedText& operator=(const SharedText& other) noexcept {
    SharedText copy(other);
    swap(copy);
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    SharedText taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~SharedText() { release(); }

  void swap(SharedText& other) noexcept { std::swap(block_, other.block_); }

  std::string_view view() const noexcept {
    return block_ ? std::string_view(bytes(), block_->size) : std::string_view();
  }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  bool empty() const noexcept { return block_ == nullptr; }
  std::size_t size() const noexcept { return block_ ? block_->size : 0; }

  // True when both share one block (or both are empty): a copy of the other.
  bool SameAs(const SharedText& other) const noexcept { return block_ == other.block_; }

  template <class T>
  requires std::convertible_to<const T&, std::string_view>
  friend bool operator==(const SharedText& a, const T& b) noexcept {
    return a.view() == std::string_view(b);
  }

  friend std::ostream& operator<<(std::ostream& out, const SharedText& text) {
    return out << text.view();
  }

 private:
  // The block: its header, then the bytes (no terminating NUL).
  struct Block {
    std::atomic<std::uint32_t> refs;
    std::uint32_t size;
  };

  const char* bytes() const noexcept { return reinterpret_cast<const char*>(block_ + 1); }
  void retain() const noexcept {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;

  Block* block_ = nullptr;
};

// Transparent hashing of texts, so that maps keyed by SharedText or
// std::string are searched with a std::string_view and build no key.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

}  // namespace zubrik::text
