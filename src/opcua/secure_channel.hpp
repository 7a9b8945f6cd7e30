#pragma once
// The secure-channel chunk codec: splits outgoing messages into chunks with security and sequence
// headers, and checks, opens and reassembles incoming chunks within fixed bounds. No I/O.
// Thread-safety: one thread at a time (the channel session's, under its driver's lock).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "opcua/binary.hpp"
#include "opcua/security_policy.hpp"
#include "opcua/transport.hpp"

namespace opcua {

enum class MessageType : uint8_t { Open, Message, Close };

// Chunk and message sizes in force on one channel; 0 means no limit.
struct ChunkLimits {
  uint32_t sendChunkSize = 65536;
  uint32_t maxSendChunkCount = 0;
  uint32_t maxSendMessageSize = 0;
  uint32_t receiveChunkSize = 65536;
  uint32_t maxReceiveChunkCount = 128;
  uint32_t maxReceiveMessageSize = 4u << 20;
  // Responses being reassembled at the same time.
  uint32_t maxPartialMessages = 4;
  // Cipher blocks of an OpenSecureChannel chunk that are decrypted at most; a chunk with more is
  // refused unread. Each block costs one operation with our private key, tens of milliseconds on
  // the gateway's ARM processor with a 2048-bit key and several times that with 4096 bits, so a
  // 64 KiB chunk would cost seconds. A server's response (response header, token and a 32-byte
  // nonce, about 100 bytes, signed with a key of up to 4096 bits) fills two or three blocks;
  // eight hold a response over ten times that size whatever the two keys.
  uint32_t maxOpenCipherBlocks = 8;

  static ChunkLimits From(const NegotiatedLimits& n);
};

struct ReceivedMessage {
  MessageType type = MessageType::Message;
  uint32_t requestId = 0;
  // The whole message body; valid until the next Decode(); the receiver may swap it out.
  Bytes* body = nullptr;
  // Set instead of a body when the server aborted the message.
  std::optional<common::Error> abort;
};

// Some servers answer a refused OpenSecureChannel with an Error message that holds, instead of an
// error code and reason, an unsecured chunk with a ServiceFault. Its status and the reason the
// fault's string table gives, if `message` is one of those.
struct ChunkFault {
  StatusCode status;
  std::string reason;
};
std::optional<ChunkFault> FaultInErrorMessage(std::span<const uint8_t> message);

class ChannelCodec {
 public:
  ChannelCodec(std::shared_ptr<SecurityPolicy> policy, ChunkLimits limits);

  // Sets up the asymmetric keys; call before the first Open message.
  common::Result<void> Init();
  void SetLimits(const ChunkLimits& limits) { limits_ = limits; }
  const ChunkLimits& Limits() const { return limits_; }
  uint32_t ChannelId() const { return channelId_; }
  void SetChannelId(uint32_t id) { channelId_ = id; }
  uint32_t TokenId() const { return current_.id; }
  SecurityPolicy& Policy() { return *policy_; }

  // Keys of a newly issued token. Outgoing messages use it at once; incoming ones may still use
  // the previous token until DropPreviousToken(): a server answers requests sent before the
  // renewal under the token they came with, so its messages mix both tokens for a while.
  void InstallToken(uint32_t tokenId, ChunkKeys keys);
  // The previous token's keys are done with (it expired).
  void DropPreviousToken() { previous_.reset(); }

  // Appends the chunks of one message (its encoding id, header and fields) to `out`.
  common::Result<void> Encode(MessageType type, uint32_t requestId, std::span<const uint8_t> body,
                              Bytes& out);

  // Handles one whole chunk as framed by NextMessageSize; its bytes may be changed in place.
  // Returns the message that a final or abort chunk completes. Any error means the channel
  // cannot go on.
  common::Result<std::optional<ReceivedMessage>> Decode(std::span<uint8_t> chunk);

  // Bytes held for messages still being reassembled.
  size_t PartialBytes() const;

 private:
  struct Token {
    uint32_t id = 0;
    ChunkKeys keys;
  };
  struct Partial {
    uint32_t requestId = 0;
    uint32_t chunks = 0;
    Bytes data;
  };

  size_t MaxBodySize(const ChunkSecurity& sec, size_t headerSize) const;
  common::Result<void> CheckSequence(uint32_t sequenceNumber);
  Partial* FindPartial(uint32_t requestId);
  void DropPartial(uint32_t requestId);

  std::shared_ptr<SecurityPolicy> policy_;
  ChunkLimits limits_;
  uint32_t channelId_ = 0;
  ChunkKeys asymmetric_;
  Token current_;
  std::optional<Token> previous_;
  uint32_t nextSequence_ = 1;
  std::optional<uint32_t> lastReceivedSequence_;
  std::vector<Partial> partials_;
  Bytes completed_;
  Bytes scratch_;
};

}  // namespace opcua
