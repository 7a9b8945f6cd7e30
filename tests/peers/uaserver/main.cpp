// The fast OPC UA test server as a process: serves until SIGINT or SIGTERM.
//
//   uaserver [--host 127.0.0.1] [--port 0] [--cert FILE --key FILE] [--uri URI]
//            [--user NAME --password SECRET] [--no-anonymous] [--node TYPE:ID ...] [--verbose]
//            [--exit-with-parent]
//
// Prints "listening <port>" on standard output once it accepts connections. Without --cert and
// --key it makes a certificate (RSA 2048, valid for a year, URI entry --uri) for
// Basic256Sha256 at every start. Each --node adds a variable of the built-in type TYPE (Boolean,
// SByte, Byte, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float, Double, String) starting at
// zero; without any, the two nodes of the storage-level request:
// UInt16:ns=3;s="GetStorageLevelData"."requestStatus" and
// Int16:ns=3;s="GetStorageLevelData"."level".

#include <sys/prctl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "peers/uaserver/server.hpp"
#include "support/opcua_certificate.hpp"

namespace {

using opcua::BuiltinType;
using opcua::Variant;

[[noreturn]] void usage(const std::string& error) {
  std::fprintf(stderr,
               "uaserver: %s\nusage: uaserver [--host H] [--port N] [--cert FILE --key FILE] "
               "[--uri URI] [--user NAME --password SECRET] [--no-anonymous] "
               "[--node TYPE:ID ...] [--verbose] [--exit-with-parent]\n",
               error.c_str());
  std::exit(2);
}

// A variable from "TYPE:ID", holding the type's zero.
uaserver::Variable parseNode(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) usage("--node needs TYPE:ID");
  const std::string_view type = text.substr(0, colon);
  auto id = opcua::NodeId::Parse(text.substr(colon + 1));
  if (!id) usage("--node " + std::string(text) + ": " + id.error().Text());
  static const std::pair<std::string_view, Variant> kZeros[] = {
      {"Boolean", Variant(false)},      {"SByte", Variant(int8_t{0})},
      {"Byte", Variant(uint8_t{0})},    {"Int16", Variant(int16_t{0})},
      {"UInt16", Variant(uint16_t{0})}, {"Int32", Variant(int32_t{0})},
      {"UInt32", Variant(uint32_t{0})}, {"Int64", Variant(int64_t{0})},
      {"UInt64", Variant(uint64_t{0})}, {"Float", Variant(0.0f)},
      {"Double", Variant(0.0)},         {"String", Variant(std::string())},
  };
  for (const auto& [name, zero] : kZeros) {
    if (name == type) return {std::move(id).value(), zero};
  }
  usage("--node: unknown type " + std::string(type));
}

}  // namespace

int main(int argc, char** argv) {
  uaserver::ServerOptions options;
  std::string certFile, keyFile;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--host") {
      options.host = value();
    } else if (arg == "--port") {
      options.port = static_cast<uint16_t>(std::stoul(value()));
    } else if (arg == "--cert") {
      certFile = value();
    } else if (arg == "--key") {
      keyFile = value();
    } else if (arg == "--uri") {
      options.applicationUri = value();
    } else if (arg == "--user") {
      options.user = value();
    } else if (arg == "--password") {
      options.password = value();
    } else if (arg == "--no-anonymous") {
      options.anonymous = false;
    } else if (arg == "--node") {
      options.nodes.push_back(parseNode(value()));
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--exit-with-parent") {
      // The SIGTERM handler below then ends the server with whoever started it.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() == 1) return 0;
    } else {
      usage("unknown argument " + std::string(arg));
    }
  }
  if (options.nodes.empty()) {
    options.nodes.push_back(parseNode(R"(UInt16:ns=3;s="GetStorageLevelData"."requestStatus")"));
    options.nodes.push_back(parseNode(R"(Int16:ns=3;s="GetStorageLevelData"."level")"));
  }
  if (certFile.empty() != keyFile.empty()) usage("--cert and --key go together");
  if (!certFile.empty()) {
    auto pair = opcua::LoadCertificateAndKey(certFile, keyFile);
    if (!pair) usage(pair.error().Text());
    options.certificate = std::move(pair).value();
  } else {
    options.certificate =
        testsupport::MakeTestCertificate(options.applicationUri, 2048, testsupport::KeyKind::Rsa,
                                         true, std::chrono::hours(24 * 365))
            .pair;
  }

  std::signal(SIGPIPE, SIG_IGN);
  try {
    // One thread runs everything.
    boost::asio::io_context io(1);
    uaserver::Server server(io, options);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) {
      server.Stop();
      io.stop();
    });
    std::printf("listening %u\n", static_cast<unsigned>(server.Port()));
    std::fflush(stdout);
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "uaserver: %s\n", e.what());
    return 1;
  }
  return 0;
}
