// The cost of making one routed copy: the unwrapped copy that every ordinary
// subscriber shares, and the enveloped copy made for each "root" subscriber.
#include <benchmark/benchmark.h>

#include <string>

#include "broker/comm.h"

namespace {

using zubrik::broker::unWrapPublishPacket;
using zubrik::broker::wrapPublishPacket;

constexpr std::size_t kLargePayload = 4096;

// The topic stays the same for each payload, so differences between the runs come from the payload
// alone.
zubrik::mqtt::PublishPacket packetWith(std::string payload) {
  zubrik::mqtt::PublishPacket p;
  p.topicName = "sensors/room1/temperature";
  p.payload = std::move(payload);
  return p;
}

// A JSON object of about `size` bytes whose member "payload" comes last.
std::string objectOf(std::size_t size) {
  // The prefix is 31 bytes, and for 4096 the loop adds 813 readings of 5 bytes to reach exactly
  // 4096. The 37-byte tail then makes the object 4133 bytes long.
  std::string text = R"({"device":"t-1000","readings":[)";
  while (text.size() < size) text += "21.5,";
  // Starts with a number because the loop leaves a trailing comma, which JSON does not allow
  // before the closing bracket.
  text += R"(22.0],"payload":"temperature \"ok\""})";
  return text;
}

// The payloads are namespace-scope objects because the benchmarks take their addresses as template
// arguments, which needs static storage.
const std::string kPlain32(32, 'x');
const std::string kObject32 = R"({"payload":"21.5 degrees","n":1})";
// Here the payload member is a bare number in exponent form, not a string.
const std::string kFloat = R"({"payload":1e23})";
const std::string kPlainLarge(kLargePayload, 'x');
const std::string kObjectLarge = objectOf(kLargePayload);

template <const std::string* Payload>
void BM_Unwrap(benchmark::State& state) {
  // Built once outside the timed loop, so the cost of filling the source packet is not measured.
  const auto packet = packetWith(*Payload);
  for (auto _ : state) {
    auto copy = unWrapPublishPacket(packet);
    benchmark::DoNotOptimize(copy.value);
  }
  // Counts the bytes of the source payload, not of the copy, whose size may differ.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Payload->size()));
}

template <const std::string* Payload>
void BM_Wrap(benchmark::State& state) {
  const auto packet = packetWith(*Payload);
  for (auto _ : state) {
    auto copy = wrapPublishPacket(packet);
    benchmark::DoNotOptimize(copy.value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Payload->size()));
}

BENCHMARK(BM_Unwrap<&kPlain32>)->Name("Unwrap/plain/32");
BENCHMARK(BM_Unwrap<&kObject32>)->Name("Unwrap/object/32");
BENCHMARK(BM_Unwrap<&kFloat>)->Name("Unwrap/float");
BENCHMARK(BM_Unwrap<&kPlainLarge>)->Name("Unwrap/plain/4096");
BENCHMARK(BM_Unwrap<&kObjectLarge>)->Name("Unwrap/object/4096");
BENCHMARK(BM_Wrap<&kPlain32>)->Name("Envelope/plain/32");
BENCHMARK(BM_Wrap<&kObject32>)->Name("Envelope/object/32");
BENCHMARK(BM_Wrap<&kPlainLarge>)->Name("Envelope/plain/4096");

}  // namespace
