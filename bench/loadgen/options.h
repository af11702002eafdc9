// Command line of the load generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace zubrik::loadgen {

enum class Scenario { Pairs, Fanout, Fanin, Qos1, Latency, Conns };

std::string_view ScenarioName(Scenario s);

struct Options {
  Scenario scenario = Scenario::Pairs;
  std::uint16_t port = 0;     // the broker's MQTT port on 127.0.0.1
  std::uint16_t subPort = 0;  // subscribers' port, another node of a cluster; 0: `port`
  unsigned threads = 4;       // event loops, one thread each
  unsigned clients = 0;       // N pairs, M subscribers or publishers, K connections
  std::size_t payload = 64;   // bytes per message
  double warmupS = 1;         // traffic before measuring
  double durationS = 5;       // measured traffic; for conns, how long they are held
  unsigned window = 0;        // messages a publisher may run ahead of its slowest receiver
  unsigned inflight = 16;     // QoS 1 publishes awaiting PUBACK per publisher
  double rate = 10'000;       // latency: messages per second over all publishers
  int brokerPid = 0;          // conns: the broker process whose memory is read
  // Connection handshakes in progress at once. Kept below common listen
  // backlogs (100 and up): an overflowing accept queue drops SYNs, and the
  // one-second retransmission then dominates the connect rate.
  unsigned concurrency = 64;
  std::string label;   // echoed in the result line, e.g. the broker's name
  std::string wsPath;  // MQTT over WebSocket on this path of `port`; empty: TCP
  std::string tlsCa;   // over TLS, trusting this CA file's broker certificate; empty: none

  // Client connections the scenario opens.
  unsigned Connections() const;
};

std::string Usage();

// Parses argv; defaults that depend on the scenario are filled in.
Result<Options> ParseOptions(int argc, char** argv);

}  // namespace zubrik::loadgen
