// The copies that publish routing sends, and the identifiers it stamps on
// them: pure functions of a PUBLISH, with no connection in sight.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/mqtt/packets.h"
#include "platform/net/stream.h"

namespace zubrik::broker {

// A fresh random (version 4) UUID in its 36-character text form: the broker
// identifier, the client identifier of a dialled node link and the message
// identifier of an envelope. Fails when the strong random source does.
[[nodiscard]] Result<std::string> GenUniqueId();

// The wire bytes of a copy as this broker delivers every one: a new QoS 0
// PUBLISH on `topic` with `payload`, DUP clear, hence no packet identifier,
// and RETAIN only when `retain` says so (routed copies never carry it).
[[nodiscard]] Result<net::Bytes> encodeCopy(std::string_view topic, std::string_view payload,
                                            bool retain = false);

// The payload that a subscriber other than "root" receives: when `payload` is
// a JSON object with a member "payload", that member's text (json::Text),
// otherwise `payload` unchanged. The result views `payload` or `scratch`.
[[nodiscard]] std::string_view unwrapPayload(std::string_view payload, std::string& scratch);

// The wire bytes of the copy for a subscriber logged in as "root": a new
// QoS 0 PUBLISH on the packet's topic, without DUP, RETAIN or packet
// identifier, whose payload is the envelope
//   {"message_id":"<fresh identifier>","payload":"<the payload as text>"}
// with HTML-safe string escapes. Every call makes a new identifier. Fails
// when no identifier can be made or the copy does not fit in a packet.
[[nodiscard]] Result<net::Bytes> wrapPublishPacket(const mqtt::PublishPacket& packet);

// The wire bytes of the copy for every other subscriber: the same new QoS 0
// PUBLISH with the payload from unwrapPayload. All of them receive the same
// bytes, so routing makes this once per message and shares it.
[[nodiscard]] Result<net::Bytes> unWrapPublishPacket(const mqtt::PublishPacket& packet);

}  // namespace zubrik::broker
