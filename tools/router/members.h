// The router's table of cluster members: which broker listens where, as the
// brokers' INFO messages told it, and the node list that it hands out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace zubrik::router {

// A connection to the router, as the table knows it.
using LinkId = std::uint64_t;

class Members {
 public:
  // Files `brokerID` at `address` for the link that told it. An address
  // holds one broker: an entry of another identifier at the same address
  // goes (a restarted broker comes back under a new identifier), as does
  // whatever the link filed before. True when the node list changed.
  bool Record(LinkId link, std::string brokerID, std::string address);
  // The link is gone, and with it its broker. True when the list changed.
  bool Forget(LinkId link);

  // {"data":{"<id>":"<host:port>",...}}
  std::string NodeList() const;

 private:
  struct Entry {
    std::string brokerID;
    std::string address;
  };
  std::map<LinkId, Entry> byLink_;
};

}  // namespace zubrik::router
