/*
 * Turns message bodies into secured chunks and chunks back into bodies. Init fetches the
 * asymmetric keys for OPN chunks and InstallToken supplies the symmetric keys for the others;
 * until then the matching traffic fails with an error. Encode splits a body, then numbers, pads,
 * signs and encrypts each chunk; Decode decrypts, verifies, strips the padding, checks the
 * sequence and gathers pieces by request id. Both kinds of chunk share one sequence counter per
 * direction. A finished body lies in completed_, which the next finished one overwrites.
 */
#include "opcua/secure_channel.hpp"

#include <algorithm>

#include "opcua/status_codes.hpp"

namespace opcua {

using common::Result;

namespace {
constexpr size_t kChunkHeaderSize = 12;  // message header and secure channel id
constexpr size_t kSequenceHeaderSize = 8;
// The token id, which stands where an OPN chunk carries policy URI, certificate and thumbprint.
constexpr size_t kSymmetricHeaderSize = 4;
// Sequence numbers wrap to a small number after this one.
constexpr uint32_t kSequenceWrapAfter = UINT32_MAX - 1024;

std::string_view TypeText(MessageType t) {
  switch (t) {
    case MessageType::Open:
      return "OPN";
    case MessageType::Close:
      return "CLO";
    case MessageType::Message:
      break;
  }
  return "MSG";
}

// Little-endian, put together byte by byte so alignment does not matter; the caller makes sure
// that four bytes exist from `at` on.
uint32_t ReadU32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Four bytes of length, then the content. It sizes the OPN header before that is written, so it
// has to agree with what the encoder emits.
size_t EncodedBytesSize(std::string_view s) {
  return 4 + s.size();
}

common::Error ChannelError(StatusCode code, std::string_view what) {
  return StatusError(code, what);
}
}  // namespace

// Looks for a ServiceFault in a message laid out like a chunk. No keys are used, so only a body in
// plain text can be found. A layout counts only if its header decodes, the body starts with the
// ServiceFault id and the status is bad; otherwise the other layout is tried, then nullopt
// returned.
std::optional<ChunkFault> FaultInErrorMessage(std::span<const uint8_t> message) {
  if (message.size() < kChunkHeaderSize) return std::nullopt;
  const auto afterChannel = message.subspan(kChunkHeaderSize);
  // With an asymmetric security header (policy, certificate, thumbprint), else with a token id.
  for (bool asymmetric : {true, false}) {
    Decoder d(afterChannel);
    if (asymmetric) {
      d.String();
      d.ByteString();
      d.ByteString();
    } else {
      d.U32();
    }
    d.U32();  // sequence number
    d.U32();  // request id
    if (!d.Ok()) continue;
    auto body = afterChannel.subspan(d.Position());
    auto type = PeekMessageType(body);
    if (!type || type.value() != ids::ServiceFault) continue;
    // The peek did not consume the type id, so it is decoded again to reach the fault behind it.
    Decoder fd(body);
    NodeId typeId;
    Decode(fd, typeId);
    ServiceFault fault;
    Decode(fd, fault);
    if (!fd.Ok() || !fault.header.serviceResult.IsBad()) continue;
    ChunkFault out{fault.header.serviceResult, {}};
    // Entries "a" and "b" give the reason "a; b".
    for (const auto& text : fault.header.stringTable) {
      if (!out.reason.empty()) out.reason += "; ";
      out.reason += text;
    }
    return out;
  }
  return std::nullopt;
}

// maxOpenCipherBlocks and maxPartialMessages are not negotiated and keep their defaults.
ChunkLimits ChunkLimits::From(const NegotiatedLimits& n) {
  ChunkLimits l;
  l.sendChunkSize = n.sendChunkSize;
  l.maxSendChunkCount = n.maxSendChunkCount;
  l.maxSendMessageSize = n.maxSendMessageSize;
  l.receiveChunkSize = n.receiveChunkSize;
  l.maxReceiveChunkCount = n.maxReceiveChunkCount;
  l.maxReceiveMessageSize = n.maxReceiveMessageSize;
  return l;
}

ChannelCodec::ChannelCodec(std::shared_ptr<SecurityPolicy> policy, ChunkLimits limits)
    : policy_(std::move(policy)), limits_(limits) {}

Result<void> ChannelCodec::Init() {
  GW_TRY(keys, policy_->AsymmetricKeys());
  asymmetric_ = std::move(keys);
  return common::Ok();
}

// The replaced token is kept for receiving only, because chunks secured with it may still arrive
// after a renewal; Encode uses the new one at once. One more renewal drops the older token. On the
// first call current_ has no keys, so nothing is kept.
void ChannelCodec::InstallToken(uint32_t tokenId, ChunkKeys keys) {
  if (current_.keys.send) previous_ = std::move(current_);
  current_ = Token{tokenId, std::move(keys)};
}

// The largest body that fits one chunk, or 0 if none does. With a chunk size of 8192, a header of
// 16, a signature of 32 and 16-byte blocks, the area is 8176 and the overhead 8 + 32 + 1 = 41,
// which leaves 8135.
size_t ChannelCodec::MaxBodySize(const ChunkSecurity& sec, size_t headerSize) const {
  if (limits_.sendChunkSize <= headerSize) return 0;
  size_t area = limits_.sendChunkSize - headerSize;
  size_t overhead = kSequenceHeaderSize + sec.SignatureSize();
  if (sec.Encrypts()) {
    // Whole cipher blocks fit; each carries one plain block; padding needs its size byte(s).
    area = area / sec.CipherBlockSize() * sec.PlainBlockSize();
    overhead += sec.ExtraPaddingByte() ? 2 : 1;
  }
  return area > overhead ? area - overhead : 0;
}

// Appends to `out`. When signing or encrypting fails, `out` may already hold part of the message
// and its sequence numbers are used up.
Result<void> ChannelCodec::Encode(MessageType type, uint32_t requestId,
                                  std::span<const uint8_t> body, Bytes& out) {
  ChunkSecurity* sec =
      type == MessageType::Open ? asymmetric_.send.get() : current_.keys.send.get();
  if (sec == nullptr)
    return ChannelError(status::BadSecureChannelClosed, "secure channel not open");

  std::string certificate, thumbprint;
  size_t securityHeaderSize = kSymmetricHeaderSize;
  if (type == MessageType::Open) {
    certificate = policy_->LocalCertificate();
    thumbprint = policy_->RemoteCertificateThumbprint();
    securityHeaderSize = EncodedBytesSize(policy_->Uri()) + EncodedBytesSize(certificate) +
                         EncodedBytesSize(thumbprint);
  }
  const size_t headerSize = kChunkHeaderSize + securityHeaderSize;
  const size_t maxBody = MaxBodySize(*sec, headerSize);
  if (maxBody == 0) return ChannelError(status::BadTcpInternalError, "send buffer too small");
  // Rounds up: 20000 bytes at 8135 per chunk make 3 chunks. An empty body still needs one chunk to
  // carry its headers.
  const size_t chunkCount = std::max<size_t>(1, (body.size() + maxBody - 1) / maxBody);
  // A limit of 0 means none. The check comes before anything is written or numbered, so a refused
  // request leaves `out` and the sequence as they were.
  if ((limits_.maxSendChunkCount != 0 && chunkCount > limits_.maxSendChunkCount) ||
      (limits_.maxSendMessageSize != 0 && body.size() > limits_.maxSendMessageSize)) {
    return ChannelError(
        status::BadRequestTooLarge,
        fmt::format("request of {} bytes exceeds the server's limits", body.size()));
  }

  out.reserve(out.size() + body.size() + chunkCount * (headerSize + 64));
  Encoder e(out);
  for (size_t i = 0; i < chunkCount; ++i) {
    // An offset, not a pointer, because `out` may hold earlier data and can reallocate as it
    // grows.
    const size_t start = out.size();
    auto part = body.subspan(i * maxBody, std::min(maxBody, body.size() - i * maxBody));
    e.Raw(TypeText(type));
    e.U8(i + 1 == chunkCount ? 'F' : 'C');
    e.U32(0);  // size, patched below
    e.U32(channelId_);
    if (type == MessageType::Open) {
      e.String(policy_->Uri());
      e.ByteString(certificate);
      e.ByteString(thumbprint);
    } else {
      e.U32(current_.id);
    }
    const size_t plainStart = out.size();
    e.U32(nextSequence_);
    e.U32(requestId);
    nextSequence_ = nextSequence_ >= kSequenceWrapAfter ? 1 : nextSequence_ + 1;
    e.Raw(part);

    const size_t sigSize = sec->SignatureSize();
    size_t finalSize = out.size() - start + sigSize;
    // Sequence header, body, size byte(s), padding and signature together must fill whole plain
    // blocks. For a body of 100, a signature of 32 and blocks of 16, plainLen is 8 + 100 + 1 + 32
    // = 141, so padding is 3 and the encrypted part 144 bytes.
    if (sec->Encrypts()) {
      const size_t block = sec->PlainBlockSize();
      const size_t extra = sec->ExtraPaddingByte() ? 1 : 0;
      size_t plainLen = out.size() - plainStart + 1 + extra + sigSize;
      size_t padding = (block - plainLen % block) % block;
      // The size byte does not count itself, and every padding byte repeats its value; Decode
      // checks both.
      e.U8(static_cast<uint8_t>(padding));
      for (size_t p = 0; p < padding; ++p) e.U8(static_cast<uint8_t>(padding));
      // The high byte of the padding size goes last: 300 is written as 44 in front and 1 here.
      if (extra) e.U8(static_cast<uint8_t>(padding >> 8));
      plainLen += padding;
      finalSize = plainStart - start + plainLen / block * sec->CipherBlockSize();
    }
    // The signature covers the header, so the size must be final, encryption included, before Sign
    // runs.
    e.PatchU32(start + 4, static_cast<uint32_t>(finalSize));
    const size_t sigStart = out.size();
    out.resize(sigStart + sigSize);
    if (sigSize != 0) {
      auto r = sec->Sign(std::span<const uint8_t>(out.data() + start, sigStart - start),
                         std::span<uint8_t>(out.data() + sigStart, sigSize));
      if (!r) return r.error();
    }
    // The signature is encrypted along with the body. The plain text moves to scratch_ because
    // cipher text can be longer than its plain text and is written from the same place.
    if (sec->Encrypts()) {
      scratch_.assign(out.begin() + static_cast<ptrdiff_t>(plainStart), out.end());
      out.resize(start + finalSize);
      auto r = sec->Encrypt(
          scratch_, std::span<uint8_t>(out.data() + plainStart, start + finalSize - plainStart));
      if (!r) return r.error();
    }
  }
  return common::Ok();
}

// The first number received is taken as it is; later ones must follow on, so a lost or repeated
// chunk is an error. A refused number does not replace the last one.
Result<void> ChannelCodec::CheckSequence(uint32_t sequenceNumber) {
  if (lastReceivedSequence_) {
    uint32_t last = *lastReceivedSequence_;
    bool next = sequenceNumber == last + 1 || (last > kSequenceWrapAfter && sequenceNumber < 1024);
    if (!next) {
      return ChannelError(status::BadSequenceNumberInvalid,
                          fmt::format("sequence number {} after {}", sequenceNumber, last));
    }
  }
  lastReceivedSequence_ = sequenceNumber;
  return common::Ok();
}

// The pointer is good only until partials_ gains or loses an entry.
ChannelCodec::Partial* ChannelCodec::FindPartial(uint32_t requestId) {
  for (auto& p : partials_) {
    if (p.requestId == requestId) return &p;
  }
  return nullptr;
}

void ChannelCodec::DropPartial(uint32_t requestId) {
  partials_.erase(std::remove_if(partials_.begin(), partials_.end(),
                                 [&](const Partial& p) { return p.requestId == requestId; }),
                  partials_.end());
}

size_t ChannelCodec::PartialBytes() const {
  size_t n = 0;
  for (const auto& p : partials_) n += p.data.size();
  return n;
}

// Works in place: an encrypted chunk is overwritten with its plain text. An empty optional means
// that more pieces are due; an aborted response comes back as a message with an error and a null
// body, not as a failure of the channel.
Result<std::optional<ReceivedMessage>> ChannelCodec::Decode(std::span<uint8_t> chunk) {
  if (chunk.size() < kChunkHeaderSize + kSequenceHeaderSize) {
    return ChannelError(status::BadTcpInternalError, "chunk too short");
  }
  const MessageHeader h = PeekHeader(chunk);
  if (h.size != chunk.size())
    return ChannelError(status::BadTcpInternalError, "chunk size mismatch");
  MessageType type;
  if (h.Is("OPN")) {
    type = MessageType::Open;
  } else if (h.Is("MSG")) {
    type = MessageType::Message;
  } else {
    return ChannelError(status::BadTcpMessageTypeInvalid,
                        fmt::format("unexpected {} chunk", std::string_view(h.type.data(), 3)));
  }
  // An OPN message must be one final chunk; only MSG may come in pieces or be aborted.
  if (h.chunkType != 'F' &&
      (type == MessageType::Open || (h.chunkType != 'C' && h.chunkType != 'A'))) {
    return ChannelError(status::BadTcpMessageTypeInvalid, "invalid chunk type");
  }
  const uint32_t channelId = ReadU32(chunk, 8);
  // The first OpenSecureChannel response tells the channel id.
  if (channelId_ != 0 && channelId != channelId_) {
    return ChannelError(status::BadSecureChannelIdInvalid,
                        fmt::format("chunk for channel {} on channel {}", channelId, channelId_));
  }

  Decoder d(std::span<const uint8_t>(chunk).subspan(kChunkHeaderSize));
  ChunkSecurity* sec = nullptr;
  if (type == MessageType::Open) {
    std::string uri = d.String();
    std::string certificate = d.ByteString();
    std::string thumbprint = d.ByteString();
    if (!d.Ok())
      return ChannelError(status::BadDecodingError, "invalid asymmetric security header");
    // Comes before decryption, so a header the policy refuses costs no private key operation.
    auto ok = policy_->CheckRemoteHeader(uri, certificate, thumbprint);
    if (!ok) return ok.error();
    sec = asymmetric_.receive.get();
  } else {
    uint32_t tokenId = d.U32();
    // The keys are tested first because current_ has an id even before any token is installed.
    if (current_.keys.receive && tokenId == current_.id) {
      sec = current_.keys.receive.get();
    } else if (previous_ && tokenId == previous_->id) {
      sec = previous_->keys.receive.get();
    }
    if (sec == nullptr) {
      return ChannelError(status::BadSecureChannelTokenUnknown,
                          fmt::format("unknown security token {}", tokenId));
    }
  }
  if (sec == nullptr)
    return ChannelError(status::BadSecureChannelClosed, "secure channel not open");

  const size_t plainStart = kChunkHeaderSize + d.Position();
  auto region = chunk.subspan(plainStart);
  size_t plainLen = region.size();
  if (sec->Encrypts()) {
    if (region.size() % sec->CipherBlockSize() != 0) {
      return ChannelError(status::BadSecurityChecksFailed, "encrypted part is not whole blocks");
    }
    const size_t blocks = region.size() / sec->CipherBlockSize();
    // Each block of an OPN chunk costs a private key operation, so their number is bounded before
    // the first one.
    if (type == MessageType::Open && blocks > limits_.maxOpenCipherBlocks) {
      return ChannelError(status::BadTcpMessageTooLarge,
                          fmt::format("OpenSecureChannel chunk of {} encrypted blocks (at most {})",
                                      blocks, limits_.maxOpenCipherBlocks));
    }
    // The plain text may be shorter than the region it came from, so everything below measures
    // with plainLen and ignores the rest of the chunk.
    GW_TRY(n, sec->Decrypt(region, region));
    plainLen = n;
  }
  const size_t sigSize = sec->SignatureSize();
  // Keeps the unsigned subtractions below from wrapping: contentEnd is at least the 8 bytes of the
  // sequence header.
  if (plainLen < kSequenceHeaderSize + sigSize) {
    return ChannelError(status::BadSecurityChecksFailed, "chunk too short for its security");
  }
  auto plain = chunk.subspan(plainStart, plainLen);
  if (sigSize != 0) {
    // Covers everything from the chunk's first byte up to the signature. A mismatch returns before
    // the sequence number or the partial responses change.
    auto ok = sec->Verify(chunk.subspan(0, plainStart + plainLen - sigSize), plain.last(sigSize));
    if (!ok) return ok.error();
  }
  size_t contentEnd = plainLen - sigSize;
  if (sec->Encrypts()) {
    const size_t extra = sec->ExtraPaddingByte() ? 1 : 0;
    if (contentEnd < kSequenceHeaderSize + 1 + extra) {
      return ChannelError(status::BadSecurityChecksFailed, "chunk too short for its padding");
    }
    // In Encode's example contentEnd is 112 and the byte at 111 is 3, so area is 4 and contentEnd
    // drops to 108: 8 bytes of sequence header and 100 of body.
    const uint8_t low = plain[contentEnd - 1 - extra];
    const size_t padding = extra ? (static_cast<size_t>(plain[contentEnd - 1]) << 8 | low) : low;
    const size_t area = 1 + padding + extra;
    // The padding must not reach into the sequence header, which is read next.
    if (area > contentEnd - kSequenceHeaderSize) {
      return ChannelError(status::BadSecurityChecksFailed, "invalid padding");
    }
    // Runs over the low size byte and the padding, but not the extra high byte, which may differ.
    for (size_t i = contentEnd - area; i < contentEnd - extra; ++i) {
      if (plain[i] != low) return ChannelError(status::BadSecurityChecksFailed, "invalid padding");
    }
    contentEnd -= area;
  }

  const uint32_t sequenceNumber = ReadU32(plain, 0);
  const uint32_t requestId = ReadU32(plain, 4);
  auto ok = CheckSequence(sequenceNumber);
  if (!ok) return ok.error();
  auto content = plain.subspan(kSequenceHeaderSize, contentEnd - kSequenceHeaderSize);

  // The pieces gathered so far are dropped and only this request fails. The abort's sequence
  // number has been counted like any other. If code and reason cannot be decoded, the status
  // becomes BadUnknownResponse.
  if (h.chunkType == 'A') {
    DropPartial(requestId);
    Decoder ad(content);
    StatusCode code{ad.U32()};
    std::string reason = ad.String();
    if (!ad.Ok()) code = status::BadUnknownResponse;
    ReceivedMessage m{type, requestId, nullptr,
                      StatusError(code, fmt::format("server aborted the response ({})", reason))};
    return std::optional<ReceivedMessage>(std::move(m));
  }

  // A final chunk without earlier pieces needs no entry and goes straight to completed_ below.
  Partial* partial = FindPartial(requestId);
  if (partial == nullptr && h.chunkType == 'C') {
    // Bounds how many responses may be unfinished at once; a further piece of a known one still
    // passes.
    if (partials_.size() >= limits_.maxPartialMessages) {
      return ChannelError(status::BadTcpNotEnoughResources, "too many responses in pieces");
    }
    partials_.push_back(Partial{requestId, 0, {}});
    partial = &partials_.back();
  }
  if (partial != nullptr) {
    // This count is the response's own and includes its final chunk, while the byte limit adds up
    // what all entries hold.
    ++partial->chunks;
    // The bound holds for all unfinished responses together.
    if ((limits_.maxReceiveChunkCount != 0 && partial->chunks > limits_.maxReceiveChunkCount) ||
        (limits_.maxReceiveMessageSize != 0 &&
         PartialBytes() + content.size() > limits_.maxReceiveMessageSize)) {
      return ChannelError(status::BadTcpMessageTooLarge, "response exceeds the message limits");
    }
    partial->data.insert(partial->data.end(), content.begin(), content.end());
    if (h.chunkType == 'C') return std::optional<ReceivedMessage>();
    // The swap hands the body over without a copy and must come before DropPartial, which destroys
    // the entry.
    completed_.swap(partial->data);
    DropPartial(requestId);
  } else {
    // Only this chunk's content counts here, not the pieces waiting in partials_.
    if (limits_.maxReceiveMessageSize != 0 && content.size() > limits_.maxReceiveMessageSize) {
      return ChannelError(status::BadTcpMessageTooLarge, "response exceeds the message limits");
    }
    completed_.assign(content.begin(), content.end());
  }
  return std::optional<ReceivedMessage>(
      ReceivedMessage{type, requestId, &completed_, std::nullopt});
}

}  // namespace opcua
