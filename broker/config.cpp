#include "broker/config.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "broker/log.h"
#include "logger/logger.h"
#include "platform/flag/flag.h"
#include "platform/json/settings.h"
#include "platform/pprof/pprof.h"

namespace zubrik::broker {

const std::string_view usageStr = R"usage(
Usage: zubrik [options]

Broker Options:
    -w,  --worker <number>            Worker num to process message, perfer (client num)/10. (default 1024)
    -p,  --port <port>                Use port for clients (default: 1883)
         --host <host>                Network host to listen on. (default "0.0.0.0")
    -ws, --wsport <port>              Use port for websocket monitoring
    -wsp,--wspath <path>              Use path for websocket monitoring
    -c,  --config <file>              Configuration file

Logging Options:
    -d, --debug <bool>                Enable debugging output (default false)
    -D                                Debug and trace

Cluster Options:
    -r,  --router  <rurl>             Router who maintenance cluster info
    -cp, --clusterport <cluster-port> Cluster listen port for others

Common Options:
    -h, --help                        Show this message
)usage";

namespace {

constexpr std::int64_t kDefaultWorkers = 1024;
constexpr std::string_view kDefaultPort = "1883";
constexpr std::string_view kAnyHost = "0.0.0.0";
constexpr std::string_view kTLSFilesMissing = "tls config error, no cert or key file.";

// ---- configuration file --------------------------------------------------

std::array<json::Member, 2> membersOf(RouteInfo& r) {
  return {{{"host", &r.Host}, {"port", &r.Port}}};
}

std::array<json::Member, 4> membersOf(TLSInfo& t) {
  return {{{"verify", &t.Verify},
           {"caFile", &t.CaFile},
           {"certFile", &t.CertFile},
           {"keyFile", &t.KeyFile}}};
}

Result<Config> decodeConfig(const std::string& text) {
  Config config;
  const auto cluster = membersOf(config.Cluster);
  const auto tlsInfo = membersOf(config.TlsInfo);
  const json::Member members[] = {{"workerNum", &config.Worker},
                                  {"host", &config.Host},
                                  {"port", &config.Port},
                                  {"cluster", json::Members{cluster}},
                                  {"router", &config.Router},
                                  {"tlsHost", &config.TlsHost},
                                  {"tlsPort", &config.TlsPort},
                                  {"wsPath", &config.WsPath},
                                  {"wsPort", &config.WsPort},
                                  {"wsTLS", &config.WsTLS},
                                  {"tlsInfo", json::Members{tlsInfo}},
                                  {"acl", &config.Acl},
                                  {"aclConf", &config.AclConf},
                                  {"plugins", &config.Plugins}};
  if (Error err = json::DecodeSettings(text, members)) return {{}, err};
  return {std::move(config), {}};
}

// ---- command line --------------------------------------------------------

// The flags, each bound to its setting; both names of a pair share one.
struct Flags {
  bool help = false;
  std::string configFile;
  bool trace = true;  // -D's own value: only its presence counts
  flag::FlagSet set{"zubrik-broker"};

  explicit Flags(Config& c) {
    set.Bool(&help, "h", false, "Show this message.");
    set.Bool(&help, "help", false, "Show this message.");
    constexpr const char* kWorker = "worker num to process message, perfer (client num)/10.";
    set.Int(&c.Worker, "w", kDefaultWorkers, kWorker);
    set.Int(&c.Worker, "worker", kDefaultWorkers, kWorker);
    set.String(&c.Port, "port", std::string(kDefaultPort), "Port to listen on.");
    set.String(&c.Port, "p", std::string(kDefaultPort), "Port to listen on.");
    set.String(&c.Host, "host", std::string(kAnyHost), "Network host to listen on");
    constexpr const char* kClusterPort = "Cluster port from which members can connect.";
    set.String(&c.Cluster.Port, "cp", "", kClusterPort);
    set.String(&c.Cluster.Port, "clusterport", "", kClusterPort);
    constexpr const char* kRouter = "Router who maintenance cluster info";
    set.String(&c.Router, "r", "", kRouter);
    set.String(&c.Router, "router", "", kRouter);
    set.String(&c.WsPort, "ws", "", "port for ws to listen on");
    set.String(&c.WsPort, "wsport", "", "port for ws to listen on");
    set.String(&c.WsPath, "wsp", "", "path for ws to listen on");
    set.String(&c.WsPath, "wspath", "", "path for ws to listen on");
    set.String(&configFile, "config", "", "config file for zubrik");
    set.String(&configFile, "c", "", "config file for zubrik");
    constexpr const char* kDebug = "enable Debug logging.";
    set.Bool(&c.Debug, "debug", false, kDebug);
    set.Bool(&c.Debug, "d", false, kDebug);
    set.Bool(&trace, "D", true, kDebug);
  }
};

Error checkWebSocketPath(const std::string& path) {
  if (path.empty()) {
    return Error("wsPath is empty: a WebSocket port needs a path (-wsp or \"wsPath\")");
  }
  if (path.front() != '/') return Error("wsPath \"" + path + "\" must begin with \"/\"");
  // The profiling pages share the HTTP handler table with the WebSocket
  // handler, so the WebSocket path must not be one of theirs.
  if (std::find(pprof::kPagePaths.begin(), pprof::kPagePaths.end(), path) !=
      pprof::kPagePaths.end()) {
    return Error("wsPath \"" + path + "\" is taken by the profiling pages");
  }
  return {};
}

}  // namespace

void showHelp() {
  // With standard output closed there is nobody to tell; the process ends
  // the same way.
  [[maybe_unused]] const bool written =
      std::fwrite(usageStr.data(), 1, usageStr.size(), stdout) == usageStr.size() &&
      std::fputc('\n', stdout) != EOF;
  std::exit(EXIT_SUCCESS);  // flushes standard output
}

Result<Config> LoadConfig(const std::string& filename) {
  auto [text, readErr] = json::ReadSettingsFile(filename);
  if (readErr) {
    log.Error("Read config file error: ", {logger::Err(readErr)});
    return {{}, readErr};
  }
  auto [config, decodeErr] = decodeConfig(text);
  if (decodeErr) {
    log.Error("Unmarshal config file error: ", {logger::Err(decodeErr)});
    return {{}, decodeErr};
  }
  return {std::move(config), {}};
}

Error Config::check() {
  if (Worker == 0) Worker = kDefaultWorkers;  // a negative count stays: the pool makes one worker
  if (!Port.empty() && Host.empty()) Host = kAnyHost;
  if (!Cluster.Port.empty() && Cluster.Host.empty()) Cluster.Host = kAnyHost;
  if (!Router.empty() && Cluster.Port.empty()) return Error("cluster port is null");
  if (!TlsPort.empty()) {
    if (TlsInfo.CertFile.empty() || TlsInfo.KeyFile.empty()) {
      log.Error(kTLSFilesMissing);
      return Error(std::string(kTLSFilesMissing));
    }
    if (TlsHost.empty()) TlsHost = kAnyHost;
  }
  // The WebSocket handler is registered on WsPath in the handler table that
  // the profiling pages share; a path it cannot take would leave the
  // listener without a handler.
  if (!WsPort.empty()) return checkWebSocketPath(WsPath);
  return {};
}

Result<Config> ConfigureConfig(std::span<const std::string> args) {
  Config config;
  Flags flags(config);
  if (Error err = flags.set.Parse(args)) {
    // The usage text follows whether or not the line got out.
    [[maybe_unused]] const bool written = std::fprintf(stderr, "%s\n", err.text().c_str()) >= 0;
    showHelp();
  }
  if (flags.help) showHelp();
  if (flags.set.IsSet("D")) config.Debug = true;

  logger::InitLogger(config.Debug);
  log = logger::Get().Named("Broker");

  if (!flags.configFile.empty()) {
    auto [fromFile, err] = LoadConfig(flags.configFile);
    if (err) return {{}, err};
    config = std::move(fromFile);  // flag values, defaults and Debug included, are dropped
  }
  if (Error err = config.check()) return {{}, err};
  return {std::move(config), {}};
}

}  // namespace zubrik::broker
