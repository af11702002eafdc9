// zubrik-loadgen: drives an MQTT broker on 127.0.0.1 with one scenario and
// prints a short table and one "result key=value ..." line.
#include <cstdio>

#include "bench/loadgen/options.h"
#include "bench/loadgen/scenario.h"

int main(int argc, char** argv) {
  using namespace zubrik::loadgen;
  auto [options, err] = ParseOptions(argc, argv);
  if (err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 2;
  }
  auto [report, runErr] = RunScenario(options);
  if (runErr) {
    std::fprintf(stderr, "zubrik-loadgen %s: %s\n",
                 std::string(ScenarioName(options.scenario)).c_str(), runErr.text().c_str());
    return 1;
  }
  std::printf("%s\n%s%s\n", std::string(ScenarioName(options.scenario)).c_str(),
              report.Table().c_str(), report.Line().c_str());
  return 0;
}
