#pragma once
// The gateway's protocol endpoint for tests, benchmarks and fuzz targets that parse and build
// frames. Thread-safety: a plain function. A user of this header links the protocol library.

#include "tarvo/tarvoj/endpoint.hpp"
#include "tarvo/v10/core/profile.hpp"
#include "tarvo/v10/firmware/profile.hpp"
#include "tarvo/v10/localauth/profile.hpp"
#include "tarvo/v10/remotetrigger/profile.hpp"

namespace testsupport {

// The gateway's endpoint set-up: dialect 1 and the profiles in the gateway's order.
inline tarvo::tarvoj::Endpoint NewGatewayEndpoint() {
  tarvo::tarvoj::Endpoint endpoint;
  endpoint.SetDialect(tarvo::Dialect::Tarvo10);
  endpoint.AddProfile(tarvo::v10::core::Profile());
  endpoint.AddProfile(tarvo::v10::localauth::Profile());
  endpoint.AddProfile(tarvo::v10::firmware::Profile());
  endpoint.AddProfile(tarvo::v10::remotetrigger::Profile());
  return endpoint;
}

}  // namespace testsupport
