#include "bench/loadgen/scenario.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/loadgen/connection.h"
#include "bench/loadgen/loop.h"
#include "bench/loadgen/proc.h"
#include "bench/loadgen/roles.h"
#include "bench/loadgen/run.h"
#include "bench/loadgen/tls.h"

namespace zubrik::loadgen {
namespace {

constexpr double kSetupTimeoutS = 60;
constexpr double kDrainMaxS = 10;   // publishers stopped: receivers get this long at most
constexpr double kDrainQuietS = 1;  // ... and stop waiting once nothing arrived for this long
constexpr auto kPollInterval = std::chrono::milliseconds(1);
constexpr std::uint64_t kDescriptorsPerLoop = 3;  // epoll, eventfd, timerfd
constexpr std::uint64_t kSpareDescriptors = 16;   // standard streams, /proc reads
constexpr double kNsPerSecond = 1e9;
constexpr double kNsPerMicrosecond = 1e3;
constexpr double kBytesPerKb = 1024;
constexpr std::string_view kTopicRoot = "zbench/";
constexpr double kRouteSettleS = 0.5;

std::string NewRunId() {
  std::random_device rd;
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", rd(), rd());
  return text;
}

void Sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

double SecondsSince(std::uint64_t startNs) {
  return static_cast<double>(NowNs() - startNs) / kNsPerSecond;
}

// Sums of every loop's counters at one moment.
struct Totals {
  std::uint64_t published = 0, delivered = 0, acks = 0, ready = 0, failed = 0, dropped = 0,
                foreign = 0, unexpected = 0;
};

// The clients of one run on their loops. Stops and joins the loops when it
// goes, whatever path the run took.
class Bench {
 public:
  Bench(const Options& o, std::shared_ptr<const TlsClient> tls) : o_(o) {
    run_.tls = std::move(tls);
    run_.broker.sin_family = AF_INET;
    run_.broker.sin_port = htons(o.port);
    run_.broker.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    run_.subscribers = run_.broker;
    if (o.subPort != 0) run_.subscribers.sin_port = htons(o.subPort);
    run_.runId = NewRunId();
    run_.wsPath = o.wsPath;
    prefix_ = std::string(kTopicRoot) + run_.runId + "/";
    const unsigned perLoop = std::max(1u, o.concurrency / o.threads);
    for (unsigned i = 0; i < o.threads; ++i) {
      loops_.push_back(std::make_unique<EventLoop>(run_, perLoop));
    }
  }
  ~Bench() { Stop(); }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  Error Start() {
    for (auto& loop : loops_) {
      if (Error err = loop->Init()) return err;
    }
    for (auto& loop : loops_) loop->Start();
    started_ = true;
    return Error();
  }

  void SetPhase(Phase p) {
    run_.phase.store(p, std::memory_order_release);
    for (auto& loop : loops_) {
      if (Error err = loop->Wake()) {
        std::fprintf(stderr, "zubrik-loadgen: %s\n", err.text().c_str());
      }
    }
  }

  void Stop() {
    if (!started_) return;
    started_ = false;
    SetPhase(Phase::Stop);
    for (auto& loop : loops_) loop->Join();
  }

  // Waits until every connection is through its handshake or has failed.
  Error AwaitSetup(unsigned connections) {
    const std::uint64_t start = NowNs();
    for (;;) {
      const Totals t = Sum();
      if (t.failed > 0) {
        Stop();  // the loops own their error texts until they are joined
        return Error("connection failed: " + FirstError());
      }
      if (t.ready == connections) return Error();
      if (SecondsSince(start) > kSetupTimeoutS) {
        return Error("set-up timed out with " + std::to_string(t.ready) + " of " +
                     std::to_string(connections) + " connections ready");
      }
      std::this_thread::sleep_for(kPollInterval);
    }
  }

  Totals Sum() const {
    Totals t;
    for (const auto& loop : loops_) {
      const LoopCounters& c = loop->counters();
      t.published += c.published.Get();
      t.delivered += c.delivered.Get();
      t.acks += c.acks.Get();
      t.ready += c.ready.Get();
      t.failed += c.failed.Get();
      t.dropped += c.dropped.Get();
      t.foreign += c.foreign.Get();
      t.unexpected += c.unexpected.Get();
    }
    return t;
  }

  std::uint64_t LastReadyNs() const {
    std::uint64_t last = 0;
    for (const auto& loop : loops_) {
      last = std::max(last, loop->counters().lastReadyNs.load(std::memory_order_relaxed));
    }
    return last;
  }

  // Valid once the loops are joined.
  std::string FirstError() const {
    for (const auto& loop : loops_) {
      if (!loop->firstError().empty()) return loop->firstError();
    }
    return "no error recorded";
  }

  // Merged latencies; valid once the loops are joined.
  Histogram Latency() const {
    Histogram h;
    for (const auto& loop : loops_) h.Merge(loop->latency());
    return h;
  }

  // --- building the clients ---

  std::string ClientId(char role, unsigned index) const {
    return "zb" + run_.runId + "-" + role + std::to_string(index);
  }
  std::string Topic(unsigned index) const { return prefix_ + std::to_string(index); }
  std::string Wildcard() const { return prefix_ + "+"; }
  EventLoop& LoopFor(unsigned index) { return *loops_[index % loops_.size()]; }

  // Client `index` of its role goes on loop `loop` (modulo the loop count).
  Subscriber& AddSubscriber(unsigned loop, unsigned index, std::string filter, std::uint32_t first,
                            std::uint32_t streams) {
    auto sub = std::make_unique<Subscriber>(LoopFor(loop), ClientId('s', index), std::move(filter),
                                            first, streams);
    Subscriber& ref = *sub;
    LoopFor(loop).Add(std::move(sub));
    return ref;
  }

  void AddPublisher(unsigned loop, unsigned index, PublisherSettings settings,
                    std::vector<const Receipt*> receivers) {
    auto pub = std::make_unique<Publisher>(LoopFor(loop), ClientId('p', index), std::move(settings),
                                           std::move(receivers));
    publishers_.push_back(pub.get());
    LoopFor(loop).AddPublisher(std::move(pub));
  }

  // Loop `index` among all but the first, which then serves one busy client alone.
  unsigned OtherLoop(unsigned index) const {
    return loops_.size() == 1 ? 0 : 1 + index % static_cast<unsigned>(loops_.size() - 1);
  }

  void AddIdle(unsigned index) {
    LoopFor(index).Add(std::make_unique<Connection>(LoopFor(index), ClientId('c', index)));
  }

  PublisherSettings Settings(unsigned stream, std::uint8_t qos) const {
    PublisherSettings s;
    s.topic = Topic(stream);
    s.stream = stream;
    s.payload = o_.payload;
    s.qos = qos;
    s.window = o_.window;
    s.inflight = o_.inflight;
    return s;
  }

  // --- what arrived ---

  struct Delivery {
    std::uint64_t expected = 0, received = 0, lost = 0, duplicated = 0, reordered = 0, streams = 0;
  };
  // Safe while the loops run; final once they are joined.
  Delivery Delivered() const {
    Delivery d;
    for (const Publisher* pub : publishers_) {
      const std::uint64_t sent = pub->Sent();
      for (const Receipt* r : pub->receivers()) {
        const std::uint64_t got = r->received.Get();
        d.expected += sent;
        d.received += got;
        d.lost += sent > got ? sent - got : 0;
        d.duplicated += got > sent ? got - sent : 0;
        d.reordered += r->reordered.Get();
        ++d.streams;
      }
    }
    return d;
  }

  // QoS 1 publishes never acknowledged; valid once the loops are joined.
  std::uint64_t Unacknowledged() const {
    std::uint64_t n = 0;
    for (const Publisher* pub : publishers_) n += pub->Unacknowledged();
    return n;
  }

  // Publishers stopped: waits until everything sent has arrived (and, at
  // QoS 1, is acknowledged), or nothing more arrives.
  void AwaitDrain(bool acked) {
    const std::uint64_t start = NowNs();
    std::uint64_t lastProgress = start;
    std::uint64_t seen = 0;
    while (SecondsSince(start) < kDrainMaxS) {
      const Delivery d = Delivered();
      const Totals t = Sum();
      const std::uint64_t progress = d.received + t.acks;
      if (d.received >= d.expected && (!acked || t.acks >= t.published)) return;
      if (progress != seen) {
        seen = progress;
        lastProgress = NowNs();
      } else if (SecondsSince(lastProgress) > kDrainQuietS) {
        return;
      }
      std::this_thread::sleep_for(kPollInterval);
    }
  }

  const Options& options() const { return o_; }

 private:
  const Options& o_;
  Run run_;
  std::string prefix_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<Publisher*> publishers_;
  bool started_ = false;
};

void BuildPairs(Bench& b, std::uint8_t qos, std::uint64_t intervalNs) {
  const unsigned n = b.options().clients;
  for (unsigned i = 0; i < n; ++i) {
    // Both ends of a pair share a loop: the window then needs no cross-thread wake-up.
    Subscriber& sub = b.AddSubscriber(i, i, b.Topic(i), i, 1);
    PublisherSettings s = b.Settings(i, qos);
    s.intervalNs = intervalNs;
    s.firstDelayNs = intervalNs * i / n;
    b.AddPublisher(i, i, std::move(s), {&sub.receipt(i)});
  }
}

void BuildFanout(Bench& b) {
  std::vector<const Receipt*> receivers;
  for (unsigned i = 0; i < b.options().clients; ++i) {
    receivers.push_back(&b.AddSubscriber(i, i, b.Topic(0), 0, 1).receipt(0));
  }
  b.AddPublisher(0, 0, b.Settings(0, 0), std::move(receivers));
}

void BuildFanin(Bench& b) {
  const unsigned m = b.options().clients;
  // The one subscriber takes in everything: it gets a loop of its own.
  Subscriber& sub = b.AddSubscriber(0, 0, b.Wildcard(), 0, m);
  for (unsigned i = 0; i < m; ++i) {
    b.AddPublisher(b.OtherLoop(i), i, b.Settings(i, 0), {&sub.receipt(i)});
  }
}

void Build(Bench& b) {
  const Options& o = b.options();
  switch (o.scenario) {
    case Scenario::Pairs:
      return BuildPairs(b, 0, 0);
    case Scenario::Qos1:
      return BuildPairs(b, 1, 0);
    case Scenario::Latency:
      return BuildPairs(b, 0, static_cast<std::uint64_t>(kNsPerSecond * o.clients / o.rate));
    case Scenario::Fanout:
      return BuildFanout(b);
    case Scenario::Fanin:
      return BuildFanin(b);
    case Scenario::Conns:
      for (unsigned i = 0; i < o.clients; ++i) b.AddIdle(i);
      return;
  }
}

void AddHeader(Report& r, const Options& o) {
  r.Add("scenario", std::string(ScenarioName(o.scenario)));
  if (!o.label.empty()) r.Add("broker", o.label);
  r.Count("clients", o.clients, "clients");
  r.Count("connections", o.Connections());
  r.Count("threads", o.threads);
}

void AddLatency(Report& r, const Histogram& h) {
  const auto us = [](std::uint64_t ns) { return static_cast<double>(ns) / kNsPerMicrosecond; };
  r.Count("samples", h.Count());
  r.Real("p50_us", us(h.Percentile(0.50)), "latency p50 (us)");
  r.Real("p99_us", us(h.Percentile(0.99)), "latency p99 (us)");
  r.Real("p999_us", us(h.Percentile(0.999)), "latency p99.9 (us)");
  r.Real("max_us", us(h.Max()), "latency max (us)");
}

Result<Report> RunTraffic(Bench& b) {
  const Options& o = b.options();
  Report r;
  if (Error err = b.Start()) return {r, err};
  if (Error err = b.AwaitSetup(o.Connections())) return {r, err};
  // On another node a SUBACK comes before the filter reaches the publishers'
  // node; give it that moment (a few milliseconds) rather than lose the
  // first window.
  if (o.subPort != 0 && o.subPort != o.port) Sleep(kRouteSettleS);

  // The broker's CPU time so far, or 0 when no broker process is named.
  const auto brokerCpu = [&o]() -> Result<double> {
    return o.brokerPid == 0 ? Result<double>{0, Error()} : ReadCpuSeconds(o.brokerPid);
  };
  b.SetPhase(Phase::Warmup);
  Sleep(o.warmupS);
  const Totals before = b.Sum();
  const auto [cpuBefore, cpuErr] = brokerCpu();
  if (cpuErr) return {r, cpuErr};
  b.SetPhase(Phase::Measure);
  const std::uint64_t start = NowNs();
  Sleep(o.durationS);
  const Totals after = b.Sum();
  const auto [cpuAfter, cpuAfterErr] = brokerCpu();
  if (cpuAfterErr) return {r, cpuAfterErr};
  const double seconds = SecondsSince(start);
  b.SetPhase(Phase::Drain);
  b.AwaitDrain(o.scenario == Scenario::Qos1);
  const Totals end = b.Sum();
  b.Stop();

  const Bench::Delivery d = b.Delivered();
  AddHeader(r, o);
  r.Count("payload", o.payload, "payload (bytes)");
  r.Real("seconds", seconds);
  if (o.scenario == Scenario::Latency) r.Real("rate", o.rate, "offered (msg/s)");
  r.Real("published_per_s", static_cast<double>(after.published - before.published) / seconds,
         "published (msg/s)");
  r.Real("delivered_per_s", static_cast<double>(after.delivered - before.delivered) / seconds,
         "delivered (msg/s)");
  if (o.brokerPid != 0) {
    const std::uint64_t delivered = after.delivered - before.delivered;
    r.Real("broker_cpu_s", cpuAfter - cpuBefore, "broker CPU (s)");
    r.Real(
        "cpu_ns_per_msg",
        delivered == 0 ? 0 : (cpuAfter - cpuBefore) * kNsPerSecond / static_cast<double>(delivered),
        "broker CPU per delivery (ns)");
  }
  if (o.scenario == Scenario::Qos1) {
    r.Count("inflight", o.inflight);
    r.Real("acks_per_s", static_cast<double>(after.acks - before.acks) / seconds,
           "PUBACKs (acks/s)");
    r.Count("unacked", b.Unacknowledged(), "unacknowledged");
  }
  r.Count("window", o.window);
  r.Count("streams", d.streams);
  r.Count("sent", d.expected);
  r.Count("received", d.received);
  r.Count("lost", d.lost, "lost");
  r.Count("duplicated", d.duplicated);
  r.Count("reordered", d.reordered, "reordered");
  r.Count("errors", end.dropped + end.foreign + end.unexpected, "errors");
  AddLatency(r, b.Latency());
  return {r, Error()};
}

Result<Report> RunConns(Bench& b) {
  const Options& o = b.options();
  Report r;
  auto [rssBefore, err] = ReadRssKb(o.brokerPid);
  if (err) return {r, err};
  const std::uint64_t start = NowNs();
  if (Error e = b.Start()) return {r, e};
  if (Error e = b.AwaitSetup(o.Connections())) return {r, e};
  const double connectS = static_cast<double>(b.LastReadyNs() - start) / kNsPerSecond;
  Sleep(o.durationS);
  auto [rssAfter, errAfter] = ReadRssKb(o.brokerPid);
  if (errAfter) return {r, errAfter};
  const Totals held = b.Sum();
  b.Stop();

  const std::uint64_t kept = held.ready - held.dropped;
  const double grownBytes =
      (static_cast<double>(rssAfter) - static_cast<double>(rssBefore)) * kBytesPerKb;
  AddHeader(r, o);
  r.Count("held", kept, "held");
  r.Count("dropped", held.dropped, "dropped");
  r.Real("connect_s", connectS);
  r.Real("connects_per_s", static_cast<double>(o.clients) / connectS, "connects (conn/s)");
  r.Count("rss_before_kb", rssBefore, "broker RSS before (kB)");
  r.Count("rss_after_kb", rssAfter, "broker RSS after (kB)");
  r.Real("rss_per_conn_b", grownBytes / static_cast<double>(o.clients), "RSS per conn (bytes)");
  return {r, Error()};
}

}  // namespace

Result<Report> RunScenario(const Options& options) {
  const std::uint64_t descriptors =
      options.Connections() + options.threads * kDescriptorsPerLoop + kSpareDescriptors;
  if (Error err = ReserveDescriptors(descriptors)) return {Report(), err};
  std::shared_ptr<const TlsClient> tls;
  if (!options.tlsCa.empty()) {
    auto [client, err] = TlsClient::New(options.tlsCa);
    if (err) return {Report(), err};
    tls = std::move(client);
  }
  Bench bench(options, std::move(tls));
  Build(bench);
  return options.scenario == Scenario::Conns ? RunConns(bench) : RunTraffic(bench);
}

}  // namespace zubrik::loadgen
