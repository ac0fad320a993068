// A timed operation is overdue from its limit until it ends, however it ends; and
// the hang-up check tells a peer that left from one that sent more.
#include "http/timed_socket.hpp"

#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace hm::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = TimedSocket::Clock;
using std::chrono::milliseconds;

constexpr milliseconds kLimit{1000};

struct Pair {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  tcp::socket client{io};
  std::optional<TimedSocket> server;
  Pair() {
    client.connect(acceptor.local_endpoint());
    server.emplace(acceptor.accept());
  }
};

// Later than any deadline the tests set.
Clock::time_point far_ahead() { return Clock::now() + std::chrono::hours(24); }

// Starts a one-byte read on `socket`; `result` gets its outcome.
void read_byte(TimedSocket& socket, char& byte, std::optional<boost::system::error_code>& result) {
  socket.timed(
      kLimit, [&byte](tcp::socket& s, auto done) { s.async_read_some(asio::buffer(&byte, 1), std::move(done)); },
      [&result](boost::system::error_code ec, size_t) { result = ec; });
}

TEST(TimedSocket, AReadThatNeverEndsIsOverdueUntilCut) {
  Pair p;
  EXPECT_FALSE(p.server->overdue(far_ahead())) << "nothing is under way yet";
  char byte = 0;
  std::optional<boost::system::error_code> result;
  const auto before = Clock::now();
  read_byte(*p.server, byte, result);
  const auto after = Clock::now();
  EXPECT_FALSE(p.server->overdue(before + kLimit - milliseconds(1)));
  EXPECT_TRUE(p.server->overdue(after + kLimit));

  p.server->close();  // what the server does to an overdue connection
  p.io.run();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_FALSE(p.server->overdue(far_ahead()));
}

TEST(TimedSocket, AnOperationThatEndsIsNoLongerOverdue) {
  Pair p;
  char byte = 0;
  std::optional<boost::system::error_code> result;
  read_byte(*p.server, byte, result);
  asio::write(p.client, asio::buffer("x", 1));
  p.io.run();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(byte, 'x');
  EXPECT_FALSE(p.server->overdue(far_ahead()));
}

TEST(TimedSocket, HangUpIsToldFromMoreBytes) {
  Pair p;
  EXPECT_EQ(p.server->hung_up(), std::nullopt);
  asio::write(p.client, asio::buffer("x", 1));
  bool readable = false;
  p.server->await_readable([&](boost::system::error_code ec) { readable = !ec; });
  p.io.run();
  ASSERT_TRUE(readable);
  EXPECT_EQ(p.server->hung_up(), false);
  // The byte is left for the next read.
  char byte = 0;
  std::optional<boost::system::error_code> result;
  read_byte(*p.server, byte, result);
  p.io.restart();
  p.io.run();
  EXPECT_EQ(byte, 'x');

  p.client.close();
  p.server->await_readable([](boost::system::error_code) {});
  p.io.restart();
  p.io.run();
  EXPECT_EQ(p.server->hung_up(), true);
}

}  // namespace
}  // namespace hm::http
