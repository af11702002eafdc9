// An Error made from an error code keeps the code and says what the code's
// own message says, byte for byte: logs and answers carry that text.
#include "platform/error/error.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <system_error>

namespace zubrik {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

TEST(Error, MadeFromACodeKeepsTheCodeAndItsMessage) {
  const error_code codes[] = {
      error_code(ECONNRESET, boost::system::system_category()),
      error_code(ENOENT, boost::system::generic_category()),
      asio::error::eof,
      asio::error::operation_aborted,
      asio::error::host_not_found,
  };
  for (const error_code& ec : codes) {
    const Error err(ec);
    EXPECT_TRUE(err) << ec.message();
    EXPECT_EQ(err.code(), ec) << ec.message();
    EXPECT_EQ(err.text(), ec.message());
  }
  // The code also answers for the portable condition it stands for.
  EXPECT_EQ(Error(error_code(ECONNREFUSED, boost::system::system_category())).code(),
            std::errc::connection_refused);
}

TEST(Error, AnEmptyCodeIsASuccess) {
  const Error err{std::error_code()};
  EXPECT_FALSE(err);
  EXPECT_TRUE(err.text().empty());
  EXPECT_EQ(err, Error{});
}

TEST(Error, ErrorsAreEqualOnlyWithTheSameTextAndCode) {
  const std::error_code refused = std::make_error_code(std::errc::connection_refused);
  const std::error_code reset = std::make_error_code(std::errc::connection_reset);
  EXPECT_EQ(Error("dial", refused), Error("dial", refused));
  EXPECT_FALSE(Error("dial", refused) == Error("dial", reset));
  EXPECT_FALSE(Error("dial", refused) == Error("dial"));
  EXPECT_FALSE(Error("dial") == Error("listen"));
  EXPECT_FALSE(Error("dial") == Error{});
  // A text with an empty code of any category is a failure without a code.
  EXPECT_EQ(Error("dial", std::error_code(0, std::generic_category())), Error("dial"));
}

}  // namespace
}  // namespace zubrik
