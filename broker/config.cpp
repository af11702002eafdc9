#include "broker/config.h"

#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <variant>

#include "broker/log.h"
#include "logger/logger.h"
#include "platform/flag/flag.h"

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
// The profiling pages share the HTTP handler table with the WebSocket
// handler, so the WebSocket path must not be one of theirs.
constexpr std::string_view kProfilingPaths[] = {
    "/debug/pprof/",        "/debug/pprof/cmdline", "/debug/pprof/profile",
    "/debug/pprof/symbol",  "/debug/pprof/trace",
};
constexpr std::size_t kReadChunk = 4096;
// Far above any real configuration; guards against a name such as /dev/zero.
constexpr std::size_t kMaxConfigFileSize = 16 * 1024 * 1024;

// ---- configuration file --------------------------------------------------

using simdjson::dom::element;
using simdjson::dom::element_type;

Result<std::string> readFile(const std::string& filename) {
  const int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, Error("open " + filename + ": " + std::strerror(errno))};
  std::string text;
  Error err;
  for (;;) {
    const std::size_t used = text.size();
    text.resize(used + kReadChunk);
    const ssize_t n = ::read(fd, text.data() + used, kReadChunk);
    if (n < 0 && errno == EINTR) {
      text.resize(used);
      continue;
    }
    if (n < 0) err = Error("read " + filename + ": " + std::strerror(errno));
    text.resize(n > 0 ? used + static_cast<std::size_t>(n) : used);
    if (n <= 0) break;
    if (text.size() > kMaxConfigFileSize) {
      err = Error("read " + filename + ": file larger than " + std::to_string(kMaxConfigFileSize) +
                  " bytes");
      break;
    }
  }
  if (::close(fd) != 0 && !err) err = Error("close " + filename + ": " + std::strerror(errno));
  if (err) return {{}, err};
  return {std::move(text), {}};
}

std::string_view typeName(element_type type) {
  switch (type) {
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: return "number";
    case element_type::STRING: return "string";
    case element_type::BOOL: return "boolean";
    case element_type::NULL_VALUE: return "null";
  }
  return "value";
}

Error wrongType(const element& value, std::string_view path, std::string_view want) {
  return Error("cannot unmarshal " + std::string(typeName(value.type())) + " into field \"" +
               std::string(path) + "\" of type " + std::string(want));
}

// Where a key's value goes; nested records bring their own members.
using Target = std::variant<std::string*, bool*, std::int64_t*, std::vector<std::string>*,
                            RouteInfo*, TLSInfo*>;

struct Member {
  std::string_view key;
  Target target;
};

bool equalFold(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The member for a key: by exact name first, otherwise regardless of case.
template <std::size_t N>
const Member* findMember(const std::array<Member, N>& members, std::string_view key) {
  for (const Member& m : members) {
    if (m.key == key) return &m;
  }
  for (const Member& m : members) {
    if (equalFold(m.key, key)) return &m;
  }
  return nullptr;
}

Error readObject(const element& value, const std::string& path, Target target);

std::string joinPath(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

Error readValue(const element& value, const std::string& path, const Target& target) {
  return std::visit(
      [&](auto* field) -> Error {
        using T = std::remove_pointer_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!value.is_string()) return wrongType(value, path, "string");
          *field = std::string(value.get_string().value_unsafe());
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!value.is_bool()) return wrongType(value, path, "boolean");
          *field = value.get_bool().value_unsafe();
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // Only integers written without fraction or exponent that fit.
          if (value.type() == element_type::UINT64) {
            return Error("value out of range for field \"" + path + "\"");
          }
          if (value.type() != element_type::INT64) return wrongType(value, path, "integer");
          *field = value.get_int64().value_unsafe();
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          if (!value.is_array()) return wrongType(value, path, "array of strings");
          field->clear();
          const simdjson::dom::array items = value.get_array().value_unsafe();
          for (const element item : items) {
            std::string text;
            if (!item.is_null()) {
              if (Error err = readValue(item, path + "[]", Target(&text))) return err;
            }
            field->push_back(std::move(text));
          }
        } else {
          return readObject(value, path, field);
        }
        return {};
      },
      target);
}

std::array<Member, 2> membersOf(RouteInfo& r) { return {{{"host", &r.Host}, {"port", &r.Port}}}; }

std::array<Member, 4> membersOf(TLSInfo& t) {
  return {{{"verify", &t.Verify}, {"caFile", &t.CaFile}, {"certFile", &t.CertFile},
           {"keyFile", &t.KeyFile}}};
}

std::array<Member, 14> membersOf(Config& c) {
  return {{{"workerNum", &c.Worker},
           {"host", &c.Host},
           {"port", &c.Port},
           {"cluster", &c.Cluster},
           {"router", &c.Router},
           {"tlsHost", &c.TlsHost},
           {"tlsPort", &c.TlsPort},
           {"wsPath", &c.WsPath},
           {"wsPort", &c.WsPort},
           {"wsTLS", &c.WsTLS},
           {"tlsInfo", &c.TlsInfo},
           {"acl", &c.Acl},
           {"aclConf", &c.AclConf},
           {"plugins", &c.Plugins}}};
}

// Reads a JSON object into a record: keys in document order, so that a
// later duplicate wins; null and unknown keys leave the record as it is.
template <class Record>
Error readMembers(const element& value, const std::string& path, Record& record) {
  if (!value.is_object()) return wrongType(value, path.empty() ? "(top level)" : path, "object");
  const auto members = membersOf(record);
  const simdjson::dom::object object = value.get_object().value_unsafe();
  for (const auto [key, item] : object) {
    const Member* m = findMember(members, key);
    if (m == nullptr || item.is_null()) continue;
    if (Error err = readValue(item, joinPath(path, m->key), m->target)) return err;
  }
  return {};
}

Error readObject(const element& value, const std::string& path, Target target) {
  if (auto* r = std::get_if<RouteInfo*>(&target)) return readMembers(value, path, **r);
  return readMembers(value, path, *std::get<TLSInfo*>(target));
}

Result<Config> decodeConfig(const std::string& text) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  // The parser refuses anything after the top-level value.
  element root;
  if (const auto error = parser.parse(padded).get(root)) {
    return {{}, Error(simdjson::error_message(error))};
  }
  Config config;
  if (root.is_null()) return {std::move(config), {}};
  if (Error err = readMembers(root, "", config)) return {{}, err};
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
  if (path.empty()) return Error("wsPath is empty: a WebSocket port needs a path (-wsp or \"wsPath\")");
  if (path.front() != '/') return Error("wsPath \"" + path + "\" must begin with \"/\"");
  if (std::find(std::begin(kProfilingPaths), std::end(kProfilingPaths), path) !=
      std::end(kProfilingPaths)) {
    return Error("wsPath \"" + path + "\" is taken by the profiling pages");
  }
  return {};
}

}  // namespace

void showHelp() {
  // With standard output closed there is nobody to tell; the process ends
  // the same way.
  [[maybe_unused]] const bool written = std::fwrite(usageStr.data(), 1, usageStr.size(), stdout) ==
                                            usageStr.size() &&
                                        std::fputc('\n', stdout) != EOF;
  std::exit(EXIT_SUCCESS);  // flushes standard output
}

Result<Config> LoadConfig(const std::string& filename) {
  auto [text, readErr] = readFile(filename);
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
