// The coroutine rule of docs/architecture.md, checked on the compiler in
// use: a value passed into a co_await operand is named first, because GCC 12
// destroys an aggregate or lambda temporary made inside the operand twice.
//
// The counted type owns nothing, so that the extra destruction is only
// counted: on a type that owns memory it is a double free, which the
// sanitizers abort on.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <string>
#include <utility>

namespace {

namespace asio = boost::asio;

int made = 0;
int gone = 0;

struct Counted {
  Counted() { ++made; }
  Counted(const Counted&) { ++made; }
  Counted(Counted&&) noexcept { ++made; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { ++gone; }
};

// An aggregate, as the broker's Message is.
struct Message {
  int id = 0;
  Counted counted;
};

// Callees that suspend, so that the operand lives across a suspension.
asio::awaitable<int> take(Message m) {
  co_await asio::post(asio::use_awaitable);
  co_return m.id;
}
asio::awaitable<int> look(const Message& m) {
  co_await asio::post(asio::use_awaitable);
  co_return m.id;
}
asio::awaitable<int> call(std::function<int()> f) {
  co_await asio::post(asio::use_awaitable);
  co_return f();
}

struct Tally {
  int made = 0;
  int gone = 0;
};

// Runs `form` to its end and counts the Counted objects it made and
// destroyed.
Tally count(asio::awaitable<void> (*form)()) {
  made = gone = 0;
  asio::io_context io;
  asio::co_spawn(io, form(), [](const std::exception_ptr& failure) {
    if (failure) std::rethrow_exception(failure);
  });
  io.run();
  return {made, gone};
}

asio::awaitable<void> namedAggregate() {
  Message m{1, Counted{}};
  (void)co_await take(std::move(m));
}
asio::awaitable<void> namedAggregateByReference() {
  const Message m{1, Counted{}};
  (void)co_await look(m);
}
asio::awaitable<void> namedLambda() {
  std::function<int()> f = [c = Counted{}] { return 1; };
  (void)co_await call(std::move(f));
}

asio::awaitable<void> aggregateTemporary() { (void)co_await take(Message{1, Counted{}}); }
asio::awaitable<void> aggregateTemporaryByReference() {
  (void)co_await look(Message{1, Counted{}});
}
asio::awaitable<void> lambdaTemporary() {
  (void)co_await call([c = Counted{}] { return 1; });
}

struct Form {
  const char* name;
  asio::awaitable<void> (*run)();
};

TEST(CoroutineRule, ANamedValueIsDestroyedOnce) {
  const Form forms[] = {
      {"aggregate, moved in", namedAggregate},
      {"aggregate, by reference", namedAggregateByReference},
      {"lambda", namedLambda},
  };
  for (const Form& form : forms) {
    const Tally tally = count(form.run);
    EXPECT_GT(tally.made, 0) << form.name;
    EXPECT_EQ(tally.gone, tally.made) << form.name;
  }
}

// Documents the trap rather than fails on it: on a compiler that destroys
// these temporaries once per construction the test passes; on one that does
// not (GCC 12) it is skipped with what it found.
TEST(CoroutineRule, ATemporaryInACoAwaitOperand) {
  const Form forms[] = {
      {"aggregate temporary, moved in", aggregateTemporary},
      {"aggregate temporary, by reference", aggregateTemporaryByReference},
      {"lambda temporary", lambdaTemporary},
  };
  std::string trapped;
  for (const Form& form : forms) {
    const Tally tally = count(form.run);
    EXPECT_GT(tally.made, 0) << form.name;
    if (tally.gone != tally.made) {
      trapped += std::string(trapped.empty() ? "" : "; ") + form.name + ": " +
                 std::to_string(tally.made) + " made, " + std::to_string(tally.gone) + " destroyed";
    }
  }
  if (!trapped.empty()) {
    GTEST_SKIP() << "this compiler destroys temporaries of a co_await operand more often than "
                    "it makes them ("
                 << trapped << "): name such values before the co_await";
  }
}

}  // namespace
