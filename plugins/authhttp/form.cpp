#include "plugins/authhttp/form.h"

namespace zubrik::plugins::authhttp {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool unreserved(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
         b == '_' || b == '.' || b == '~';
}

}  // namespace

void AppendFormValue(std::string& out, std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (unreserved(b)) {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHexDigits[b >> 4];
      out += kHexDigits[b & 0xf];
    }
  }
}

void AppendFormPair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += '&';
  out += key;
  out += '=';
  AppendFormValue(out, value);
}

}  // namespace zubrik::plugins::authhttp
