/*
 * Checks how ChannelCodec turns message bodies into chunks and back, including the conditions
 * under which either side refuses. A test encodes bodies with one codec, cuts the resulting stream
 * into chunks, may reorder, renumber or alter them, and decodes them with a second codec. Both
 * ends must agree on channel id and token, and the receiver keeps state between chunks (the last
 * sequence number, pieces of unfinished messages), so the order of Decode calls matters. The fake
 * policy gives deterministic security with chosen block sizes; tests that edit header bytes use
 * policy None, where no signature covers them.
 */
#include "opcua/secure_channel.hpp"

#include <gtest/gtest.h>

#include "opcua/status_codes.hpp"

namespace opcua {
namespace {

// A stand-in for a real cipher that exercises every size the codec computes: plain blocks of
// `plain` bytes become cipher blocks of `cipher` bytes (a marker byte added per block, as RSA
// grows its blocks), the bytes are inverted, and the signature is a 4-byte running sum.
class FakeSecurity final : public ChunkSecurity {
 public:
  FakeSecurity(size_t plain, size_t cipher, bool extraPadding)
      : plain_(plain), cipher_(cipher), extra_(extraPadding) {}
  // Fixed at 4 because Sign and Verify handle the sum as exactly four bytes.
  size_t SignatureSize() const override { return 4; }
  bool Encrypts() const override { return true; }
  size_t PlainBlockSize() const override { return plain_; }
  size_t CipherBlockSize() const override { return cipher_; }
  bool ExtraPaddingByte() const override { return extra_; }

  // Writes the sum in little-endian order: for the data {1, 2} it is 1 * 31 + 2 = 33, so the
  // signature is 33, 0, 0, 0.
  common::Result<void> Sign(std::span<const uint8_t> data, std::span<uint8_t> sig) override {
    uint32_t s = Sum(data);
    for (int i = 0; i < 4; ++i) sig[i] = static_cast<uint8_t>(s >> (8 * i));
    return common::Ok();
  }
  common::Result<void> Verify(std::span<const uint8_t> data,
                              std::span<const uint8_t> sig) override {
    uint32_t s = Sum(data);
    for (int i = 0; i < 4; ++i) {
      if (sig[i] != static_cast<uint8_t>(s >> (8 * i))) return common::Errorf("bad signature");
    }
    return common::Ok();
  }
  // Input has to be padded to whole blocks already, and the output has to be sized exactly. With
  // blocks of 214 and 256, 428 plain bytes need 512 bytes of output; a codec that computes either
  // size wrongly fails here instead of producing a bad chunk.
  common::Result<void> Encrypt(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    if (in.size() % plain_ != 0) return common::Errorf("not whole blocks");
    if (out.size() != in.size() / plain_ * cipher_) return common::Errorf("wrong output size");
    for (size_t b = 0; b < in.size() / plain_; ++b) {
      for (size_t i = 0; i < cipher_; ++i) {
        // The first `plain_` bytes of a cipher block are the inverted data and the rest are
        // markers, 42 of them when 214 grows to 256. With equal block sizes there are no markers.
        out[b * cipher_ + i] = i < plain_ ? static_cast<uint8_t>(~in[b * plain_ + i]) : 0xA5;
      }
    }
    return common::Ok();
  }
  // Returns the number of plain bytes, which is smaller than the input when blocks grow. The
  // markers of a block are checked before its data is written, and the write position never passes
  // the read position.
  common::Result<size_t> Decrypt(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    size_t blocks = in.size() / cipher_;
    for (size_t b = 0; b < blocks; ++b) {
      for (size_t i = 0; i < cipher_; ++i) {
        if (i >= plain_ && in[b * cipher_ + i] != 0xA5) return common::Errorf("bad block");
      }
      for (size_t i = 0; i < plain_; ++i)
        out[b * plain_ + i] = static_cast<uint8_t>(~in[b * cipher_ + i]);
    }
    return blocks * plain_;
  }

 private:
  // Multiplying by 31 makes the sum depend on the order of the bytes, not just on their values.
  // Unsigned overflow wraps, so both sides get the same result for data of any length.
  static uint32_t Sum(std::span<const uint8_t> d) {
    uint32_t s = 0;
    for (uint8_t b : d) s = s * 31 + b;
    return s;
  }
  // `plain_` must be above zero, since it is a divisor, and no larger than `cipher_`, or Encrypt
  // would drop the end of every block.
  size_t plain_, cipher_;
  bool extra_;
};

class FakePolicy final : public SecurityPolicy {
 public:
  FakePolicy(size_t plain, size_t cipher, bool extra)
      : plain_(plain), cipher_(cipher), extra_(extra) {}
  std::string_view Uri() const override { return "urn:fake"; }
  MessageSecurityMode Mode() const override { return MessageSecurityMode::SignAndEncrypt; }
  size_t NonceLength() const override { return 0; }
  // Looks only at the policy URI; the other two values are ignored, so the tests need no
  // certificates.
  common::Result<void> CheckRemoteHeader(std::string_view uri, std::string_view,
                                         std::string_view) const override {
    if (uri != "urn:fake") return common::Errorf("wrong policy");
    return common::Ok();
  }
  // Open chunks and ordinary messages get keys of the same shape, so a test can run both kinds
  // through the same block sizes.
  common::Result<ChunkKeys> AsymmetricKeys() override { return Keys(); }
  // The two arguments have no influence, which lets sender and receiver ask for keys separately
  // and still understand each other.
  common::Result<ChunkKeys> SymmetricKeys(std::string_view, std::string_view) override {
    return Keys();
  }

 private:
  ChunkKeys Keys() const {
    return {std::make_unique<FakeSecurity>(plain_, cipher_, extra_),
            std::make_unique<FakeSecurity>(plain_, cipher_, extra_)};
  }
  size_t plain_, cipher_;
  bool extra_;
};

// Splits a stream of chunks as the connection frames them.
std::vector<Bytes> SplitChunks(const Bytes& stream) {
  std::vector<Bytes> out;
  size_t at = 0;
  while (at < stream.size()) {
    // The result can be an error or hold no size when the bytes do not yet make a whole message.
    // Both mean a broken stream here, so the loop records a failure and stops rather than reading
    // a missing size.
    auto size = NextMessageSize(std::span(stream).subspan(at), 1 << 20);
    EXPECT_TRUE(size && size.value());
    if (!size || !size.value()) break;
    out.emplace_back(stream.begin() + at, stream.begin() + at + *size.value());
    at += *size.value();
  }
  return out;
}

// Multiples of 7 alone would repeat every 256 bytes; adding i / 251 shifts the later rounds, so
// byte 0 is 0 but byte 256 is 1. Pieces that are lost or joined in the wrong order therefore show
// up when bodies are compared.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

// A sender and a receiver codec on one channel and token.
struct Pair {
  Pair(std::shared_ptr<SecurityPolicy> policy, ChunkLimits limits)
      : sender(policy, limits), receiver(policy, limits) {
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(sender.Init());
    EXPECT_TRUE(receiver.Init());
    sender.SetChannelId(9);
    receiver.SetChannelId(9);
    sender.InstallToken(1, policy->SymmetricKeys("", "").value());
    receiver.InstallToken(1, policy->SymmetricKeys("", "").value());
  }
  ChannelCodec sender;
  ChannelCodec receiver;
};

// Feeds chunks to the receiver; returns the bodies of the completed messages.
std::vector<Bytes> Receive(ChannelCodec& receiver, std::vector<Bytes> chunks,
                           std::optional<common::Error>* error = nullptr) {
  std::vector<Bytes> done;
  for (auto& c : chunks) {
    // Decode has three good outcomes: nothing yet (more chunks are needed), a completed body, or
    // an abort. Only bodies are collected. The first error ends the loop, but messages completed
    // before it are still returned.
    auto r = receiver.Decode(c);
    if (!r) {
      if (error) *error = r.error();
      break;
    }
    if (r.value() && r.value()->body) done.push_back(*r.value()->body);
  }
  return done;
}

TEST(SecureChannelCodec, LargeMessagesAreSplitAndReassembledUnderEverySecurityShape) {
  struct Case {
    std::string name;
    std::shared_ptr<SecurityPolicy> policy;
  };
  const Case cases[] = {
      {"none", MakeSecurityPolicyNone()},
      {"symmetric blocks", std::make_shared<FakePolicy>(16, 16, false)},
      {"growing blocks", std::make_shared<FakePolicy>(214, 256, false)},
      {"growing blocks, two padding bytes", std::make_shared<FakePolicy>(470, 512, true)},
  };
  ChunkLimits limits;
  limits.sendChunkSize = 8192;
  for (const auto& c : cases) {
    // The sizes cover an empty body, which must still arrive as one message, and both sides of a
    // split. 8000 bytes fit one chunk with policy None, but 8192 bytes hold at most 32 cipher
    // blocks of 256, thus 32 * 214 = 6848 plain bytes, so the growing blocks need a second chunk.
    for (size_t size : {size_t{0}, size_t{1}, size_t{8000}, size_t{100000}}) {
      Pair p(c.policy, limits);
      const Bytes body = Pattern(size);
      // Both types run over the same pair, so the sequence numbers have to carry on from the
      // ordinary message to the Open chunk.
      for (MessageType type : {MessageType::Message, MessageType::Open}) {
        if (type == MessageType::Open && size > 1) continue;  // OPN is a single chunk
        Bytes stream;
        ASSERT_TRUE(p.sender.Encode(type, 77, body, stream)) << c.name;
        auto chunks = SplitChunks(stream);
        for (const auto& chunk : chunks) {
          EXPECT_LE(chunk.size(), limits.sendChunkSize) << c.name;
        }
        std::optional<common::Error> err;
        auto got = Receive(p.receiver, chunks, &err);
        // The streamed text is evaluated only when the assertion fails, which is when `err` holds
        // a value to read.
        ASSERT_FALSE(err) << c.name << " " << size << ": " << err->Text();
        ASSERT_EQ(got.size(), 1u) << c.name << " " << size;
        EXPECT_EQ(got[0], body) << c.name << " " << size;
      }
    }
  }
}

TEST(SecureChannelCodec, TamperedChunksAreRefused) {
  auto policy = std::make_shared<FakePolicy>(16, 16, false);
  Pair p(policy, ChunkLimits{});
  Bytes stream;
  ASSERT_TRUE(p.sender.Encode(MessageType::Message, 1, Pattern(100), stream));
  // Encryption starts at byte 16, after the headers, and the 8-byte sequence header comes first in
  // it, so this flips a bit in byte 6 of the body. Blocks of 16 to 16 have no markers for Decrypt
  // to check, which leaves the signature to catch the change.
  stream[30] ^= 1;  // inside the encrypted part
  std::optional<common::Error> err;
  Receive(p.receiver, SplitChunks(stream), &err);
  ASSERT_TRUE(err);
}

TEST(SecureChannelCodec, ReceivingEnforcesItsBounds) {
  ChunkLimits sendLimits;
  sendLimits.sendChunkSize = 8192;
  auto none = MakeSecurityPolicyNone();

  struct Case {
    std::string name;
    ChunkLimits receiveLimits;
    size_t messageSize;
    StatusCode expected;
  };
  ChunkLimits fewChunks;
  fewChunks.maxReceiveChunkCount = 3;
  ChunkLimits smallMessages;
  smallMessages.maxReceiveMessageSize = 20000;
  const Case cases[] = {
      {"too many chunks", fewChunks, 30000, status::BadTcpMessageTooLarge},
      {"message too large", smallMessages, 30000, status::BadTcpMessageTooLarge},
  };
  for (const auto& c : cases) {
    // Neither side sets a channel id, so both keep the same initial one and only the limits under
    // test can cause a refusal.
    ChannelCodec sender(none, sendLimits), receiver(none, c.receiveLimits);
    ASSERT_TRUE(sender.Init());
    ASSERT_TRUE(receiver.Init());
    sender.InstallToken(1, none->SymmetricKeys("", "").value());
    receiver.InstallToken(1, none->SymmetricKeys("", "").value());
    Bytes stream;
    // An unsecured chunk of 8192 bytes has 24 bytes of headers and carries 8168 of the body, so
    // 30000 bytes make four chunks, one above the limit of 3. In the other case two chunks bring
    // 16336 bytes and the third would bring 24504, above 20000.
    ASSERT_TRUE(sender.Encode(MessageType::Message, 1, Pattern(c.messageSize), stream));
    std::optional<common::Error> err;
    auto got = Receive(receiver, SplitChunks(stream), &err);
    EXPECT_TRUE(got.empty()) << c.name;
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(StatusOf(*err), c.expected) << c.name;
    // The chunk that breaks a limit must not be added to the stored pieces before it is refused.
    EXPECT_LE(receiver.PartialBytes(), c.receiveLimits.maxReceiveMessageSize) << c.name;
  }
}

// Gives chunks of policy None consecutive sequence numbers in their new order.
void Renumber(std::vector<Bytes>& chunks, uint32_t first) {
  for (auto& c : chunks) {
    // The sequence number lies at bytes 16 to 19, little-endian, after the 8-byte message header,
    // the channel id and the token id. Without renumbering, moved chunks would be refused for
    // their sequence before reassembly is tested.
    for (int i = 0; i < 4; ++i) c[16 + i] = static_cast<uint8_t>(first >> (8 * i));
    ++first;
  }
}

TEST(SecureChannelCodec, InterleavedResponsesAreReassembledWithinTheirLimit) {
  ChunkLimits limits;
  limits.sendChunkSize = 8192;
  limits.maxPartialMessages = 2;
  Pair p(MakeSecurityPolicyNone(), limits);
  Bytes a, b, c;
  ASSERT_TRUE(p.sender.Encode(MessageType::Message, 1, Pattern(20000), a));
  ASSERT_TRUE(p.sender.Encode(MessageType::Message, 2, Pattern(10000), b));
  ASSERT_TRUE(p.sender.Encode(MessageType::Message, 3, Pattern(10000), c));
  auto ca = SplitChunks(a), cb = SplitChunks(b), cc = SplitChunks(c);
  ASSERT_EQ(ca.size(), 3u);
  ASSERT_EQ(cb.size(), 2u);

  std::vector<Bytes> interleaved = {ca[0], cb[0], ca[1], cb[1], ca[2]};
  Renumber(interleaved, 1);
  auto got = Receive(p.receiver, interleaved);
  ASSERT_EQ(got.size(), 2u);
  // The shorter message comes first because its last chunk arrives before the longer one's:
  // results follow completion, not the order of sending.
  EXPECT_EQ(got[0], Pattern(10000));
  EXPECT_EQ(got[1], Pattern(20000));
  EXPECT_EQ(p.receiver.PartialBytes(), 0u);

  // A third response in pieces at the same time is more than the receiver holds.
  Pair q(MakeSecurityPolicyNone(), limits);
  std::vector<Bytes> three = {ca[0], cb[0], cc[0]};
  Renumber(three, 1);
  std::optional<common::Error> err;
  Receive(q.receiver, three, &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(StatusOf(*err), status::BadTcpNotEnoughResources);
}

TEST(SecureChannelCodec, AbortChunkFailsItsRequestAndFreesItsPieces) {
  ChunkLimits limits;
  limits.sendChunkSize = 8192;
  Pair p(MakeSecurityPolicyNone(), limits);
  Bytes big, other, abortBody, abortStream;
  ASSERT_TRUE(p.sender.Encode(MessageType::Message, 5, Pattern(12000), big));
  ASSERT_TRUE(p.sender.Encode(MessageType::Message, 6, Pattern(100), other));
  Encoder ae(abortBody);
  // The body of an abort chunk is a status code followed by a reason text.
  ae.U32(status::BadResponseTooLarge.code);
  ae.String("too big");
  ASSERT_TRUE(p.sender.Encode(MessageType::Message, 5, abortBody, abortStream));
  // Byte 3 of the header is the chunk type. Turning the final chunk of an ordinary one-chunk
  // message into an abort works because policy None has no signature over it.
  abortStream[3] = 'A';
  auto chunks = SplitChunks(big);
  ASSERT_EQ(chunks.size(), 2u);

  // The second piece of request 5 is never delivered; the abort takes its place, and request 6
  // afterwards shows that the channel stays usable.
  std::vector<Bytes> order = {chunks[0], abortStream, other};
  Renumber(order, 1);
  auto first = p.receiver.Decode(order[0]);
  ASSERT_TRUE(first);
  // The call succeeded but holds no message yet, as the piece is only stored.
  EXPECT_FALSE(first.value());
  EXPECT_GT(p.receiver.PartialBytes(), 0u);

  auto aborted = p.receiver.Decode(order[1]);
  ASSERT_TRUE(aborted);
  ASSERT_TRUE(aborted.value());
  ASSERT_TRUE(aborted.value()->abort);
  EXPECT_EQ(aborted.value()->requestId, 5u);
  EXPECT_EQ(StatusOf(*aborted.value()->abort), status::BadResponseTooLarge);
  EXPECT_NE(aborted.value()->abort->Text().find("too big"), std::string::npos);
  EXPECT_EQ(p.receiver.PartialBytes(), 0u);

  auto next = p.receiver.Decode(order[2]);
  ASSERT_TRUE(next);
  ASSERT_TRUE(next.value());
  EXPECT_EQ(next.value()->requestId, 6u);
  EXPECT_EQ(*next.value()->body, Pattern(100));
}

TEST(SecureChannelCodec, ChannelTokenAndSequenceChecks) {
  auto none = MakeSecurityPolicyNone();
  ChunkLimits limits;
  {
    Pair p(none, limits);
    p.receiver.SetChannelId(10);
    Bytes s;
    ASSERT_TRUE(p.sender.Encode(MessageType::Message, 1, Pattern(10), s));
    auto r = p.receiver.Decode(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(StatusOf(r.error()), status::BadSecureChannelIdInvalid);
  }
  {
    // After a renewal the receiver takes the old token beside the new one (a server answers
    // requests under the token they came with) until the old one is dropped as expired.
    Pair p(none, limits);
    Bytes old1, old2, old3;
    ASSERT_TRUE(p.sender.Encode(MessageType::Message, 1, Pattern(10), old1));
    // `old1` was encoded before the renewal and so still carries token 1, which has become the
    // receiver's previous token.
    p.receiver.InstallToken(2, none->SymmetricKeys("", "").value());
    ASSERT_TRUE(p.receiver.Decode(old1));
    p.sender.InstallToken(2, none->SymmetricKeys("", "").value());
    Bytes fresh;
    ASSERT_TRUE(p.sender.Encode(MessageType::Message, 2, Pattern(10), fresh));
    ASSERT_TRUE(p.receiver.Decode(fresh));
    ChannelCodec stale(none, limits);
    ASSERT_TRUE(stale.Init());
    stale.SetChannelId(9);
    stale.InstallToken(1, none->SymmetricKeys("", "").value());
    // Continue the sequence so that only the token is old.
    for (int i = 0; i < 2; ++i) {
      // The receiver has taken two chunks by now, so the new codec uses up two sequence numbers
      // and its next chunk carries the one expected.
      Bytes skip;
      ASSERT_TRUE(stale.Encode(MessageType::Message, 3, Pattern(1), skip));
    }
    ASSERT_TRUE(stale.Encode(MessageType::Message, 3, Pattern(10), old2));
    ASSERT_TRUE(stale.Encode(MessageType::Message, 4, Pattern(10), old3));
    ASSERT_TRUE(p.receiver.Decode(old2));
    p.receiver.DropPreviousToken();
    auto r = p.receiver.Decode(old3);
    ASSERT_FALSE(r);
    EXPECT_EQ(StatusOf(r.error()), status::BadSecureChannelTokenUnknown);
  }
  {
    Pair p(none, limits);
    Bytes a, b;
    ASSERT_TRUE(p.sender.Encode(MessageType::Message, 1, Pattern(10), a));
    ASSERT_TRUE(p.sender.Encode(MessageType::Message, 2, Pattern(10), b));
    // The first chunk a receiver sees may carry any sequence number, so `b` is accepted although
    // `a` was never delivered.
    ASSERT_TRUE(p.receiver.Decode(b));
    auto replay = p.receiver.Decode(b);
    ASSERT_FALSE(replay);
    EXPECT_EQ(StatusOf(replay.error()), status::BadSequenceNumberInvalid);
  }
  {
    // The wrong policy in an OpenSecureChannel response.
    ChannelCodec fake(std::make_shared<FakePolicy>(16, 16, false), limits);
    // Init is enough here: Open chunks do not use the symmetric keys of a token, so none is
    // installed.
    ASSERT_TRUE(fake.Init());
    ChannelCodec receiver(none, limits);
    ASSERT_TRUE(receiver.Init());
    Bytes s;
    ASSERT_TRUE(fake.Encode(MessageType::Open, 1, Pattern(10), s));
    auto r = receiver.Decode(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(StatusOf(r.error()), status::BadSecurityPolicyRejected);
  }
}

TEST(SecureChannelCodec, OpenSecureChannelChunksOfMoreThanEightBlocksAreNotDecrypted) {
  // Blocks as a 2048-bit RSA key makes them: every one a private-key operation to decrypt.
  auto policy = std::make_shared<FakePolicy>(214, 256, false);
  // Besides the body, the blocks hold 8 bytes of sequence header, 4 of signature and the padding
  // with its size byte. 1500 bytes become at least 1513, which needs 8 blocks of 214 (1712 bytes);
  // 1800 become at least 1813 and need 9.
  const std::pair<size_t, bool> cases[] = {{1500, true}, {1800, false}, {50000, false}};
  for (const auto& [bodySize, fits] : cases) {
    Pair p(policy, ChunkLimits{});
    Bytes stream;
    ASSERT_TRUE(p.sender.Encode(MessageType::Open, 1, Pattern(bodySize), stream));
    auto chunks = SplitChunks(stream);
    ASSERT_EQ(chunks.size(), 1u) << bodySize;
    // After the message header, the policy "urn:fake" and no certificate nor thumbprint.
    const size_t blocks = (chunks[0].size() - 12 - (4 + 8) - 4 - 4) / 256;
    // Checks the table itself, so that a change in chunk layout cannot quietly move a case to the
    // other side of the limit.
    EXPECT_EQ(blocks <= 8, fits) << bodySize << " in " << blocks << " blocks";
    auto r = p.receiver.Decode(chunks[0]);
    if (fits) {
      ASSERT_TRUE(r) << bodySize << ": " << r.error();
      EXPECT_EQ(*r.value()->body, Pattern(bodySize));
    } else {
      ASSERT_FALSE(r) << bodySize;
      EXPECT_EQ(StatusOf(r.error()), status::BadTcpMessageTooLarge) << bodySize;
    }
  }
}

TEST(SecureChannelCodec, SendingRespectsTheServersLimits) {
  auto none = MakeSecurityPolicyNone();
  ChunkLimits limits;
  limits.sendChunkSize = 8192;
  // Two chunks carry at most 2 * 8168 = 16336 bytes, so 20000 is refused and 16000 passes.
  limits.maxSendChunkCount = 2;
  Pair p(none, limits);
  Bytes out;
  auto r = p.sender.Encode(MessageType::Message, 1, Pattern(20000), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), status::BadRequestTooLarge);
  ASSERT_TRUE(p.sender.Encode(MessageType::Message, 1, Pattern(16000), out));
  // `out` was also given to the refused call, so a count of exactly two shows that no chunks of it
  // were left behind.
  EXPECT_EQ(SplitChunks(out).size(), 2u);
}

}  // namespace
}  // namespace opcua

namespace opcua {
namespace {

TEST(SecureChannelCodec, ServiceFaultInsideAnErrorMessageIsRead) {
  // A refused OpenSecureChannel answered with an Error message that holds a whole unsecured
  // chunk with a ServiceFault, as some servers send.
  auto none = MakeSecurityPolicyNone();
  ChannelCodec server(none, ChunkLimits{});
  ASSERT_TRUE(server.Init());
  ServiceFault fault;
  fault.header.serviceResult = status::BadCertificateInvalid;
  // The readable reason is placed only in the string table of the header, and it has to be found
  // there.
  fault.header.stringTable = {"certificate invalid"};
  Bytes body, chunk;
  Encoder e(body);
  EncodeMessage(e, fault);
  ASSERT_TRUE(server.Encode(MessageType::Open, 1, body, chunk));
  // Only the three letters of the message type change; the rest remains a complete Open chunk,
  // with its own headers in front of the fault.
  chunk[0] = 'E';
  chunk[1] = 'R';
  chunk[2] = 'R';
  auto found = FaultInErrorMessage(chunk);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, status::BadCertificateInvalid);
  EXPECT_EQ(found->reason, "certificate invalid");

  // A proper Error message holds none.
  EXPECT_FALSE(FaultInErrorMessage(EncodeError(ErrorMessage{status::BadTimeout, "late"})));
}

}  // namespace
}  // namespace opcua
