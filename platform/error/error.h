// Errors as values: an operation that can fail returns an Error (empty on
// success) or a Result<T> that pairs its value with one.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace zubrik {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), failed_(true) {}

  // True when the operation failed.
  explicit operator bool() const noexcept { return failed_; }
  const std::string& text() const noexcept { return text_; }

  friend bool operator==(const Error& a, const Error& b) noexcept {
    return a.failed_ == b.failed_ && a.text_ == b.text_;
  }

 private:
  std::string text_;
  bool failed_ = false;
};

// A value and the error of the operation that made it, for structured
// bindings: `auto [mgr, err] = NewManager("mem");`. The value is meaningful
// only when the error is empty.
template <class T>
struct Result {
  T value{};
  Error error;
};

}  // namespace zubrik
