// zubrik-router: the discovery service of a cluster. Brokers connect, send
// their CONNECT and an INFO message with their identifier and cluster
// address, and receive the node list every time the set of brokers changes.
// It keeps no state beyond the connections that are open.
#include <boost/asio/io_context.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/flag/flag.h"
#include "platform/json/member.h"
#include "platform/mqtt/codec.h"
#include "platform/net/signals.h"
#include "platform/net/tcp.h"
#include "platform/task/spawn.h"
#include "tools/router/members.h"

namespace zubrik::router {
namespace {

namespace asio = boost::asio;

// The topic of INFO messages and node lists.
constexpr std::string_view kInfoTopic = "broker000100101info";
// Brokers ping every 50 s: a link silent for longer than this is gone.
constexpr std::chrono::seconds kSilenceLimit{90};
// Control packets of a cluster are small; anything larger is garbage.
constexpr std::uint32_t kMaxPacket = 64 * 1024;
constexpr std::size_t kReadChunk = 4096;
constexpr int kUsageStatus = 2;
constexpr int kListenFailedStatus = 1;

void say(const std::string& line) { std::fprintf(stderr, "zubrik-router: %s\n", line.c_str()); }

class Router {
 public:
  explicit Router(asio::io_context& io) : io_(io) {}

  asio::awaitable<void> Serve(net::TcpAcceptor& acceptor) {
    for (;;) {
      net::AcceptResult accepted = co_await acceptor.Accept();
      if (accepted.error) {
        say("accept: " + accepted.error.message());
        continue;
      }
      const LinkId link = nextLink_++;
      links_.emplace(link, accepted.stream);
      spawnFor(accepted.stream, Talk(link, accepted.stream));
    }
  }

 private:
  // One broker's connection, until it fails, falls silent or sends garbage.
  asio::awaitable<void> Talk(LinkId link, net::StreamPtr stream) {
    std::string buffer;
    std::array<char, kReadChunk> chunk{};
    bool connected = false;
    for (;;) {
      const mqtt::ParseResult parsed = mqtt::Parse(buffer, kMaxPacket);
      if (parsed.status == mqtt::ParseStatus::Malformed) break;
      if (parsed.status == mqtt::ParseStatus::NeedMore) {
        if (stream->SetReadDeadline(net::Clock::now() + kSilenceLimit)) break;
        const net::ReadResult read = co_await stream->ReadSome(chunk);
        if (read.error) break;
        buffer.append(chunk.data(), read.bytes);
        continue;
      }
      buffer.erase(0, parsed.consumed);
      const mqtt::PacketType type = parsed.packet->type();
      if (!connected && type != mqtt::PacketType::CONNECT) break;
      if (!Handle(link, stream, *parsed.packet)) break;
      connected = true;
    }
    stream->Close();
    links_.erase(link);
    if (members_.Forget(link)) Announce();
  }

  // False when the packet ends the link.
  bool Handle(LinkId link, const net::StreamPtr& stream, const mqtt::ControlPacket& packet) {
    switch (packet.type()) {
      case mqtt::PacketType::CONNECT: {
        const mqtt::ConnackPacket connack;
        Send(stream, connack);
        return true;
      }
      case mqtt::PacketType::PINGREQ: {
        const mqtt::PingrespPacket pong;
        Send(stream, pong);
        return true;
      }
      case mqtt::PacketType::PUBLISH: {
        const auto& publish = static_cast<const mqtt::PublishPacket&>(packet);
        if (publish.topicName != kInfoTopic) return true;
        const auto id = json::FindMember(publish.payload, "brokerID");
        const auto url = json::FindMember(publish.payload, "brokerUrl");
        if (!id || !url || id->kind != json::Kind::String || url->kind != json::Kind::String) {
          say("INFO without brokerID and brokerUrl texts: link closed");
          return false;
        }
        std::string scratch;
        std::string brokerID(json::Text(*id, scratch));
        std::string address(json::Text(*url, scratch));
        say("broker " + brokerID + " at " + address);
        if (members_.Record(link, std::move(brokerID), std::move(address))) Announce();
        return true;
      }
      case mqtt::PacketType::DISCONNECT:
        return false;
      default:
        return true;
    }
  }

  // The node list to every open link.
  void Announce() {
    mqtt::PublishPacket list;
    list.topicName = kInfoTopic;
    list.payload = members_.NodeList();
    auto bytes = std::make_shared<std::string>();
    if (mqtt::Encode(list, *bytes)) return;
    const net::Bytes encoded = std::move(bytes);
    for (const auto& [link, stream] : links_) Write(stream, encoded);
  }

  void Send(const net::StreamPtr& stream, const mqtt::ControlPacket& packet) {
    auto bytes = std::make_shared<std::string>();
    if (mqtt::Encode(packet, *bytes)) return;
    Write(stream, std::move(bytes));
  }

  // Writes on a task of its own, so that a stalled broker stalls nobody;
  // tasks start in the order spawned and the stream queues their packets in
  // that order.
  void Write(net::StreamPtr stream, net::Bytes bytes) {
    spawnFor(stream, writeOne(stream, std::move(bytes)));
  }
  // A task of one link: should it fail, the failure is told and the link
  // closed (which ends its other tasks).
  void spawnFor(const net::StreamPtr& stream, asio::awaitable<void> task) {
    task::Spawn(io_.get_executor(), std::move(task), [stream](const std::exception_ptr& failure) {
      say("task failed: " + task::What(failure));
      stream->Close();
    });
  }
  static asio::awaitable<void> writeOne(net::StreamPtr stream, net::Bytes bytes) {
    (void)co_await stream->Write(std::move(bytes));
  }

  asio::io_context& io_;
  Members members_;
  // Every open link, for the announcements; a stalled one gets its writes
  // queued and closes itself when its write limit passes.
  std::map<LinkId, net::StreamPtr> links_;
  LinkId nextLink_ = 1;
};

asio::awaitable<void> run(asio::io_context& io, std::string host, std::string port) {
  Result<net::AcceptorPtr> listened = co_await net::Listen(io.get_executor(), host, port);
  if (listened.error) {
    say("listen: " + listened.error.text());
    std::exit(kListenFailedStatus);
  }
  say("listening on " + listened.value->LocalAddr());
  Router router(io);
  co_await router.Serve(*listened.value);
}

}  // namespace
}  // namespace zubrik::router

int main(int argc, char** argv) {
  using namespace zubrik;
  std::string host;
  std::string port;
  flag::FlagSet flags("zubrik-router");
  flags.String(&host, "host", "", "address to listen on (empty: every local address)");
  flags.String(&port, "port", "9888", "TCP port to listen on");
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const Error err = flags.Parse(args)) {
    std::fprintf(stderr, "%s\nusage: zubrik-router [-host HOST] [-port PORT]\n",
                 err.text().c_str());
    return router::kUsageStatus;
  }
  net::IgnoreSigpipe();
  boost::asio::io_context io(1);
  task::Spawn(io.get_executor(), router::run(io, std::move(host), std::move(port)),
              [](const std::exception_ptr& failure) {
                router::say("task failed: " + task::What(failure));
                std::exit(router::kListenFailedStatus);
              });
  io.run();
  return EXIT_SUCCESS;
}
