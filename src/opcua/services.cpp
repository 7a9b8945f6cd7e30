/*
 * Names security modes for messages and reads the type id that opens a service message.
 */
#include "opcua/services.hpp"

namespace opcua {

std::string_view ToString(MessageSecurityMode mode) {
  switch (mode) {
    case MessageSecurityMode::Invalid:
      return "Invalid";
    case MessageSecurityMode::None:
      return "None";
    case MessageSecurityMode::Sign:
      return "Sign";
    case MessageSecurityMode::SignAndEncrypt:
      return "SignAndEncrypt";
  }
  // Reached for numbers outside the enumeration.
  return "Unknown";
}

common::Result<uint32_t> PeekMessageType(std::span<const uint8_t> body) {
  Decoder d(body);
  NodeId type;
  Decode(d, type);
  if (!d.Ok()) return common::Errorf("decoding failed: {}", d.FailReason());
  // String, GUID and opaque ids stop here; std::get<uint32_t> would throw on them.
  if (type.ns != 0 || type.Type() != IdType::Numeric) {
    return common::Errorf("unexpected message type {}", type.ToString());
  }
  return std::get<uint32_t>(type.id);
}

}  // namespace opcua
