// The fault relay between two loopback sockets of the test: bytes pass both ways, a cut closes
// both sides, a stall holds bytes both ways (also on connections made during it) until Resume, a
// stall ended by a cut drops what it held, and a refusal closes new connections only.

#include "peers/fault_relay.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// What a socket brings within `wait`: text, "<eof>" when the other side closed, or none.
std::optional<std::string> receive(tcp::socket& s, std::chrono::milliseconds wait = 2s) {
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  char buffer[256];
  boost::system::error_code ec;
  const std::size_t n = s.read_some(asio::buffer(buffer), ec);
  if (ec) return "<eof>";
  return std::string(buffer, n);
}

void send(tcp::socket& s, const std::string& text) {
  asio::write(s, asio::buffer(text));
}

// A peer listening on a loopback port and a relay in front of it.
class FaultRelayTest : public testing::Test {
 protected:
  struct Pair {
    tcp::socket client;
    tcp::socket peer;
  };
  // A client connected through the relay, and the peer's side of it.
  Pair connect() {
    tcp::socket client(io_);
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(),
                                 static_cast<unsigned short>(relay_.Port())));
    tcp::socket peer = acceptor_.accept();
    return {std::move(client), std::move(peer)};
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  peers::FaultRelay relay_{acceptor_.local_endpoint().port()};
};

TEST_F(FaultRelayTest, BytesPassBothWaysAndACutClosesBothSides) {
  Pair a = connect();
  send(a.client, "hello");
  EXPECT_EQ(receive(a.peer), "hello");
  send(a.peer, "world!");
  EXPECT_EQ(receive(a.client), "world!");
  EXPECT_EQ(relay_.BytesUp(), 5u);
  EXPECT_EQ(relay_.BytesDown(), 6u);
  EXPECT_EQ(relay_.Open(), 1);

  relay_.Cut();
  EXPECT_EQ(receive(a.client), "<eof>");
  EXPECT_EQ(receive(a.peer), "<eof>");
  EXPECT_EQ(relay_.Open(), 0);

  // The relay itself goes on: a new connection is relayed.
  Pair b = connect();
  send(b.client, "again");
  EXPECT_EQ(receive(b.peer), "again");
  EXPECT_EQ(relay_.Accepted(), 2);
}

TEST_F(FaultRelayTest, StallHoldsBytesBothWaysUntilResume) {
  Pair a = connect();
  relay_.Stall();
  send(a.client, "up");
  send(a.peer, "down");
  // A connection made during the stall reaches the peer but carries nothing either.
  Pair b = connect();
  send(b.client, "late");
  EXPECT_EQ(receive(a.peer, 300ms), std::nullopt);
  EXPECT_EQ(receive(a.client, 10ms), std::nullopt);
  EXPECT_EQ(receive(b.peer, 10ms), std::nullopt);
  EXPECT_EQ(relay_.Open(), 2);

  relay_.Resume();
  EXPECT_EQ(receive(a.peer), "up");
  EXPECT_EQ(receive(a.client), "down");
  EXPECT_EQ(receive(b.peer), "late");
  send(a.client, "more");
  EXPECT_EQ(receive(a.peer), "more");
}

// A half-open link that ends in a cut: what was sent into it never arrives.
TEST_F(FaultRelayTest, StallEndedByACutDropsWhatItHeld) {
  Pair a = connect();
  relay_.Stall();
  send(a.client, "lost");
  EXPECT_EQ(receive(a.peer, 200ms), std::nullopt);
  relay_.Cut();
  relay_.Resume();
  EXPECT_EQ(receive(a.peer), "<eof>");
  EXPECT_EQ(receive(a.client), "<eof>");
  EXPECT_EQ(relay_.BytesUp(), 0u);
}

TEST_F(FaultRelayTest, RefusalClosesNewConnectionsOnly) {
  Pair a = connect();
  relay_.Refuse(true);
  tcp::socket refused(io_);
  refused.connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(relay_.Port())));
  EXPECT_EQ(receive(refused), "<eof>");
  send(a.client, "still");
  EXPECT_EQ(receive(a.peer), "still");
  EXPECT_EQ(relay_.Accepted(), 2);
  EXPECT_EQ(relay_.Open(), 1);

  relay_.Refuse(false);
  Pair b = connect();
  send(b.client, "in");
  EXPECT_EQ(receive(b.peer), "in");
}

}  // namespace
