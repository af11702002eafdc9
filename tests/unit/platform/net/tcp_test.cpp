#include <boost/asio/read.hpp>

#include <cerrno>
#include <system_error>

#include "tests/unit/platform/net/fixture.h"

namespace zubrik::net::testing {
namespace {

TEST(IsTemporaryAcceptError, ClassesLinuxErrors) {
  struct Case {
    int errnum;
    bool temporary;
  };
  const Case cases[] = {
      {ECONNRESET, true}, {ECONNABORTED, true}, {EINTR, true},    {EMFILE, true},  {EAGAIN, true},
      {ETIMEDOUT, true},  {ENFILE, false},      {ENOBUFS, false}, {ENOMEM, false}, {EBADF, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTemporaryAcceptError(ErrorCode(c.errnum, boost::system::system_category())),
              c.temporary)
        << c.errnum;
  }
}

TEST(IoThreads, CountsProcessorsAndHandsOutContextsInTurn) {
  EXPECT_GE(IoThreads::ProcessorCount(), 1u);
  IoThreads io(3);
  EXPECT_EQ(io.size(), 3u);
  EXPECT_TRUE(io.next() == io.executor(0));
  EXPECT_TRUE(io.next() == io.executor(1));
  EXPECT_TRUE(io.next() == io.executor(2));
  EXPECT_TRUE(io.next() == io.executor(0));
  EXPECT_EQ(IoThreads(0).size(), 1u);
}

class Tcp : public ::testing::Test {
 protected:
  void SetUp() override { io_.Run(); }
  IoThreads io_{2};
};

TEST_F(Tcp, ListensAcceptsOnTheChosenThreadAndDials) {
  auto [acceptor, error] = Await(io_.executor(0), Listen(io_.executor(0), "127.0.0.1", "0"));
  ASSERT_FALSE(error) << error.text();
  const std::string addr = acceptor->LocalAddr();
  const std::string port = addr.substr(addr.find(':') + 1);

  auto accepted =
      asio::co_spawn(io_.executor(0), acceptor->Accept(io_.executor(1)), asio::use_future);
  auto [client, dialError] = Await(io_.executor(0), Dial(io_.executor(0), "localhost", port));
  ASSERT_FALSE(dialError) << dialError.text();
  auto [server, acceptError] = accepted.get();
  ASSERT_FALSE(acceptError) << acceptError.message();
  EXPECT_TRUE(server->executor() == io_.executor(1));
  EXPECT_EQ(server->RemoteAddr(), client->LocalAddr());

  EXPECT_FALSE(Await(client->executor(), client->Write(Packet("hi"))));
  auto read = [&]() -> asio::awaitable<std::string> {
    std::array<char, 16> buffer;
    auto result = co_await server->ReadSome(buffer);
    co_return std::string(buffer.data(), result.bytes);
  };
  EXPECT_EQ(Await(server->executor(), read()), "hi");
  client->Close();
  server->Close();
}

TEST_F(Tcp, ListenFailuresCarryTheSystemsText) {
  auto [taken, error] = Await(io_.executor(0), Listen(io_.executor(0), "127.0.0.1", "0"));
  ASSERT_FALSE(error);
  const std::string addr = taken->LocalAddr();
  const std::string port = addr.substr(addr.find(':') + 1);

  struct Case {
    std::string host, port, text;
  };
  const Case cases[] = {
      {"127.0.0.1", port, "Address already in use"},
      {"127.0.0.1", "no-such-port", ""},
      {"host.invalid", "1883", ""},
  };
  for (const auto& c : cases) {
    auto [acceptor, failure] = Await(io_.executor(0), Listen(io_.executor(0), c.host, c.port));
    EXPECT_TRUE(failure) << c.host << ":" << c.port;
    EXPECT_FALSE(acceptor);
    EXPECT_NE(failure.text().find(c.text), std::string::npos) << failure.text();
  }
}

TEST_F(Tcp, EmptyHostListensOnEveryAddress) {
  auto [acceptor, error] = Await(io_.executor(0), Listen(io_.executor(0), "", "0"));
  ASSERT_FALSE(error) << error.text();
  const std::string addr = acceptor->LocalAddr();
  EXPECT_TRUE(addr.starts_with("0.0.0.0:") || addr.starts_with("[::]:")) << addr;
}

TEST_F(Tcp, DialFailureIsAnError) {
  auto [unused, error] = Await(io_.executor(0), Listen(io_.executor(0), "127.0.0.1", "0"));
  ASSERT_FALSE(error);
  const std::string addr = unused->LocalAddr();
  const std::string port = addr.substr(addr.find(':') + 1);
  unused.reset();  // nobody listens there now
  auto [stream, failure] = Await(io_.executor(0), Dial(io_.executor(0), "127.0.0.1", port));
  EXPECT_FALSE(stream);
  EXPECT_EQ(failure.code(), std::errc::connection_refused) << failure.text();
}

}  // namespace
}  // namespace zubrik::net::testing
