// The broker's settings: command-line flags, or a JSON configuration file
// that replaces them whole, completed with defaults and checked once at
// start-up. Nothing changes the record afterwards.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace zubrik::broker {

// A host and a port, as texts: listeners join them with a colon.
struct RouteInfo {
  std::string Host;  // "host"
  std::string Port;  // "port"
};

struct TLSInfo {
  bool Verify = false;   // "verify": require and verify client certificates
  std::string CaFile;    // "caFile"
  std::string CertFile;  // "certFile"
  std::string KeyFile;   // "keyFile"
};

// An empty text means the setting is absent. The comments name the keys of
// the configuration file.
struct Config {
  std::int64_t Worker = 0;           // "workerNum": workers of the pool
  std::string Host;                  // "host": client TCP listener
  std::string Port;                  // "port": empty, no TCP listener
  RouteInfo Cluster;                 // "cluster": cluster listener
  std::string Router;                // "router": empty, no cluster membership
  std::string TlsHost;               // "tlsHost"
  std::string TlsPort;               // "tlsPort": empty, no TLS listener
  std::string WsPath;                // "wsPath": path of the WebSocket handler
  std::string WsPort;                // "wsPort": empty, no WebSocket listener
  bool WsTLS = false;                // "wsTLS": WebSocket over TLS with TlsInfo's files
  TLSInfo TlsInfo;                   // "tlsInfo"
  bool Acl = false;                  // "acl": accepted, never used
  std::string AclConf;               // "aclConf": accepted, never used
  bool Debug = false;                // flags only: development logging and profiling
  std::vector<std::string> Plugins;  // "plugins": "kafka", "authhttp"; others ignored

  // Fills the defaults in place and refuses inconsistent settings.
  Error check();
};

// The usage text that -h and a bad flag print.
extern const std::string_view usageStr;

// The whole start-up configuration from the arguments after the program
// name: parses the flags, builds the loggers and the broker's `log`, reads
// the configuration file when one is named, then checks the record. Ends the
// process itself after -h or a bad flag (usage text, exit status 0).
Result<Config> ConfigureConfig(std::span<const std::string> args);

// Writes the usage text and one more newline to standard output and ends the
// process with exit status 0.
[[noreturn]] void showHelp();

// Reads one configuration file into a fresh record (Debug off). Keys match
// their fields exactly or else regardless of letter case; unknown keys are
// ignored, a later duplicate wins, null leaves a field empty; a value of the
// wrong type, a top level other than an object or null, and anything after
// the top-level value are errors.
Result<Config> LoadConfig(const std::string& filename);

}  // namespace zubrik::broker
