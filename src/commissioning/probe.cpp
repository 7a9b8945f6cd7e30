/*
 * Turns a host name into distinct address texts, and tries a TCP connection to a list of such
 * texts, each as one blocking call built on an asynchronous Asio operation. Each call starts its
 * operation on a local io_context, and the handler writes the outcome into local variables by
 * reference. runFor then drives the context and tells a time-out from an operation that ended.
 * Only after that does `error` separate failure from success.
 */
#include "commissioning/probe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cctype>
#include <charconv>
#include <optional>

#include "common/clock.hpp"

namespace commissioning {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

std::string lowerFirst(std::string text) {
  // The cast matters: tolower is undefined for a negative char, which a non-ASCII byte can be.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string addressText(const tcp::endpoint& e) {
  const auto a = e.address();
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), e.port())
                   : fmt::format("{}:{}", a.to_string(), e.port());
}

std::string timeoutText(std::chrono::milliseconds d) {
  // {:g} drops trailing zeros: 1500 ms gives "1.5 s", 2000 ms gives "2 s".
  return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000.0);
}

// Runs `io` until the operation has ended or `timeout` has passed; then `cancel` and lets the
// cancelled handlers run. True when the operation ended in time.
template <class Cancel>
bool runFor(net::io_context& io, const std::optional<bool>& done, std::chrono::milliseconds timeout,
            Cancel cancel) {
  const auto until = common::SteadyClock::now() + timeout;
  // `!done` asks whether the optional is set, not what it holds: a failed operation stores false
  // and still counts as ended. The loop is needed because one operation may run several handlers.
  while (!done && !io.stopped() && io.run_one_until(until) > 0) {
  }
  if (done) return true;
  cancel();
  // A context that ran out of work is stopped, and run() would return at once without this.
  io.restart();
  // The handlers refer to the caller's locals, so they must have run before this returns.
  io.run();
  return false;
}

}  // namespace

common::Result<std::vector<std::string>> Resolve(const std::string& host, const std::string& port,
                                                 std::chrono::milliseconds timeout) {
  net::io_context io;
  tcp::resolver resolver(io);
  std::optional<bool> done;
  boost::system::error_code error;
  std::vector<std::string> found;
  resolver.async_resolve(host, port,
                         [&](const boost::system::error_code& ec, tcp::resolver::results_type r) {
                           done = !ec;
                           error = ec;
                           for (const auto& e : r) {
                             const std::string a = e.endpoint().address().to_string();
                             // A resolver may list one address several times. The linear search
                             // drops repeats and keeps the resolver's order.
                             if (std::find(found.begin(), found.end(), a) == found.end())
                               found.push_back(a);
                           }
                         });
  if (!runFor(io, done, timeout, [&] { resolver.cancel(); })) {
    return common::Errorf("resolving {}: no answer within {}", host, timeoutText(timeout));
  }
  if (error) return common::Errorf("resolving {}: {}", host, lowerFirst(error.message()));
  return found;
}

common::Result<std::string> ConnectTcp(const std::vector<std::string>& addresses,
                                       const std::string& port, std::chrono::milliseconds timeout) {
  std::vector<tcp::endpoint> endpoints;
  unsigned number = 0;
  const char* end = port.data() + port.size();
  // The whole text must be a number: "4840x" stops before the end, "70000" parses but is above
  // 65535, and a service name such as "http" does not parse.
  if (auto [at, ec] = std::from_chars(port.data(), end, number);
      port.empty() || ec != std::errc() || at != end || number > 65535) {
    return common::Errorf("port {} is not a port number", port);
  }
  for (const auto& a : addresses) {
    boost::system::error_code ec;
    auto address = net::ip::make_address(a, ec);
    // A text that is not an IP address is skipped; it is an error only when none is left.
    if (!ec) endpoints.emplace_back(address, static_cast<unsigned short>(number));
  }
  if (endpoints.empty()) return common::Error("no address to connect to");

  net::io_context io;
  tcp::socket socket(io);
  std::optional<bool> done;
  boost::system::error_code error;
  tcp::endpoint reached;
  // The endpoints are tried in list order under one shared time-out: with 2 s and a first address
  // that never answers, the second is not reached.
  net::async_connect(socket, endpoints,
                     [&](const boost::system::error_code& ec, const tcp::endpoint& e) {
                       done = !ec;
                       error = ec;
                       reached = e;
                     });
  const std::string target = endpoints.size() == 1
                                 ? addressText(endpoints.front())
                                 : fmt::format("port {} of {} addresses", port, endpoints.size());
  // Closing ends the whole sequence, whereas cancelling would only fail the current attempt and
  // let the next endpoint be tried.
  if (!runFor(io, done, timeout, [&] { socket.close(); })) {
    return common::Errorf("connect {}: no answer within {}", target, timeoutText(timeout));
  }
  if (error) return common::Errorf("connect {}: {}", target, lowerFirst(error.message()));
  // The connection has already proved itself, so an error while ending it does not change the
  // result.
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  return addressText(reached);
}

}  // namespace commissioning
