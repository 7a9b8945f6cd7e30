#pragma once
// UA-TCP framing: Hello, Acknowledge and Error messages, the 8-byte message header, and the
// negotiation of buffer sizes. Pure functions. Thread-safety: none needed.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"
#include "opcua/binary.hpp"
#include "opcua/types.hpp"

namespace opcua {

inline constexpr size_t kMessageHeaderSize = 8;
inline constexpr uint32_t kMinBufferSize = 8192;
inline constexpr size_t kMaxEndpointUrlLength = 4096;

// What this client offers in its Hello.
struct TransportLimits {
  uint32_t receiveBufferSize = 65536;  // largest chunk it accepts
  uint32_t sendBufferSize = 65536;     // largest chunk it sends
  uint32_t maxMessageSize = 4u << 20;  // largest response it reassembles
  uint32_t maxChunkCount = 128;        // most chunks of one response
};

struct HelloMessage {
  uint32_t protocolVersion = 0;
  uint32_t receiveBufferSize = 0;
  uint32_t sendBufferSize = 0;
  uint32_t maxMessageSize = 0;
  uint32_t maxChunkCount = 0;
  std::string endpointUrl;
  OPCUA_FIELDS(protocolVersion, receiveBufferSize, sendBufferSize, maxMessageSize, maxChunkCount,
               endpointUrl)
};

struct AcknowledgeMessage {
  uint32_t protocolVersion = 0;
  uint32_t receiveBufferSize = 0;
  uint32_t sendBufferSize = 0;
  uint32_t maxMessageSize = 0;
  uint32_t maxChunkCount = 0;
  OPCUA_FIELDS(protocolVersion, receiveBufferSize, sendBufferSize, maxMessageSize, maxChunkCount)
};

struct ErrorMessage {
  StatusCode error;
  std::string reason;
  OPCUA_FIELDS(error, reason)
};

// The 8-byte header of every UA-TCP message.
struct MessageHeader {
  std::array<char, 3> type{};
  char chunkType = 'F';
  uint32_t size = 0;

  bool Is(std::string_view t) const { return std::string_view(type.data(), 3) == t; }
};

// Reads the header at the start of `in` (at least 8 bytes).
MessageHeader PeekHeader(std::span<const uint8_t> in);

// The size of the message at the start of `buffered` when all of it has arrived; nullopt while
// more bytes are needed; an error when its header announces a size outside [8 + 8, maxSize]
// or an unknown message type.
common::Result<std::optional<size_t>> NextMessageSize(std::span<const uint8_t> buffered,
                                                      size_t maxSize);

// Whole messages: header and body.
Bytes EncodeHello(const HelloMessage& hello);
Bytes EncodeError(const ErrorMessage& error);
Bytes EncodeAcknowledge(const AcknowledgeMessage& ack);
common::Result<AcknowledgeMessage> DecodeAcknowledge(std::span<const uint8_t> message);
common::Result<HelloMessage> DecodeHello(std::span<const uint8_t> message);
common::Result<ErrorMessage> DecodeError(std::span<const uint8_t> message);

// Sizes in force after the Acknowledge; 0 means no limit.
struct NegotiatedLimits {
  uint32_t sendChunkSize = 0;       // the server's receive buffer
  uint32_t receiveChunkSize = 0;    // the server's send buffer
  uint32_t maxSendMessageSize = 0;  // the server's limit for requests
  uint32_t maxSendChunkCount = 0;
  uint32_t maxReceiveMessageSize = 0;
  uint32_t maxReceiveChunkCount = 0;
};

// Checks the server's Acknowledge against what the client offered.
common::Result<NegotiatedLimits> Negotiate(const TransportLimits& offered,
                                           const AcknowledgeMessage& ack);

}  // namespace opcua
