#pragma once
// The dialer's settings and the dial options that adjust them before each dial.
// Thread-safety: plain value types.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvo/ws/timeout_config.hpp"
#include "tarvo/ws/tls_config.hpp"

namespace tarvo::ws {

// Largest incoming message accepted; a larger one fails the connection. The protocol's frames
// are far smaller, and a hostile peer must not make the gateway allocate without bound.
inline constexpr std::size_t kMaxMessageSize = std::size_t{1} << 20;

struct Dialer {
  Duration HandshakeTimeout{};
  // Outgoing messages go out in frames of at most this many bytes.
  std::size_t WriteBufferSize = 1024;
  std::size_t MaxMessageSize = kMaxMessageSize;
  // Offered in the opening handshake, in this order; the server's choice is not checked.
  std::vector<std::string> Subprotocols;
  // Used for secure (wss) URLs only; when unset, such URLs trust the system's roots.
  std::optional<TlsConfig> TLSClientConfig;
};

using DialOption = std::function<void(Dialer&)>;

// HTTP header fields of the opening handshake, in order.
using Header = std::vector<std::pair<std::string, std::string>>;

}  // namespace tarvo::ws
