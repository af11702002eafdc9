// The broker program: reads its settings, then runs the broker.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/broker.h"
#include "broker/config.h"
#include "platform/net/http.h"
#include "platform/net/io_threads.h"
#include "platform/net/signals.h"
#include "platform/pprof/pprof.h"

namespace {

constexpr int kFatalExitStatus = 1;

// Writes `text` as one plain line on standard error, preceded by the local
// date and time as in "2019/07/30 14:05:09 ". The program's own fatal and
// signal lines go this way, not through the structured loggers.
void writeStampedLine(std::string_view text) {
  std::string line;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  constexpr std::size_t kStampSize = sizeof "2019/07/30 14:05:09 ";
  char stamp[kStampSize];
  if (localtime_r(&now, &local) != nullptr) {
    line.append(stamp, std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local));
  }
  line += text;
  line += '\n';
  // Standard error is unbuffered: the line leaves whole, in one write where
  // the kernel takes it. If it fails there is nowhere left to report that.
  [[maybe_unused]] const bool written =
      std::fwrite(line.data(), 1, line.size(), stderr) == line.size();
}

// The fatal line, then exit status 1 at once: tasks may still be running, so
// nothing is torn down on the way out.
[[noreturn]] void fatal(std::string_view prefix, const zubrik::Error& err) {
  writeStampedLine(std::string(prefix) + err.text());
  std::_Exit(kFatalExitStatus);
}

}  // namespace

int main(int argc, char** argv) {
  // The profiling pages are in the handler table from the start, for every
  // HTTP server of the process to serve.
  if (const zubrik::Error err =
          zubrik::pprof::RegisterPages(zubrik::net::http::DefaultHandlers())) {
    fatal("register profiling pages error: ", err);
  }
  // Every processor of the process's affinity mask runs tasks: the io
  // threads that the broker starts are one per processor of that mask.
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto [config, err] = zubrik::broker::ConfigureConfig(args);
  if (err) fatal("configure broker config error: ", err);

  zubrik::net::IgnoreSigpipe();
  zubrik::net::IoThreads io;
  auto [broker, brokerErr] = zubrik::broker::NewBroker(std::move(config), io);
  if (brokerErr) fatal("New Broker error: ", brokerErr);
  io.Run();
  broker->Start();

  const int signal = zubrik::broker::waitForSignal();
  writeStampedLine(std::string("signal received, broker closed. ") +
                   std::string(zubrik::broker::SignalName(signal)));
  // Connections, tasks and stores end with the process: the io threads are
  // still running them, so nothing is torn down on the way out.
  std::_Exit(EXIT_SUCCESS);
}
