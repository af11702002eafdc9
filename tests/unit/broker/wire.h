// A packet's bytes as they travel on a connection, for a test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/mqtt/codec.h"

namespace zubrik::broker {

// The encoded packet; a packet that cannot be encoded fails the test.
inline std::string wire(const mqtt::ControlPacket& packet) {
  Result<std::string> bytes = mqtt::Encode(packet);
  EXPECT_FALSE(bytes.error) << bytes.error.text();
  return bytes.value;
}

}  // namespace zubrik::broker
