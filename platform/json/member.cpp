#include "platform/json/member.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <system_error>
#include <vector>

#include "platform/json/number.h"
#include "platform/utf8/utf8.h"

namespace zubrik::json {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kHighSurrogateFirst = 0xD800;
constexpr char32_t kLowSurrogateFirst = 0xDC00;
constexpr char32_t kSurrogateLast = 0xDFFF;
constexpr char32_t kSurrogateBase = 0x10000;
constexpr int kSurrogateShift = 10;
constexpr std::size_t kHexEscapeDigits = 4;

// Exponents beyond this are far outside any double; counting stops there so
// that a long run of exponent digits cannot overflow.
constexpr long kExponentCap = 1'000'000;

// Container kinds on the nesting stack, one bit per open level.
constexpr bool kObject = true;
constexpr bool kArray = false;

// A stack of bits that needs no allocation for the nesting of everyday
// documents and grows without limit for the rest.
class BitStack {
 public:
  void push(bool bit) {
    const std::size_t word = size_ / kWordBits;
    if (word >= kInlineWords && word - kInlineWords >= spill_.size()) spill_.push_back(0);
    const std::uint64_t mask = std::uint64_t{1} << (size_ % kWordBits);
    at(word) = bit ? (at(word) | mask) : (at(word) & ~mask);
    ++size_;
  }
  void pop() { --size_; }
  bool top() { return (at((size_ - 1) / kWordBits) >> ((size_ - 1) % kWordBits)) & 1U; }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kWordBits = 64;
  static constexpr std::size_t kInlineWords = 8;  // 512 levels in place

  std::uint64_t& at(std::size_t word) {
    return word < kInlineWords ? inline_[word] : spill_[word - kInlineWords];
  }

  std::array<std::uint64_t, kInlineWords> inline_{};
  std::vector<std::uint64_t> spill_;
  std::size_t size_ = 0;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the four hexadecimal digits at `p`, which the scanner has
// checked already.
char32_t hex4(const char* p) {
  char32_t v = 0;
  for (std::size_t i = 0; i < kHexEscapeDigits; ++i) {
    v = (v << 4) | static_cast<char32_t>(hexValue(p[i]));
  }
  return v;
}

// Length of the valid UTF-8 sequence that starts at `p`, or 0 when the byte
// there does not start one.
std::size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  return utf8::ValidLength({reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)});
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// True when the string body (between its quotes, as the scanner accepted it)
// can be handed out as it stands: no escapes and valid UTF-8 throughout.
bool isPlain(std::string_view body) {
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const auto* end = p + body.size();
  while (p < end) {
    if (*p == '\\') return false;
    const std::size_t n = utf8Length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// Resolves the escapes of a string body that the scanner accepted.
void decodeString(std::string_view body, std::string& out) {
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const auto* end = p + body.size();
  while (p < end) {
    if (*p != '\\') {
      const std::size_t n = utf8Length(p, end);
      if (n == 0) {
        appendUtf8(out, kReplacement);
        ++p;
      } else {
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
      continue;
    }
    const char esc = static_cast<char>(p[1]);
    p += 2;
    switch (esc) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        char32_t cp = hex4(reinterpret_cast<const char*>(p));
        p += kHexEscapeDigits;
        if (cp >= kHighSurrogateFirst && cp < kLowSurrogateFirst) {
          // A high surrogate counts only when a low one follows at once.
          const bool pair = end - p >= static_cast<std::ptrdiff_t>(2 + kHexEscapeDigits) &&
                            p[0] == '\\' && p[1] == 'u';
          const char32_t low = pair ? hex4(reinterpret_cast<const char*>(p + 2)) : 0;
          if (low >= kLowSurrogateFirst && low <= kSurrogateLast) {
            cp = kSurrogateBase + ((cp - kHighSurrogateFirst) << kSurrogateShift) +
                 (low - kLowSurrogateFirst);
            p += 2 + kHexEscapeDigits;
          } else {
            cp = kReplacement;
          }
        } else if (cp >= kLowSurrogateFirst && cp <= kSurrogateLast) {
          cp = kReplacement;
        }
        appendUtf8(out, cp);
        break;
      }
      default:  // '"', '\\' and '/' stand for themselves
        out.push_back(esc);
        break;
    }
  }
}

// Walks one JSON text byte by byte; every scan either accepts its token and
// moves past it or reports a malformed text.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  const char* pos() const { return p_; }
  bool more() const { return p_ < end_; }
  char peek() const { return *p_; }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool consume(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) {
      return false;
    }
    p_ += w.size();
    return true;
  }

  // A string token starting at its opening quote. `escaped` tells whether
  // its body holds any escape.
  bool string(bool& escaped) {
    escaped = false;
    ++p_;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (end_ - p_ < 2) return false;
        const char e = p_[1];
        p_ += 2;
        if (e == 'u') {
          if (static_cast<std::size_t>(end_ - p_) < kHexEscapeDigits) return false;
          for (std::size_t i = 0; i < kHexEscapeDigits; ++i) {
            if (hexValue(p_[i]) < 0) return false;
          }
          p_ += kHexEscapeDigits;
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                   e != 'r' && e != 't') {
          return false;
        }
        continue;
      }
      ++p_;
    }
    return false;
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool number() {
    consume('-');
    if (consume('0')) {
      // a leading zero stands alone
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      digits();
    } else {
      return false;
    }
    if (consume('.') && !digits()) return false;
    if (consume('e') || consume('E')) {
      if (!consume('+')) consume('-');
      if (!digits()) return false;
    }
    return true;
  }

 private:
  bool digits() {
    const char* start = p_;
    while (p_ < end_ && isDigit(*p_)) ++p_;
    return p_ != start;
  }

  const char* p_;
  const char* end_;
};

Kind kindOf(std::string_view raw) {
  switch (raw.front()) {
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    case '"':
      return Kind::String;
    case 't':
      return Kind::True;
    case 'f':
      return Kind::False;
    case 'n':
      return Kind::Null;
    default:
      return raw.find_first_of(".eE") == std::string_view::npos ? Kind::Integer : Kind::Number;
  }
}

bool nameEquals(std::string_view body, bool escaped, std::string_view name) {
  if (!escaped) return body == name;
  std::string decoded;
  decodeString(body, decoded);
  return decoded == name;
}

// For a number that does not fit a double: true when its magnitude is too
// large, false when too small. Decided by the position of its first
// significant digit relative to the decimal point.
bool tooLarge(std::string_view number) {
  std::size_t i = number.front() == '-' ? 1 : 0;
  long magnitude = 0;
  bool significant = false;
  for (; i < number.size() && isDigit(number[i]); ++i) {
    significant = significant || number[i] != '0';
    if (significant) ++magnitude;
  }
  if (i < number.size() && number[i] == '.') {
    for (++i; i < number.size() && isDigit(number[i]) && !significant; ++i) {
      significant = number[i] != '0';
      if (!significant) --magnitude;
    }
    while (i < number.size() && isDigit(number[i])) ++i;
  }
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    const bool negative = number[i] == '-';
    if (number[i] == '-' || number[i] == '+') ++i;
    long exponent = 0;
    for (; i < number.size() && exponent < kExponentCap; ++i) {
      exponent = exponent * 10 + (number[i] - '0');
    }
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude > 0;
}

}  // namespace

std::optional<Value> FindMember(std::string_view text, std::string_view name) {
  Scanner s(text);
  s.skipSpace();
  if (!s.more() || s.peek() != '{') return std::nullopt;  // only objects have members

  BitStack open;
  std::optional<Value> found;
  bool wanted = false;  // reading the value of a top-level member `name`
  const char* memberStart = nullptr;

  // Called whenever a value has been read in full.
  auto completed = [&] {
    if (wanted && open.size() == 1) {
      const std::string_view raw(memberStart, static_cast<std::size_t>(s.pos() - memberStart));
      found = Value{kindOf(raw), raw};
      wanted = false;
    }
  };

  enum class Expect { Value, Key, Next };
  Expect expect = Expect::Value;

  // Opens an object or an array and tells what comes next: inside it, or
  // after it when it is empty and so complete at once.
  auto openContainer = [&](char opening, char closing, bool kind, Expect inside) {
    s.consume(opening);
    open.push(kind);
    s.skipSpace();
    if (!s.consume(closing)) return inside;
    open.pop();
    completed();
    return Expect::Next;
  };
  for (;;) {
    s.skipSpace();
    if (expect == Expect::Next && open.size() == 0) {
      return s.more() ? std::nullopt : found;  // nothing may follow the object
    }
    if (!s.more()) return std::nullopt;  // every other state needs one more token
    switch (expect) {
      case Expect::Value: {
        bool escaped = false;
        switch (s.peek()) {
          case '{':
            expect = openContainer('{', '}', kObject, Expect::Key);
            continue;
          case '[':
            expect = openContainer('[', ']', kArray, Expect::Value);
            continue;
          case '"':
            if (!s.string(escaped)) return std::nullopt;
            break;
          case 't':
            if (!s.word("true")) return std::nullopt;
            break;
          case 'f':
            if (!s.word("false")) return std::nullopt;
            break;
          case 'n':
            if (!s.word("null")) return std::nullopt;
            break;
          default:
            if (!s.number()) return std::nullopt;
            break;
        }
        completed();
        expect = Expect::Next;
        break;
      }
      case Expect::Key: {
        const char* keyStart = s.pos();
        bool escaped = false;
        if (s.peek() != '"' || !s.string(escaped)) return std::nullopt;
        const std::string_view body(keyStart + 1, static_cast<std::size_t>(s.pos() - keyStart - 2));
        s.skipSpace();
        if (!s.consume(':')) return std::nullopt;
        if (open.size() == 1 && nameEquals(body, escaped, name)) {
          wanted = true;
          s.skipSpace();
          memberStart = s.pos();
        }
        expect = Expect::Value;
        break;
      }
      case Expect::Next:
        if (open.top() == kObject) {
          if (s.consume(',')) {
            expect = Expect::Key;
          } else if (s.consume('}')) {
            open.pop();
            completed();
          } else {
            return std::nullopt;
          }
        } else {
          if (s.consume(',')) {
            expect = Expect::Value;
          } else if (s.consume(']')) {
            open.pop();
            completed();
          } else {
            return std::nullopt;
          }
        }
        break;
    }
  }
}

std::string_view Text(const Value& value, std::string& scratch) {
  switch (value.kind) {
    case Kind::String: {
      const std::string_view body = value.raw.substr(1, value.raw.size() - 2);
      if (isPlain(body)) return body;
      decodeString(body, scratch);
      return scratch;
    }
    case Kind::Number: {
      double v = 0;
      const auto parsed = std::from_chars(value.raw.data(), value.raw.data() + value.raw.size(), v);
      if (parsed.ec == std::errc::result_out_of_range) {
        if (tooLarge(value.raw)) return value.raw;
        v = value.raw.front() == '-' ? -0.0 : 0.0;
      }
      scratch.clear();
      AppendPlainDecimal(scratch, v);
      return scratch;
    }
    case Kind::Null:
      return {};
    case Kind::Integer:
    case Kind::True:
    case Kind::False:
    case Kind::Object:
    case Kind::Array:
      return value.raw;
  }
  return value.raw;
}

}  // namespace zubrik::json
