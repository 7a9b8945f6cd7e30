#pragma once
// Name resolution and a bare TCP connection, each within its own time-out, for the check's first
// look at a peer: nothing is sent, the connection is closed at once.
// Thread-safety: free functions; each call uses its own I/O context.

#include <chrono>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace commissioning {

// The addresses `host` resolves to for `port`, as text ("10.0.0.5", "fe80::1").
common::Result<std::vector<std::string>> Resolve(const std::string& host, const std::string& port,
                                                 std::chrono::milliseconds timeout);

// Connects to the first of `addresses` that answers on `port` and closes again; the address that
// answered, as "10.0.0.5:4840" or "[fe80::1]:4840".
common::Result<std::string> ConnectTcp(const std::vector<std::string>& addresses,
                                       const std::string& port, std::chrono::milliseconds timeout);

}  // namespace commissioning
