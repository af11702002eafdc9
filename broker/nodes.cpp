#include "broker/nodes.h"

#include <simdjson.h>

#include <utility>

namespace zubrik::broker {

NodeListRead ParseNodeList(std::string_view payload) {
  NodeListRead read;
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(payload);
  simdjson::dom::element doc;
  if (const auto error = parser.parse(padded).get(doc)) {
    read.status = NodeListRead::Status::NotJson;
    read.error = Error(simdjson::error_message(error));
    return read;
  }
  simdjson::dom::object data;
  if (const auto error = doc["data"].get_object().get(data)) {
    read.status = NodeListRead::Status::NoData;
    read.error = Error(simdjson::error_message(error));
    return read;
  }
  for (const auto [key, value] : data) {
    std::optional<std::string> address;
    if (const auto text = value.get_string(); !text.error()) address.emplace(text.value_unsafe());
    read.nodes.insert_or_assign(std::string(key), std::move(address));
  }
  return read;
}

}  // namespace zubrik::broker
