// Cost of reading and writing one PUBLISH: a 16-byte topic with a small
// (64-byte) and a larger (4 KB) payload, the shapes that routing sees most.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/mqtt/codec.h"

namespace zubrik::mqtt {
namespace {

constexpr std::size_t kTopicSize = 16;

PublishPacket MakePublish(std::size_t payloadSize) {
  PublishPacket publish;
  publish.header.qos = 1;
  publish.messageID = 42;
  publish.topicName = std::string(kTopicSize, 't');
  publish.payload = std::string(payloadSize, 'p');
  return publish;
}

void BM_ParsePublish(benchmark::State& state) {
  const auto [bytes, error] = Encode(MakePublish(static_cast<std::size_t>(state.range(0))));
  if (error) {
    state.SkipWithError(error.text().c_str());
    return;
  }
  for (auto _ : state) {
    ParseResult r = Parse(bytes);
    benchmark::DoNotOptimize(r.packet);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Each routed message is encoded into a buffer of its own, shared by its
// subscribers, so the allocation of that buffer is part of the cost.
void BM_EncodePublish(benchmark::State& state) {
  const PublishPacket publish = MakePublish(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out;
    if (Encode(publish, out)) {
      state.SkipWithError("encode failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_ParsePublish)->Arg(64)->Arg(4096);
BENCHMARK(BM_EncodePublish)->Arg(64)->Arg(4096);

}  // namespace
}  // namespace zubrik::mqtt
