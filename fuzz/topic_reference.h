// A plain reference for topic names and filters, written from the rules
// rather than from the store's code: split at every "/", judge each piece
// whole, compare level lists. Slow and obvious on purpose.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zubrik::fuzz {

using Levels = std::vector<std::string>;

// Whether `text` is valid UTF-8 without U+0000: each sequence decoded to its
// code point, which must need exactly that many bytes and be no surrogate.
inline bool ValidText(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
      n = 1, cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      n = 2, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      n = 3, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      n = 4, cp = lead & 0x07;
    } else {
      return false;
    }
    if (i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};  // by sequence length
    if (cp == 0 || cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// The levels of a topic name or filter, or nothing when the parser refuses
// it: a piece holding "+" or "#" must be exactly that, and "#" must be the
// last piece, and every piece valid text (ValidText). An empty text has no levels; a trailing "/"
// is dropped and an empty piece anywhere else is the level "+".
inline std::optional<Levels> ParseLevels(std::string_view text) {
  if (text.empty()) return Levels{};
  Levels pieces;
  for (std::size_t start = 0;;) {
    const std::size_t slash = text.find('/', start);
    pieces.emplace_back(
        text.substr(start, slash == std::string_view::npos ? text.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& p = pieces[i];
    const bool wild = p.find_first_of("+#") != std::string::npos;
    if (wild && p != "+" && p != "#") return std::nullopt;
    if (p == "#" && i + 1 != pieces.size()) return std::nullopt;
    if (!ValidText(p)) return std::nullopt;
  }
  if (pieces.size() > 1 && pieces.back().empty()) pieces.pop_back();
  for (std::string& p : pieces) {
    if (p.empty()) p = "+";
  }
  return pieces;
}

// Whether a filter matches a topic name. A topic level spelled "+" or "#"
// is that literal text, which only the wildcards match.
inline bool Matches(const Levels& filter, const Levels& topic) {
  for (std::size_t i = 0; i < filter.size(); ++i) {
    if (filter[i] == "#") return true;  // any number of further levels, none included
    if (i == topic.size()) return false;
    if (filter[i] == "+") continue;
    if (topic[i] == "+" || topic[i] == "#" || filter[i] != topic[i]) return false;
  }
  return filter.size() == topic.size();
}

}  // namespace zubrik::fuzz
