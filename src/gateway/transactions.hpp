#pragma once
// The transaction bridge: the PLC asks the control centre through three request-status nodes
// (authorization, start and end of a delivery transaction). A change to UInt16 10 starts an
// exchange: the gateway reads the request data, marks the request as taken (20), sends Authorize,
// StartTransaction or StopTransaction and writes the outcome back: 30 accepted, 40 rejected or
// failed, and for an accepted start the transaction id first. Every other value, the gateway's
// own writes included, is ignored.
//
// Each exchange runs on the delivering thread of its node's subscription and blocks it until the
// control centre has answered, so a new request on the same node waits for the running one.
// Thread-safety: the functions share nothing but the endpoint and the PLC client, which both take
// calls from any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "configs/service_config.hpp"
#include "plc/node_access.hpp"
#include "tarvo/v10/endpoint/velto_gateway.hpp"
#include "utils/logger.hpp"

namespace gateway {

// What an exchange works with. Every reference must outlive the exchanges.
struct Bridge {
  tarvo::v10::endpoint::VeltoGateway& gateway;
  plc::NodeAccess& plc;
  const configs::SubstrateDeliveryServiceConfig& nodes;
  const utils::Logger& log;
};

// The request-status values of the three exchanges.
inline constexpr std::uint16_t kRequestNew = 10;
inline constexpr std::uint16_t kRequestTaken = 20;
inline constexpr std::uint16_t kRequestAccepted = 30;
inline constexpr std::uint16_t kRequestRejected = 40;

// One change of the watched request-status node.
void onAuthorizationRequest(const Bridge& bridge, const plc::DataChangeMessage& change);
void onStartTransactionRequest(const Bridge& bridge, const plc::DataChangeMessage& change);
void onStopTransactionRequest(const Bridge& bridge, const plc::DataChangeMessage& change);

// Watch their request-status node and run the exchange for each change. They block until the PLC
// client is stopped.
void AuthorizationHandler(const Bridge& bridge);
void StartTransactionHandler(const Bridge& bridge);
void StopTransactionReq(const Bridge& bridge);

// The node holding the pumping source of filling station `stationID`: the map's entry when the
// map has any (empty text when it has none for the station); otherwise the template with every
// "%d" replaced by the number (plain text substitution), otherwise the fixed PumpingSource node.
std::string resolvePumpingSourceNode(
    const configs::StartTransaction& staNode,
    const configs::PumpingSourceMap& pumpingSourcesByFillingstation, std::int64_t stationID);

// The pumping-source number of the station (a UInt32, UInt16, Int32 or Int16 node), or nullopt
// when there is no node, it cannot be read or holds another type (logged as a warning).
std::optional<std::int32_t> readPumpingSource(
    const Bridge& bridge, const configs::StartTransaction& staNode,
    const configs::PumpingSourceMap& pumpingSourcesByFillingstation, std::int64_t stationID);

}  // namespace gateway
