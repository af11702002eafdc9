// Binding a connection to its session record at CONNECT.
#include "broker/broker.h"
#include "lib/sessions/sessions.h"

namespace zubrik::broker {

Error Broker::getSession(client& cli, mqtt::ConnectPacket& req) {
  // A client without an identifier has nothing to resume.
  if (req.clientIdentifier.empty()) req.cleanSession = true;

  if (!req.cleanSession) {
    // Not finding a record is no failure: a fresh one is made below.
    if (auto [session, err] = sessionMgr->Get(req.clientIdentifier); !err && session) {
      // The store keeps this identifier's text since the record was made:
      // the resuming connection shares that rather than keep its own.
      if (text::SharedText kept = session->ID(); kept == req.clientIdentifier) {
        req.clientIdentifier = kept;
        cli.info.clientID = std::move(kept);
      }
      cli.session = std::move(session);
      if (Error updated = cli.session->Update(req)) return updated;
    }
  }
  if (!cli.session) {
    auto [session, err] = sessionMgr->New(req.clientIdentifier);
    if (err) return err;
    // The key a record without an identifier was filed under is known
    // until Init binds it to the CONNECT.
    if (req.clientIdentifier.empty()) cli.anonymousKey = session->ID();
    cli.session = std::move(session);
    if (Error initted = cli.session->Init(req)) return initted;
  }
  return Error{};
}

}  // namespace zubrik::broker
