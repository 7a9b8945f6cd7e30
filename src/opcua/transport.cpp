/*
 * Frames and checks UA-TCP connection messages as pure functions over byte spans. On the receiving
 * side NextMessageSize tells how many buffered bytes form the first message, and the Decode
 * functions take exactly that slice. Both read the header through PeekHeader, which does no bounds
 * check, so each tests for 8 bytes first. Outgoing messages share one template that writes header
 * and body. Once an Acknowledge is decoded, Negotiate combines it with the client's offer into
 * limits for each direction.
 */
#include "opcua/transport.hpp"

#include "opcua/status_codes.hpp"

namespace opcua {

using common::Errorf;
using common::Result;

namespace {
constexpr size_t kMinMessageSize = 16;

bool KnownType(const MessageHeader& h) {
  for (std::string_view t : {"HEL", "ACK", "ERR", "RHE", "OPN", "MSG", "CLO"}) {
    if (h.Is(t)) return true;
  }
  return false;
}

template <class T>
Bytes EncodeWhole(std::string_view type, const T& body) {
  Bytes out;
  Encoder e(out);
  // Byte by byte: inserting the three bytes into the empty vector at once makes GCC 12 at -O3
  // report a false -Wstringop-overflow.
  for (char c : type) e.U8(static_cast<uint8_t>(c));
  e.U8('F');
  // The size counts header and body and is known only once the body is encoded, so a zero holds
  // its place until PatchU32 overwrites it at offset 4, behind the three type bytes and the 'F'.
  e.U32(0);
  Encode(e, body);
  e.PatchU32(4, static_cast<uint32_t>(out.size()));
  return out;
}

template <class T>
Result<T> DecodeWhole(std::string_view type, std::span<const uint8_t> message) {
  if (message.size() < kMessageHeaderSize) return Errorf("{} message too short", type);
  auto h = PeekHeader(message);
  if (!h.Is(type)) return Errorf("expected a {} message", type);
  // The span must hold exactly one message: both a truncated one and one with bytes of its
  // successor attached are refused here.
  if (h.size != message.size()) return Errorf("{} message size mismatch", type);
  Decoder d(message.subspan(kMessageHeaderSize));
  T v{};
  Decode(d, v);
  if (!d.Ok()) return Errorf("invalid {} message: {}", type, d.FailReason());
  return v;
}
}  // namespace

MessageHeader PeekHeader(std::span<const uint8_t> in) {
  MessageHeader h;
  h.type = {static_cast<char>(in[0]), static_cast<char>(in[1]), static_cast<char>(in[2])};
  h.chunkType = static_cast<char>(in[3]);
  // Little-endian: 1C 00 00 00 gives 28. The casts come before the shifts because a byte would
  // otherwise be promoted to a signed int, and a top byte of 0x80 or more would reach its sign
  // bit.
  h.size = static_cast<uint32_t>(in[4]) | static_cast<uint32_t>(in[5]) << 8 |
           static_cast<uint32_t>(in[6]) << 16 | static_cast<uint32_t>(in[7]) << 24;
  return h;
}

Result<std::optional<size_t>> NextMessageSize(std::span<const uint8_t> buffered, size_t maxSize) {
  if (buffered.size() < kMessageHeaderSize) return std::optional<size_t>();
  auto h = PeekHeader(buffered);
  // The header is judged before the wait for the body, so a bad type or size fails as soon as 8
  // bytes are there instead of making the caller buffer more.
  if (!KnownType(h) || (h.chunkType != 'F' && h.chunkType != 'C' && h.chunkType != 'A')) {
    return StatusError(status::BadTcpMessageTypeInvalid, "unknown message type");
  }
  if (h.size < kMinMessageSize) {
    return StatusError(status::BadTcpInternalError, fmt::format("message of {} bytes", h.size));
  }
  // A maxSize of 0 is taken literally and refuses every message, unlike the 0 in NegotiatedLimits,
  // which means no limit.
  if (h.size > maxSize) {
    return StatusError(status::BadTcpMessageTooLarge,
                       fmt::format("message of {} bytes exceeds the limit of {}", h.size, maxSize));
  }
  if (buffered.size() < h.size) return std::optional<size_t>();
  return std::optional<size_t>(h.size);
}

Bytes EncodeHello(const HelloMessage& hello) {
  return EncodeWhole("HEL", hello);
}
Bytes EncodeAcknowledge(const AcknowledgeMessage& ack) {
  return EncodeWhole("ACK", ack);
}
Bytes EncodeError(const ErrorMessage& error) {
  return EncodeWhole("ERR", error);
}

Result<AcknowledgeMessage> DecodeAcknowledge(std::span<const uint8_t> message) {
  return DecodeWhole<AcknowledgeMessage>("ACK", message);
}
Result<HelloMessage> DecodeHello(std::span<const uint8_t> message) {
  return DecodeWhole<HelloMessage>("HEL", message);
}
Result<ErrorMessage> DecodeError(std::span<const uint8_t> message) {
  return DecodeWhole<ErrorMessage>("ERR", message);
}

Result<NegotiatedLimits> Negotiate(const TransportLimits& offered, const AcknowledgeMessage& ack) {
  if (ack.receiveBufferSize < kMinBufferSize || ack.sendBufferSize < kMinBufferSize) {
    return StatusError(status::BadTcpInternalError,
                       fmt::format("server buffer sizes {}/{} below the minimum",
                                   ack.receiveBufferSize, ack.sendBufferSize));
  }
  if (ack.sendBufferSize > offered.receiveBufferSize) {
    return StatusError(status::BadTcpInternalError,
                       fmt::format("server send buffer {} exceeds our receive buffer {}",
                                   ack.sendBufferSize, offered.receiveBufferSize));
  }
  // The directions cross over: what the server receives bounds what we send. With 65536 offered, a
  // server receive buffer of 8192 gives send chunks of 8192, and one of 131072 still gives 65536.
  NegotiatedLimits n;
  // A server that asks for more than we offered still gets no more than we send.
  n.sendChunkSize = std::min(ack.receiveBufferSize, offered.sendBufferSize);
  n.receiveChunkSize = ack.sendBufferSize;
  n.maxSendMessageSize = ack.maxMessageSize;
  n.maxSendChunkCount = ack.maxChunkCount;
  n.maxReceiveMessageSize = offered.maxMessageSize;
  n.maxReceiveChunkCount = offered.maxChunkCount;
  return n;
}

}  // namespace opcua
