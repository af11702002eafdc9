// Errors as values: an operation that can fail returns an Error (empty on
// success) or a Result<T> that pairs its value with one.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace zubrik {

// A failure's text, the one that callers log or return, and the error code
// behind it when a system call or library reported one. Callers that act on
// the kind of failure compare the code, never the text.
class Error {
 public:
  Error() = default;
  // A failure that has no code: the text is all there is to it.
  explicit Error(std::string text) : text_(std::move(text)), failed_(true) {}
  // A failure that `code` names, in the words of `text`.
  // An empty `code` leaves the failure without one.
  Error(std::string text, std::error_code code)
      : text_(std::move(text)),
        value_(code.value()),
        category_(code ? &code.category() : nullptr),
        failed_(true) {}
  // The failure that `code` names, in the code's own words; an empty code
  // is a success.
  explicit Error(std::error_code code) {
    if (code) *this = Error(code.message(), code);
  }

  // True when the operation failed.
  explicit operator bool() const noexcept { return failed_; }
  const std::string& text() const noexcept { return text_; }
  // Empty for a failure that has no code.
  std::error_code code() const noexcept {
    return category_ != nullptr ? std::error_code(value_, *category_) : std::error_code();
  }

  friend bool operator==(const Error& a, const Error& b) noexcept {
    return a.failed_ == b.failed_ && a.code() == b.code() && a.text_ == b.text_;
  }

 private:
  std::string text_;
  // The code as its parts, so that an empty Error, made on every success,
  // costs no look-up of the system category.
  int value_ = 0;
  const std::error_category* category_ = nullptr;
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
