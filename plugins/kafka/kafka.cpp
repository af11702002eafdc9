#include "plugins/kafka/kafka.h"

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "logger/logger.h"
#include "plugins/kafka/producer.h"
#include "plugins/settings.h"

namespace zubrik::plugins::kafka {

namespace {

// How long one poll of the producer waits for its callbacks.
constexpr int kPollMillis = 1000;
constexpr std::size_t kErrorSize = 512;

// Made when the program starts, before the root logger exists: always the
// production preset, whatever the debug switch says.
const logger::Logger log = logger::Get().Named("kafka");

// librdkafka's own log lines would mix with our records on standard error.
void discardLog(const rd_kafka_t*, int, const char*, const char*) {}

// librdkafka's asynchronous producer, polled by a thread of its own. Neither
// delivery reports nor errors are asked for.
class RdProducer final : public Producer {
 public:
  static Result<std::unique_ptr<RdProducer>> New(const std::vector<std::string>& addrs) {
    std::string servers;
    for (const std::string& addr : addrs) {
      if (!servers.empty()) servers += ',';
      servers += addr;
    }
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set_log_cb(conf, discardLog);
    char errstr[kErrorSize] = {};
    if (rd_kafka_conf_set(conf, "bootstrap.servers", servers.c_str(), errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return {nullptr, Error(errstr)};
    }
    // On success the handle owns conf; on failure it stays ours.
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    if (rk == nullptr) {
      rd_kafka_conf_destroy(conf);
      return {nullptr, Error(errstr)};
    }
    return {std::unique_ptr<RdProducer>(new RdProducer(rk)), {}};
  }

  ~RdProducer() override {
    stopping_.store(true, std::memory_order_release);
    poller_.join();
    rd_kafka_destroy(rk_);
  }

  Offer Produce(const std::string& topic, std::string_view key, std::string_view value,
                Error& failure) override {
    // A key pointer that is never null: no user name is an empty key, not
    // a missing one.
    static constexpr char kEmpty[] = "";
    const rd_kafka_resp_err_t err =
        rd_kafka_producev(rk_, RD_KAFKA_V_TOPIC(topic.c_str()),
                          RD_KAFKA_V_KEY(key.empty() ? kEmpty : key.data(), key.size()),
                          RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) return Offer::Taken;
    if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL) return Offer::QueueFull;
    failure = Error(rd_kafka_err2str(err));
    return Offer::Failed;
  }

 private:
  explicit RdProducer(rd_kafka_t* rk)
      : rk_(rk), poller_([this] {
          while (!stopping_.load(std::memory_order_acquire)) (void)rd_kafka_poll(rk_, kPollMillis);
        }) {}

  rd_kafka_t* const rk_;
  std::atomic<bool> stopping_{false};
  std::thread poller_;
};

Config config;
std::unique_ptr<Producer> kafkaClient;

}  // namespace

void Init() {
  Config read;
  const json::Member members[] = {{"addr", &read.Addr},
                                  {"onConnect", &read.ConnectTopic},
                                  {"onSubscribe", &read.SubscribeTopic},
                                  {"onPublish", &read.PublishTopic},
                                  {"onUnsubscribe", &read.UnsubscribeTopic},
                                  {"onDisconnect", &read.DisconnectTopic}};
  LoadSettings(log, kConfigFile, members);
  config = std::move(read);
  auto [producer, err] = RdProducer::New(config.Addr);
  if (err) log.Fatal("new kafka producer error", {logger::Err(err)});
  kafkaClient = std::move(producer);
}

asio::awaitable<void> Publish(Elements e) {
  const std::string* topic = nullptr;
  if (e.Action == "connect") {
    topic = &config.ConnectTopic;
  } else if (e.Action == "publish") {
    topic = &config.PublishTopic;
  } else if (e.Action == "subscribe") {
    topic = &config.SubscribeTopic;
  } else if (e.Action == "unsubscribe") {
    topic = &config.UnsubscribeTopic;
  } else if (e.Action == "disconnect") {
    topic = &config.DisconnectTopic;
  } else {
    log.Error("error action: ", {logger::String("action", e.Action)});
    co_return;
  }
  if (const Error err = co_await publish(*kafkaClient, *topic, e.Username, e)) {
    log.Error("publish kafka error: ", {logger::Err(err)});
  }
}

}  // namespace zubrik::plugins::kafka
