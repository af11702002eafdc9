#include "tools/router/members.h"

#include <utility>

#include "platform/json/escape.h"

namespace zubrik::router {

bool Members::Record(LinkId link, std::string brokerID, std::string address) {
  bool changed = false;
  for (auto it = byLink_.begin(); it != byLink_.end();) {
    const bool same = it->first == link;
    const bool taken = it->second.address == address || it->second.brokerID == brokerID;
    if (!same && taken) {
      it = byLink_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  Entry& entry = byLink_[link];
  if (entry.brokerID != brokerID || entry.address != address) {
    entry = Entry{std::move(brokerID), std::move(address)};
    changed = true;
  }
  return changed;
}

bool Members::Forget(LinkId link) { return byLink_.erase(link) > 0; }

std::string Members::NodeList() const {
  std::string out = R"({"data":{)";
  for (auto it = byLink_.begin(); it != byLink_.end(); ++it) {
    if (it != byLink_.begin()) out += ',';
    json::AppendQuoted(out, it->second.brokerID, json::Escape::Minimal);
    out += ':';
    json::AppendQuoted(out, it->second.address, json::Escape::Minimal);
  }
  out += "}}";
  return out;
}

}  // namespace zubrik::router
