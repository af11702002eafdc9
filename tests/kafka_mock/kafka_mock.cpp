// A Kafka protocol peer for the tests: librdkafka's mock cluster of one
// broker on loopback. Creates each topic named on the command line with one
// partition, so that records keep their order, prints the bootstrap address
// on a line of its own, and serves until its standard input closes.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kBrokers = 1;
constexpr int kPartitions = 1;
constexpr int kReplication = 1;
constexpr std::size_t kErrorSize = 512;

// The client's own warnings (it has no brokers to dial) are of no interest.
void discardLog(const rd_kafka_t*, int, const char*, const char*) {}

}  // namespace

int main(int argc, char** argv) {
  char errstr[kErrorSize] = {};
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set_log_cb(conf, discardLog);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    std::fprintf(stderr, "kafka-mock: %s\n", errstr);
    return EXIT_FAILURE;
  }
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(rk, kBrokers);
  if (cluster == nullptr) {
    std::fprintf(stderr, "kafka-mock: cannot start the mock cluster\n");
    return EXIT_FAILURE;
  }
  for (int i = 1; i < argc; ++i) {
    if (const rd_kafka_resp_err_t err =
            rd_kafka_mock_topic_create(cluster, argv[i], kPartitions, kReplication)) {
      std::fprintf(stderr, "kafka-mock: topic %s: %s\n", argv[i], rd_kafka_err2str(err));
      return EXIT_FAILURE;
    }
  }
  if (std::printf("%s\n", rd_kafka_mock_cluster_bootstraps(cluster)) < 0 ||
      std::fflush(stdout) != 0) {
    return EXIT_FAILURE;
  }
  while (std::fgetc(stdin) != EOF) {}
  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(rk);
  return EXIT_SUCCESS;
}
