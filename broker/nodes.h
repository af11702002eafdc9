// The router's node list: which brokers make up the cluster and where each
// listens for links. Reading it is a pure function of the payload, so that it
// can be tested and fuzzed without a connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error/error.h"

namespace zubrik::broker {

// Broker identifier to its cluster address (host:port). An entry whose value
// was not a JSON string keeps its identifier and holds no address: such an
// entry is never dialled but still names a member of the cluster.
using NodeList = std::unordered_map<std::string, std::optional<std::string>>;

// The list as the broker holds it: replaced whole, never changed in place.
using NodesPtr = std::shared_ptr<const NodeList>;

struct NodeListRead {
  enum class Status {
    Ok,
    NotJson,  // the payload is no JSON text
    NoData,   // no object, or an object without an object "data"
  };
  Status status = Status::Ok;
  Error error;  // the JSON reader's error, unless Ok
  NodeList nodes;
};

// Reads the member "data" of the JSON object `payload`. Of two members with
// the same identifier the last counts.
[[nodiscard]] NodeListRead ParseNodeList(std::string_view payload);

}  // namespace zubrik::broker
