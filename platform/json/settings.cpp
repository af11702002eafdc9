#include "platform/json/settings.h"

#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

namespace zubrik::json {

namespace {

constexpr std::size_t kReadChunk = 4096;
// Far above any real settings file; guards against a name such as /dev/zero.
constexpr std::size_t kMaxSettingsFileSize = 16 * 1024 * 1024;

using simdjson::dom::element;
using simdjson::dom::element_type;

std::string_view typeName(element_type type) {
  switch (type) {
    case element_type::ARRAY:
      return "array";
    case element_type::OBJECT:
      return "object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      return "number";
    case element_type::STRING:
      return "string";
    case element_type::BOOL:
      return "boolean";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

Error wrongType(const element& value, std::string_view path, std::string_view want) {
  return Error("cannot unmarshal " + std::string(typeName(value.type())) + " into field \"" +
               std::string(path) + "\" of type " + std::string(want));
}

bool equalFold(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// The member for a key: by exact name first, otherwise regardless of case.
const Member* findMember(std::span<const Member> members, std::string_view key) {
  for (const Member& m : members) {
    if (m.key == key) return &m;
  }
  for (const Member& m : members) {
    if (equalFold(m.key, key)) return &m;
  }
  return nullptr;
}

std::string joinPath(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

Error readMembers(const element& value, const std::string& path, std::span<const Member> members);

Error readValue(const element& value, const std::string& path, const Target& target) {
  return std::visit(
      [&](auto field) -> Error {
        using T = decltype(field);
        if constexpr (std::is_same_v<T, std::string*>) {
          if (!value.is_string()) return wrongType(value, path, "string");
          *field = std::string(value.get_string().value_unsafe());
        } else if constexpr (std::is_same_v<T, bool*>) {
          if (!value.is_bool()) return wrongType(value, path, "boolean");
          *field = value.get_bool().value_unsafe();
        } else if constexpr (std::is_same_v<T, std::int64_t*>) {
          // Only integers written without fraction or exponent that fit.
          if (value.type() == element_type::UINT64) {
            return Error("value out of range for field \"" + path + "\"");
          }
          if (value.type() != element_type::INT64) return wrongType(value, path, "integer");
          *field = value.get_int64().value_unsafe();
        } else if constexpr (std::is_same_v<T, std::vector<std::string>*>) {
          if (!value.is_array()) return wrongType(value, path, "array of strings");
          field->clear();
          const simdjson::dom::array items = value.get_array().value_unsafe();
          for (const element item : items) {
            std::string text;
            if (!item.is_null()) {
              if (Error err = readValue(item, path + "[]", Target(&text))) return err;
            }
            field->push_back(std::move(text));
          }
        } else {
          return readMembers(value, path, field.members);
        }
        return {};
      },
      target);
}

// Keys in document order, so that a later duplicate wins; null and unknown
// keys leave the record as it is.
Error readMembers(const element& value, const std::string& path, std::span<const Member> members) {
  if (!value.is_object()) return wrongType(value, path.empty() ? "(top level)" : path, "object");
  const simdjson::dom::object object = value.get_object().value_unsafe();
  for (const auto [key, item] : object) {
    const Member* m = findMember(members, key);
    if (m == nullptr || item.is_null()) continue;
    if (Error err = readValue(item, joinPath(path, m->key), m->target)) return err;
  }
  return {};
}

}  // namespace

Result<std::string> ReadSettingsFile(const std::string& filename) {
  const int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, Error("open " + filename + ": " + std::strerror(errno))};
  std::string text;
  Error err;
  for (;;) {
    const std::size_t used = text.size();
    text.resize(used + kReadChunk);
    const ssize_t n = ::read(fd, text.data() + used, kReadChunk);
    if (n < 0 && errno == EINTR) {
      text.resize(used);
      continue;
    }
    if (n < 0) err = Error("read " + filename + ": " + std::strerror(errno));
    text.resize(n > 0 ? used + static_cast<std::size_t>(n) : used);
    if (n <= 0) break;
    if (text.size() > kMaxSettingsFileSize) {
      err = Error("read " + filename + ": file larger than " +
                  std::to_string(kMaxSettingsFileSize) + " bytes");
      break;
    }
  }
  if (::close(fd) != 0 && !err) err = Error("close " + filename + ": " + std::strerror(errno));
  if (err) return {{}, err};
  return {std::move(text), {}};
}

Error DecodeSettings(std::string_view text, std::span<const Member> members) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  // The parser refuses anything after the top-level value.
  element root;
  if (const auto error = parser.parse(padded).get(root)) {
    return Error(simdjson::error_message(error));
  }
  if (root.is_null()) return {};
  return readMembers(root, "", members);
}

}  // namespace zubrik::json
