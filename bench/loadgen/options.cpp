#include "bench/loadgen/options.h"

#include <array>
#include <charconv>
#include <functional>
#include <limits>
#include <optional>

#include "bench/loadgen/payload.h"

namespace zubrik::loadgen {
namespace {

constexpr unsigned kMaxThreads = 64;
constexpr unsigned kMaxClients = 20'000;
constexpr std::size_t kMaxPayload = 1 << 20;
constexpr double kMaxWarmupS = 60;
constexpr double kMaxDurationS = 600;
constexpr unsigned kMaxInflight = 65'535;  // the packet identifier space
constexpr unsigned kMaxWindow = 1 << 20;
constexpr double kMaxRate = 10'000'000;
constexpr unsigned kMaxConcurrency = 4096;

struct ScenarioInfo {
  Scenario scenario;
  std::string_view name;
  unsigned defaultClients;
  // A fan-out message is queued once per subscriber, so its publisher gets
  // a window that keeps about as many deliveries in flight as the others.
  unsigned defaultWindow;
};

constexpr std::array<ScenarioInfo, 6> kScenarios{{
    {Scenario::Pairs, "pairs", 16, 256},
    {Scenario::Fanout, "fanout", 1000, 64},
    {Scenario::Fanin, "fanin", 100, 256},
    {Scenario::Qos1, "qos1", 16, 256},
    {Scenario::Latency, "latency", 10, 256},
    {Scenario::Conns, "conns", 10'000, 0},
}};

template <class T>
std::optional<T> ParseNumber(std::string_view text, T lo, T hi) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < lo || value > hi) {
    return std::nullopt;
  }
  return value;
}

// One command-line flag: its name, what its value means, and how it is stored.
struct Flag {
  std::string_view name;
  std::string_view help;
  std::function<bool(Options&, std::string_view)> set;
};

template <class T, class Field>
Flag NumberFlag(std::string_view name, std::string_view help, Field field, T lo, T hi) {
  return {name, help, [field, lo, hi](Options& o, std::string_view v) {
            const auto n = ParseNumber<T>(v, lo, hi);
            if (n) o.*field = *n;
            return n.has_value();
          }};
}

const std::array<Flag, 15>& Flags() {
  static const std::array<Flag, 15> flags{{
      NumberFlag<std::uint16_t>("--port", "broker port on 127.0.0.1 (required)", &Options::port, 1,
                                std::numeric_limits<std::uint16_t>::max()),
      NumberFlag<std::uint16_t>("--sub-port",
                                "subscribers' port: another node of the broker's cluster",
                                &Options::subPort, 1, std::numeric_limits<std::uint16_t>::max()),
      NumberFlag<unsigned>("--threads", "event loops (default 4)", &Options::threads, 1,
                           kMaxThreads),
      NumberFlag<unsigned>("--clients", "pairs, subscribers, publishers or connections",
                           &Options::clients, 1, kMaxClients),
      NumberFlag<std::size_t>("--payload", "bytes per message (default 64)", &Options::payload,
                              kMinPayloadSize, kMaxPayload),
      NumberFlag<double>("--warmup", "seconds of traffic before measuring (default 1)",
                         &Options::warmupS, 0, kMaxWarmupS),
      NumberFlag<double>("--duration", "seconds measured or held (default 5)", &Options::durationS,
                         0.1, kMaxDurationS),
      NumberFlag<unsigned>("--window",
                           "messages a publisher runs ahead of delivery (fanout 64, else 256)",
                           &Options::window, 1, kMaxWindow),
      NumberFlag<unsigned>("--inflight", "qos1: unacknowledged publishes (default 16)",
                           &Options::inflight, 1, kMaxInflight),
      NumberFlag<double>("--rate", "latency: messages per second in all (default 10000)",
                         &Options::rate, 1, kMaxRate),
      NumberFlag<int>("--pid", "broker process id: its memory (conns), else its CPU time",
                      &Options::brokerPid, 1, std::numeric_limits<int>::max()),
      NumberFlag<unsigned>("--concurrency", "connection handshakes at once (default 64)",
                           &Options::concurrency, 1, kMaxConcurrency),
      {"--label", "name echoed in the result line",
       [](Options& o, std::string_view v) {
         o.label = v;
         return !v.empty() && v.find_first_of(" \t\n=") == std::string_view::npos;
       }},
      {"--ws", "MQTT over WebSocket on this path (--port is the WebSocket port)",
       [](Options& o, std::string_view v) {
         o.wsPath = v;
         return v.starts_with('/') && v.find_first_of(" \t\r\n") == std::string_view::npos;
       }},
      {"--tls", "over TLS, trusting the broker certificate this CA file signed",
       [](Options& o, std::string_view v) {
         o.tlsCa = v;
         return !v.empty();
       }},
  }};
  return flags;
}

}  // namespace

std::string_view ScenarioName(Scenario s) {
  for (const auto& info : kScenarios) {
    if (info.scenario == s) return info.name;
  }
  return "?";
}

unsigned Options::Connections() const {
  switch (scenario) {
    case Scenario::Pairs:
    case Scenario::Qos1:
    case Scenario::Latency:
      return 2 * clients;
    case Scenario::Fanout:
    case Scenario::Fanin:
      return clients + 1;
    case Scenario::Conns:
      return clients;
  }
  return clients;
}

std::string Usage() {
  std::string text =
      "usage: zubrik-loadgen pairs|fanout|fanin|qos1|latency|conns --port P [flags]\n";
  for (const auto& f : Flags()) {
    text += "  ";
    text += f.name;
    text.append(16 - f.name.size(), ' ');
    text += f.help;
    text += '\n';
  }
  return text;
}

Result<Options> ParseOptions(int argc, char** argv) {
  Options o;
  if (argc < 2) return {o, Error(Usage())};
  const std::string_view name = argv[1];
  const ScenarioInfo* info = nullptr;
  for (const auto& s : kScenarios) {
    if (s.name == name) info = &s;
  }
  if (!info) return {o, Error("unknown scenario \"" + std::string(name) + "\"\n" + Usage())};
  o.scenario = info->scenario;
  o.clients = info->defaultClients;
  o.window = info->defaultWindow;

  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const Flag* flag = nullptr;
    for (const auto& f : Flags()) {
      if (f.name == arg) flag = &f;
    }
    if (!flag) return {o, Error(Usage())};
    if (i + 1 >= argc) return {o, Error("flag " + std::string(arg) + " needs a value")};
    const std::string_view value = argv[++i];
    if (!flag->set(o, value)) {
      return {o, Error("bad value \"" + std::string(value) + "\" for " + std::string(arg))};
    }
  }
  if (o.port == 0) return {o, Error("--port is required\n" + Usage())};
  if (o.scenario == Scenario::Conns && o.brokerPid == 0) {
    return {o, Error("conns needs --pid of the broker")};
  }
  if (o.Connections() > kMaxClients) return {o, Error("too many connections")};
  return {o, Error()};
}

}  // namespace zubrik::loadgen
