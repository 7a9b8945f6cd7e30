// Basic256Sha256: key derivation, chunk padding, the secured chunk codec, password protection,
// certificate loading and the choice of endpoint.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "hex.hpp"
#include "opcua/endpoints.hpp"
#include "opcua/secure_channel.hpp"
#include "opcua/security_policy.hpp"
#include "opcua/status_codes.hpp"
#include "support/opcua_certificate.hpp"

namespace opcua {
namespace {

using testing::Hex;
using testsupport::KeyKind;
using testsupport::MakeTestCertificate;
using testsupport::TestCertificate;

// The policy interface takes nonces and certificates as strings, while the hex helper gives bytes.
std::string Text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// Starts 5, 18, 31 and wraps modulo 256. As 13 is odd, the sequence repeats only after 256 bytes,
// so shifted or swapped blocks do not pass for the right ones.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 5);
  return b;
}

// Keys take a while to make; every test shares these.
const TestCertificate& Cert(const std::string& which) {
  static std::map<std::string, TestCertificate> made;
  // References into a std::map stay valid when other entries are added, so a test may hold several
  // certificates at a time. A name without a line below gives an empty certificate.
  auto it = made.find(which);
  if (it != made.end()) return it->second;
  TestCertificate c;
  if (which == "client") c = MakeTestCertificate("urn:test:client");
  if (which == "server") c = MakeTestCertificate("urn:test:server");
  // The 3072-bit pairs carry the same URIs as the default ones, so only the key and its size
  // differ.
  if (which == "client3072") c = MakeTestCertificate("urn:test:client", 3072);
  if (which == "server3072") c = MakeTestCertificate("urn:test:server", 3072);
  if (which == "small") c = MakeTestCertificate("urn:test:small", 1024);
  if (which == "ec") c = MakeTestCertificate("urn:test:ec", 0, KeyKind::Ec);
  return made.emplace(which, std::move(c)).first->second;
}

// Our client's policy, and the same policy seen from the server (its key, our certificate).
struct Policies {
  std::shared_ptr<SecurityPolicy> client;
  std::shared_ptr<SecurityPolicy> server;
};
// Each side gets its own certificate, its own key and the other side's certificate, so what one
// policy signs and encrypts the other can open.
Policies MakePolicies(const TestCertificate& client, const TestCertificate& server) {
  auto c = MakeSecurityPolicyBasic256Sha256(
      {client.pair.certificate, client.pair.privateKey, server.pair.certificate});
  auto s = MakeSecurityPolicyBasic256Sha256(
      {server.pair.certificate, server.pair.privateKey, client.pair.certificate});
  EXPECT_TRUE(c) << c.error();
  EXPECT_TRUE(s) << s.error();
  return {c.value(), s.value()};
}

// The two nonces are 32 bytes each, running from 01 to 20 and from 21 to 40 in hex. They share no
// byte, so using one in the other's place changes every derived key.
const std::string kClientNonce =
    Text(Hex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"));
const std::string kServerNonce =
    Text(Hex("2122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40"));

TEST(Basic256Sha256, PSha256KnownAnswer) {
  // The published test vector of the TLS 1.2 PRF with SHA-256, which is P_SHA256 over
  // label + seed.
  const Bytes secret = Hex("9b63232436de25e783fae7d5b7c17e88");
  Bytes seed = {'t', 'e', 's', 't', ' ', 'l', 'a', 'b', 'e', 'l'};
  const Bytes s2 = Hex("a0ba9f936cda311827a6f796ffd5198c");
  // PSha256 takes a single seed, so the label is joined to the front of it here.
  seed.insert(seed.end(), s2.begin(), s2.end());
  const Bytes expected =
      Hex("e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e"
          "14baf9af0fa022f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5"
          "a72e5a5110fff70187347b66");
  // 100 bytes are three whole SHA-256 blocks of 32 and 4 bytes of a fourth, so the cut at the end
  // is tested as well.
  auto out = PSha256(secret, seed, 100);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out.value(), expected);
  // A shorter stream is a prefix of the longer one.
  EXPECT_EQ(PSha256(secret, seed, 33).value(), Bytes(expected.begin(), expected.begin() + 33));
}

TEST(Basic256Sha256, TokenKeysComeFromTheNoncesInTheirRoles) {
  // P_SHA256(secret = server nonce, seed = client nonce) and the other way round, 80 bytes each.
  const Bytes clientStream =
      Hex("b8591b9a8ff904ac13a835ecfe9fcaf8324b4bb57a7a578cdef67aa88c134b4ac7a5b6b4cb5ac11899ad5123"
          "0a863af5a64a207b8b3983bb06b8ecf6ad62c1584bcec232b0baf34bd179c98dbc4eb919");
  // Here the client nonce is the secret and the server nonce the seed. The server sends with these
  // keys and the client receives with them.
  const Bytes serverStream =
      Hex("3b65320f12e4faf2b1a4e2dba5618d4e878e8050030c133fa899489baae20c7c7ffc45c1f448e8b8d5512e49"
          "fa76959ff8f84ede5a43bad63d1e0f701ab60be6b8c87b110f6dab921481e92ca48217d3");
  auto policies = MakePolicies(Cert("client"), Cert("server"));
  // The first argument is the caller's own nonce and the second the peer's. The server's policy
  // therefore gets them the other way round in the tests below.
  auto keys = policies.client->SymmetricKeys(kClientNonce, kServerNonce);
  ASSERT_TRUE(keys) << keys.error();

  // Cuts a key out of a stream: bytes 0 to 31 sign, 32 to 63 encrypt and 64 to 79 are the IV,
  // which uses up the 80 bytes. The span only points into the stream, which must stay alive.
  const auto part = [](const Bytes& stream, size_t from, size_t n) {
    return std::span<const uint8_t>(stream).subspan(from, n);
  };
  // Four whole AES blocks, so the bare cipher can run without padding and the output is as long as
  // the input.
  const Bytes data = Pattern(64);
  // Sending: signing key, encrypting key and IV of the client stream.
  Bytes sig(32), expectedSig(32);
  ASSERT_TRUE(keys.value().send->Sign(data, sig));
  // The expected value is computed straight from the known stream, so the test does not depend on
  // the policy's own derivation.
  ASSERT_TRUE(HmacSha256(part(clientStream, 0, 32)).Compute({data}, expectedSig.data()));
  EXPECT_EQ(sig, expectedSig);
  Bytes cipher(64), expectedCipher(64);
  ASSERT_TRUE(keys.value().send->Encrypt(data, cipher));
  ASSERT_TRUE(Aes256Cbc(part(clientStream, 32, 32), part(clientStream, 64, 16), true)
                  .Run(data, expectedCipher.data()));
  EXPECT_EQ(cipher, expectedCipher);

  // Receiving: the server stream's keys.
  Bytes serverSig(32), serverCipher(64), plain(64);
  ASSERT_TRUE(HmacSha256(part(serverStream, 0, 32)).Compute({data}, serverSig.data()));
  EXPECT_TRUE(keys.value().receive->Verify(data, serverSig));
  // The client's own signature over the same data must fail here. If both directions shared one
  // key, every other check on signatures could still pass with swapped streams.
  EXPECT_FALSE(keys.value().receive->Verify(data, expectedSig));
  ASSERT_TRUE(Aes256Cbc(part(serverStream, 32, 32), part(serverStream, 64, 16), true)
                  .Run(data, serverCipher.data()));
  ASSERT_TRUE(keys.value().receive->Decrypt(serverCipher, plain));
  EXPECT_EQ(plain, data);

  // Nonces shorter than 32 bytes give no keys.
  auto shortNonce = policies.client->SymmetricKeys(kClientNonce, kServerNonce.substr(0, 31));
  ASSERT_FALSE(shortNonce);
  EXPECT_EQ(StatusOf(shortNonce.error()), status::BadNonceInvalid);
}

// Splits a stream of chunks as the connection frames them.
std::vector<Bytes> SplitChunks(const Bytes& stream) {
  std::vector<Bytes> out;
  size_t at = 0;
  while (at < stream.size()) {
    // The size comes from the chunk's own header, and 1 << 20 (1 MiB) is the largest size
    // accepted.
    auto size = NextMessageSize(std::span(stream).subspan(at), 1 << 20);
    // Stops at a malformed header or an incomplete rest and returns what was found so far. The
    // callers notice by the number of chunks or by a missing body.
    if (!size || !size.value()) break;
    out.emplace_back(stream.begin() + at, stream.begin() + at + *size.value());
    at += *size.value();
  }
  return out;
}

// Where the encrypted part of a chunk starts.
size_t EncryptedStart(MessageType type, const SecurityPolicy& sender) {
  // Eight bytes of message header (type, chunk flag, size), four of channel id and four of token
  // id stay in clear text.
  if (type == MessageType::Message) return 16;
  // After the 8-byte header and the channel id come three fields, each with a 4-byte length: the
  // policy URI, the sender's certificate and the 20-byte SHA-1 thumbprint of the receiver's
  // certificate.
  return 12 + 4 + sender.Uri().size() + 4 + sender.LocalCertificate().size() + 4 + 20;
}

TEST(Basic256Sha256, PaddingArithmeticKnownAnswers) {
  struct Case {
    std::string name;
    std::string client, server;
    MessageType type;
    // With symmetric keys, an empty body gives 8 + 0 + 1 + 7 + 32 = 48, three AES blocks. Seven
    // bytes of body take the place of the padding, and an eighth spills over: 8 + 8 + 1 + 15 + 32
    // = 64.
    size_t body;
    // For 2048-bit keys a cipher block of 256 bytes holds 256 - 42 = 214 of plain text. An empty
    // body gives 8 + 0 + 1 + 163 + 256 = 428, two blocks, hence 512. A 3072-bit client key signs
    // with 384 bytes, which leaves 35 for padding in the same 428.
    size_t encrypted;  // bytes of cipher text in the chunk
    size_t padding;    // padding bytes after the size byte(s)
    // Decided by the receiver's key, not by the padding at hand: above 2048 bits the padding can
    // pass 255, so a second size byte is there even for 76. That case adds up to 8 + 0 + 2 + 76 +
    // 256 = 342, one block of 384 - 42.
    bool extraByte;
  };
  // Plain text: sequence header (8) + body + size byte(s) + padding + signature, in whole blocks:
  // AES 16 (signature 32); RSA-OAEP (key bytes - 42) per cipher block of the key's bytes, the
  // signature as long as the signer's key.
  const Case cases[] = {
      {"symmetric, empty body", "client", "server", MessageType::Message, 0, 48, 7, false},
      {"symmetric, no padding needed", "client", "server", MessageType::Message, 7, 48, 0, false},
      {"symmetric, a whole block of padding", "client", "server", MessageType::Message, 8, 64, 15,
       false},
      {"2048/2048", "client", "server", MessageType::Open, 0, 512, 163, false},
      {"2048/2048, fills two blocks", "client", "server", MessageType::Open, 163, 512, 0, false},
      {"client key 3072", "client3072", "server", MessageType::Open, 0, 512, 35, false},
      {"server key 3072: second size byte", "client", "server3072", MessageType::Open, 0, 384, 76,
       true},
      {"server key 3072: padding over 255", "client", "server3072", MessageType::Open, 77, 768, 341,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = MakePolicies(Cert(c.client), Cert(c.server));
    ChannelCodec sender(p.client, ChunkLimits{}), receiver(p.server, ChunkLimits{});
    ASSERT_TRUE(sender.Init());
    ASSERT_TRUE(receiver.Init());
    sender.SetChannelId(3);
    // Message chunks need the keys of an installed token. Open chunks are protected with the
    // certificates' keys, so for them the token plays no part.
    sender.InstallToken(1, p.client->SymmetricKeys(kClientNonce, kServerNonce).value());
    receiver.InstallToken(1, p.server->SymmetricKeys(kServerNonce, kClientNonce).value());

    const Bytes body = Pattern(c.body);
    Bytes stream;
    ASSERT_TRUE(sender.Encode(c.type, 42, body, stream));
    auto chunks = SplitChunks(stream);
    // The arithmetic in the table is for one chunk; a body split in two would spoil the sums.
    ASSERT_EQ(chunks.size(), 1u);
    Bytes chunk = chunks[0];
    const size_t start = EncryptedStart(c.type, *p.client);
    ASSERT_EQ(chunk.size() - start, c.encrypted);

    // Open the chunk as the server would and look at the padding.
    auto serverKeys = c.type == MessageType::Open
                          ? p.server->AsymmetricKeys()
                          : p.server->SymmetricKeys(kServerNonce, kClientNonce);
    ASSERT_TRUE(serverKeys);
    auto& open = *serverKeys.value().receive;
    EXPECT_EQ(open.ExtraPaddingByte(), c.extraByte);
    // The cipher text is at least as long as the plain text, so its length is enough room. With
    // RSA the result is shorter, 428 bytes out of 512 for instance, and the resize below cuts off
    // the rest.
    Bytes plain(c.encrypted);
    // Decrypts into a separate buffer through a read-only span, so the chunk stays whole for the
    // codec at the end.
    auto n = open.Decrypt(std::span<const uint8_t>(chunk).subspan(start), plain);
    ASSERT_TRUE(n) << n.error();
    plain.resize(n.value());
    const size_t sigSize = open.SignatureSize();
    const size_t sizeBytes = c.extraByte ? 2 : 1;
    // Checks the total first, so that the indexing into the padding below stays in range.
    ASSERT_EQ(plain.size(), 8 + c.body + sizeBytes + c.padding + sigSize);
    // The low size byte follows the 8-byte sequence header and the body.
    const size_t at = 8 + c.body;
    // Only the low byte of the size: 341 is 0x155, so 0x55 is written here and 1 in the extra
    // byte.
    EXPECT_EQ(plain[at], static_cast<uint8_t>(c.padding));
    // The padding bytes repeat the low size byte.
    for (size_t i = 0; i < c.padding; ++i) {
      ASSERT_EQ(plain[at + 1 + i], static_cast<uint8_t>(c.padding)) << i;
    }
    if (c.extraByte) {
      // The high byte comes last, after the padding and right before the signature. For 76 it is
      // 0, but it is still there.
      EXPECT_EQ(plain[at + 1 + c.padding], static_cast<uint8_t>(c.padding >> 8));
    }

    // And the server's codec gets the body back.
    auto got = receiver.Decode(chunk);
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(got.value() && got.value()->body);
    EXPECT_EQ(*got.value()->body, body);
  }
}

TEST(Basic256Sha256, LargeMessagesRoundTripInBothDirections) {
  auto p = MakePolicies(Cert("client"), Cert("server"));
  ChunkLimits limits;
  // A chunk of 8192 bytes has 16 in clear text and 8176 encrypted, which is 511 AES blocks. Less 8
  // for the sequence header, 1 for the size byte and 32 for the signature, at most 8135 bytes of
  // body fit.
  limits.sendChunkSize = 8192;
  ChannelCodec client(p.client, limits), server(p.server, limits);
  ASSERT_TRUE(client.Init());
  ASSERT_TRUE(server.Init());
  client.InstallToken(1, p.client->SymmetricKeys(kClientNonce, kServerNonce).value());
  server.InstallToken(1, p.server->SymmetricKeys(kServerNonce, kClientNonce).value());
  // One byte, a body that can just about fill one chunk, and one that needs at least seven (50000
  // / 8135 is a little over six).
  for (size_t size : {size_t{1}, size_t{8100}, size_t{50000}}) {
    // The two codecs are kept across all sizes, so sequence numbers have to carry on correctly
    // from message to message in each direction.
    for (auto [from, to] : {std::pair{&client, &server}, std::pair{&server, &client}}) {
      const Bytes body = Pattern(size);
      Bytes stream;
      ASSERT_TRUE(from->Encode(MessageType::Message, 5, body, stream));
      std::optional<Bytes> got;
      for (auto& chunk : SplitChunks(stream)) {
        EXPECT_LE(chunk.size(), limits.sendChunkSize);
        auto r = to->Decode(chunk);
        ASSERT_TRUE(r) << r.error();
        // Chunks before the last one give no body; the assembled message comes with the final
        // chunk.
        if (r.value() && r.value()->body) got = *r.value()->body;
      }
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, body) << size;
    }
  }
}

TEST(Basic256Sha256, OldTokenKeysServeMessagesStillOnTheWay) {
  auto p = MakePolicies(Cert("client"), Cert("server"));
  // Nonces for the second token, 32 bytes each as the policy demands.
  const std::string renewedClient(32, 'c'), renewedServer(32, 's');
  // The codec named lagging plays the same server before it has taken up the new token: it gets
  // token 1 with the same keys as server and never token 2.
  ChannelCodec client(p.client, ChunkLimits{}), server(p.server, ChunkLimits{}),
      lagging(p.server, ChunkLimits{});
  for (auto* c : {&client, &server, &lagging}) ASSERT_TRUE(c->Init());
  client.InstallToken(1, p.client->SymmetricKeys(kClientNonce, kServerNonce).value());
  server.InstallToken(1, p.server->SymmetricKeys(kServerNonce, kClientNonce).value());
  lagging.InstallToken(1, p.server->SymmetricKeys(kServerNonce, kClientNonce).value());

  Bytes beforeRenewal;
  // Encoded before the client installs token 2, but decoded after it.
  ASSERT_TRUE(server.Encode(MessageType::Message, 1, Pattern(40), beforeRenewal));
  // The client has the new token; the server's answer under the old one is still in flight.
  client.InstallToken(2, p.client->SymmetricKeys(renewedClient, renewedServer).value());
  auto old = client.Decode(beforeRenewal);
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ(*old.value()->body, Pattern(40));

  // From here the server sends under token 2, and the client has to pick the keys by the token id
  // in the chunk.
  server.InstallToken(2, p.server->SymmetricKeys(renewedServer, renewedClient).value());
  Bytes afterRenewal;
  ASSERT_TRUE(server.Encode(MessageType::Message, 2, Pattern(50), afterRenewal));
  auto fresh = client.Decode(afterRenewal);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(*fresh.value()->body, Pattern(50));

  // Answers to requests sent before the renewal may still come under the old token, with the
  // old keys, until the client drops them as expired.
  Bytes skip, late, stale;
  // The client has already taken two chunks from the server, and lagging starts counting from the
  // beginning. These two messages are thrown away so that the next one carries the third sequence
  // number, the one the client expects.
  ASSERT_TRUE(lagging.Encode(MessageType::Message, 3, Pattern(1), skip));
  ASSERT_TRUE(lagging.Encode(MessageType::Message, 3, Pattern(1), skip));
  ASSERT_TRUE(lagging.Encode(MessageType::Message, 3, Pattern(30), late));
  // Encoded right after late, so its sequence number is in order too, and the dropped token is the
  // only reason to refuse it.
  ASSERT_TRUE(lagging.Encode(MessageType::Message, 4, Pattern(10), stale));
  auto lateAnswer = client.Decode(late);
  ASSERT_TRUE(lateAnswer) << lateAnswer.error();
  EXPECT_EQ(*lateAnswer.value()->body, Pattern(30));
  client.DropPreviousToken();
  auto refused = client.Decode(stale);
  ASSERT_FALSE(refused);
  // The status has to name the unknown token. A general security failure would mean that the chunk
  // had been tried with the wrong keys.
  EXPECT_EQ(StatusOf(refused.error()), status::BadSecureChannelTokenUnknown);
}

TEST(Basic256Sha256, ForgedOrMisaddressedChunksAreRefused) {
  auto p = MakePolicies(Cert("client"), Cert("server"));
  // Prepares a codec for one of the two sides, the flag deciding whose nonce comes first. ASSERT
  // is allowed here because the lambda returns nothing; it leaves only the lambda, not the test.
  const auto fresh = [&](ChannelCodec& c, bool server) {
    ASSERT_TRUE(c.Init());
    c.InstallToken(1, server ? p.server->SymmetricKeys(kServerNonce, kClientNonce).value()
                             : p.client->SymmetricKeys(kClientNonce, kServerNonce).value());
  };
  struct Case {
    std::string name;
    // The chunk is built when the loop calls this, not while the table is being filled.
    std::function<Bytes()> make;
    StatusCode expected;
  };
  // An OpenSecureChannel chunk from the server side of another pair of certificates.
  const auto openFromServerOf = [](const std::string& clientCert, const std::string& serverCert) {
    // Captures the names by value: the parameters are references to temporaries that are gone by
    // the time the loop calls the returned function.
    return [=] {
      auto other = MakePolicies(Cert(clientCert), Cert(serverCert));
      // No token is installed, since Open chunks are signed and encrypted with the certificates'
      // keys.
      ChannelCodec s(other.server, ChunkLimits{});
      EXPECT_TRUE(s.Init());
      Bytes out;
      EXPECT_TRUE(s.Encode(MessageType::Open, 1, Pattern(10), out));
      return out;
    };
  };
  // The two Open cases change one certificate each: first the sender is not the server the client
  // knows, then the sender is right but the chunk is addressed to another client's certificate.
  const Case cases[] = {
      {"a flipped bit of cipher text",
       [&] {
         ChannelCodec s(p.server, ChunkLimits{});
         fresh(s, true);
         Bytes out;
         EXPECT_TRUE(s.Encode(MessageType::Message, 1, Pattern(100), out));
         // Byte 40 lies behind the 16 bytes of clear header, in the second encrypted block. The
         // chunk still has a valid header and length, so it is the signature check that has to
         // catch the change.
         out[40] ^= 0x10;
         return out;
       },
       status::BadSecurityChecksFailed},
      {"OpenSecureChannel from a server with another certificate",
       openFromServerOf("client", "server3072"), status::BadCertificateInvalid},
      {"OpenSecureChannel meant for another client", openFromServerOf("client3072", "server"),
       status::BadCertificateInvalid},
  };
  for (const auto& c : cases) {
    // A new client for each case, so a refused chunk cannot influence how the next one is judged.
    ChannelCodec client(p.client, ChunkLimits{});
    fresh(client, false);
    Bytes chunk = c.make();
    auto r = client.Decode(chunk);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(StatusOf(r.error()), c.expected) << c.name << ": " << r.error();
  }
}

TEST(Basic256Sha256, PolicyNeedsFitCredentials) {
  const auto& client = Cert("client");
  const auto& server = Cert("server");
  // Each case spoils one thing and leaves the rest fit, so the expected text shows which check
  // refused it.
  struct Case {
    std::string name;
    PolicyCredentials credentials;
    MessageSecurityMode mode;
    std::string expectedText;
  };
  const Case cases[] = {
      {"no client certificate",
       {{}, {}, server.pair.certificate},
       MessageSecurityMode::SignAndEncrypt,
       "needs a client certificate"},
      {"no server certificate",
       {client.pair.certificate, client.pair.privateKey, {}},
       MessageSecurityMode::SignAndEncrypt,
       "needs the server's certificate"},
      {"key of another certificate",
       {client.pair.certificate, server.pair.privateKey, server.pair.certificate},
       MessageSecurityMode::SignAndEncrypt,
       "not the RSA key of its certificate"},
      {"1024-bit server key",
       {client.pair.certificate, client.pair.privateKey, Cert("small").pair.certificate},
       MessageSecurityMode::SignAndEncrypt,
       "has 1024 bits"},
      {"mode Sign",
       {client.pair.certificate, client.pair.privateKey, server.pair.certificate},
       MessageSecurityMode::Sign,
       "only SignAndEncrypt"},
  };
  for (const auto& c : cases) {
    // Goes through the general factory, because the mode is checked there; the function used by
    // MakePolicies() takes no mode.
    auto r = MakeSecurityPolicy(kSecurityPolicyBasic256Sha256Uri, c.mode, c.credentials);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Text().find(c.expectedText), std::string::npos)
        << c.name << ": " << r.error();
  }
}

TEST(Basic256Sha256, PasswordIsEncryptedForTheServerWithLengthPrefixAndNonce) {
  const auto& server = Cert("server");
  auto cert = Certificate::FromDer(server.pair.certificate.data).value();
  const std::string nonce(32, 'n');
  auto p = ProtectUserSecret(kSecurityPolicyBasic256Sha256Uri, cert, "geheim", nonce);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p.value().encryptionAlgorithm, "http://www.w3.org/2001/04/xmlenc#rsa-oaep");
  // One RSA block of a 2048-bit key. The secret of 4 + 6 + 32 = 42 bytes is well below the 214
  // that fit into it.
  EXPECT_EQ(p.value().data.size(), 256u);
  std::string plain;
  // Decrypts with the server's private key, without the client's code, to see exactly what the
  // server would receive.
  ASSERT_TRUE(RsaOaepDecrypt(server.pair.privateKey.Native(), AsBytes(p.value().data), plain));
  // The prefix is a 32-bit little-endian length: 0x26 is 38, the 6 bytes of the password and 32 of
  // the nonce, without the prefix itself. The explicit count of 4 is needed because the zero bytes
  // would otherwise end the string.
  const std::string expected = std::string("\x26\0\0\0", 4) + "geheim" + nonce;
  EXPECT_EQ(plain, expected);

  // Policy None leaves it to the channel; others are not ours; a short nonce is refused.
  auto clear = ProtectUserSecret(kSecurityPolicyNoneUri, cert, "geheim", nonce);
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear.value().data, "geheim");
  // No algorithm is named when the secret goes out unencrypted, so the server will not try to
  // decrypt it.
  EXPECT_TRUE(clear.value().encryptionAlgorithm.empty());
  EXPECT_FALSE(ProtectUserSecret("http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15", cert,
                                 "geheim", nonce));
  EXPECT_FALSE(ProtectUserSecret(kSecurityPolicyBasic256Sha256Uri, cert, "geheim", "short"));
}

TEST(CertificateFiles, LoadingTellsUnusableFilesFromNonRsaKeys) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "opcua-cert-files";
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of its statement, so the file is complete on disk
  // before its path is returned.
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return dir / name;
  };
  const auto& rsa = Cert("client");
  const auto& ec = Cert("ec");
  const auto rsaCert = write("rsa.pem", rsa.certPem);
  const auto rsaKey = write("rsa.key", rsa.keyPem);
  // The same key as in rsa.key in another wrapping, so both files must load as the partner of
  // rsa.pem.
  const auto pkcs8Key = write("rsa8.key", testsupport::Pkcs8Pem(rsa));
  const auto otherKey = write("other.key", Cert("server").keyPem);
  const auto ecCert = write("ec.pem", ec.certPem);
  const auto ecKey = write("ec.key", ec.keyPem);
  const auto garbage = write("garbage.pem", "not a certificate\n");
  // Makes sure that the key files really have the traditional headers. If the helper wrote PKCS #8
  // here, the two RSA cases would test the same format.
  ASSERT_NE(rsa.keyPem.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  ASSERT_NE(ec.keyPem.find("BEGIN EC PRIVATE KEY"), std::string::npos);

  using enum CertificateLoadError;
  struct Case {
    std::string name;
    std::filesystem::path cert, key;
    // No value means that the pair has to load.
    std::optional<CertificateLoadError> error;
  };
  // NotRsa is kept for a pair that belongs together but has the wrong kind of key. An EC key
  // beside an RSA certificate is a mismatch first of all, and so is Unreadable like a missing
  // file.
  const Case cases[] = {
      {"RSA key in PKCS #1", rsaCert, rsaKey, std::nullopt},
      {"RSA key in PKCS #8", rsaCert, pkcs8Key, std::nullopt},
      {"EC pair", ecCert, ecKey, NotRsa},
      {"key of another certificate", rsaCert, otherKey, Unreadable},
      {"EC key with RSA certificate", rsaCert, ecKey, Unreadable},
      {"missing certificate file", dir / "missing.pem", rsaKey, Unreadable},
      {"missing key file", rsaCert, dir / "missing.key", Unreadable},
      {"not PEM", garbage, rsaKey, Unreadable},
  };
  for (const auto& c : cases) {
    auto r = LoadCertificateAndKey(c.cert, c.key);
    if (!c.error) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      // Both pairs that load use rsa.pem, so comparing with that one certificate is enough.
      EXPECT_EQ(r.value().certificate, rsa.pair.certificate) << c.name;
      EXPECT_TRUE(r.value().privateKey.IsRsa()) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // The cause travels inside the error as a typed value; it has to be present before the next
    // line dereferences it.
    ASSERT_NE(r.error().As<CertificateLoadError>(), nullptr) << c.name;
    EXPECT_EQ(*r.error().As<CertificateLoadError>(), *c.error) << c.name << ": " << r.error();
  }
  auto uri = CertificateApplicationUri(rsa.pair.certificate);
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri.value(), "urn:test:client");
  EXPECT_EQ(CertificateApplicationUri(MakeTestCertificate("").pair.certificate).value(), "");
  std::filesystem::remove_all(dir);
}

// Builds an endpoint from the fields the choice depends on.
EndpointDescription Endpoint(std::string_view policy, MessageSecurityMode mode, uint8_t level,
                             std::vector<UserTokenPolicy> tokens = {}) {
  EndpointDescription e;
  e.endpointUrl = "opc.tcp://plc:4840";
  e.securityPolicyUri = std::string(policy);
  e.securityMode = mode;
  e.securityLevel = level;
  // The level goes into the fake certificate, so a test can tell from "cert-3" which endpoint the
  // data was copied from.
  e.serverCertificate.data = fmt::format("cert-{}", level);
  e.userIdentityTokens = std::move(tokens);
  return e;
}

TEST(EndpointChoice, HighestLevelWithTheWantedSecurityWins) {
  using M = MessageSecurityMode;
  const auto b256 = kSecurityPolicyBasic256Sha256Uri;
  const auto none = kSecurityPolicyNoneUri;
  struct Case {
    std::string name;
    std::vector<EndpointDescription> endpoints;
    // No value means that no endpoint fits and an error is expected.
    std::optional<uint8_t> chosenLevel;
  };
  // The second case puts the unsuitable endpoints at levels 9 and 10, above the suitable one at 2,
  // so choosing by level before filtering by policy and mode would fail.
  const Case cases[] = {
      {"levels 1 and 3",
       {Endpoint(none, M::None, 0), Endpoint(b256, M::SignAndEncrypt, 1),
        Endpoint(b256, M::SignAndEncrypt, 3)},
       3},
      {"a higher level with another mode does not count",
       {Endpoint(b256, M::SignAndEncrypt, 2), Endpoint(b256, M::Sign, 9),
        Endpoint(none, M::None, 10)},
       2},
      {"none fits", {Endpoint(none, M::None, 0), Endpoint(b256, M::Sign, 5)}, std::nullopt},
      {"no endpoints", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = SelectEndpoint(c.endpoints);
    if (c.chosenLevel) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r.value().securityLevel, *c.chosenLevel) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // The message says what was looked for, which is the same whether the list was empty or held
      // only unsuitable endpoints.
      EXPECT_NE(r.error().Text().find("no endpoint with security policy Basic256Sha256 and mode "
                                      "SignAndEncrypt"),
                std::string::npos)
          << r.error();
    }
  }
  auto missing = SelectEndpoint({Endpoint(none, M::None, 0), Endpoint(b256, M::Sign, 5)});
  // The endpoints were given with None first, but the message lists Basic256Sha256/Sign first, so
  // it does not simply follow the server's order.
  EXPECT_NE(missing.error().Text().find("it offers: Basic256Sha256/Sign, None/None"),
            std::string::npos)
      << missing.error();
}

TEST(EndpointChoice, SecurityAndUserTokenPolicyAreCopiedFromTheEndpoint) {
  // Two user-name policies are offered after an anonymous one. The first of the matching type has
  // to win, not the first in the list and not the last match.
  const auto endpoint =
      Endpoint(kSecurityPolicyBasic256Sha256Uri, MessageSecurityMode::SignAndEncrypt, 3,
               {UserTokenPolicy{"anon", UserTokenType::Anonymous, {}, {}, {}},
                UserTokenPolicy{"user-a", UserTokenType::UserName, {}, {}, "urn:policy-a"},
                UserTokenPolicy{"user-b", UserTokenType::UserName, {}, {}, {}}});
  ConnectOptions o;
  // Differs on purpose from the address in the endpoint description. The one the caller set must
  // stay, since a server may announce a host name that the client cannot reach.
  o.endpointUrl = "opc.tcp://10.0.0.5:4840";
  o.identity = UserNameIdentity{"", "op", "pw", ""};
  ApplyEndpointSecurity(o, endpoint);
  EXPECT_EQ(o.endpointUrl, "opc.tcp://10.0.0.5:4840");
  EXPECT_EQ(o.securityPolicyUri, kSecurityPolicyBasic256Sha256Uri);
  EXPECT_EQ(o.securityMode, MessageSecurityMode::SignAndEncrypt);
  EXPECT_EQ(o.serverCertificate.data, "cert-3");
  const auto& user = std::get<UserNameIdentity>(o.identity);
  EXPECT_EQ(user.policyId, "user-a");
  // Taken from the token policy, which may name a security policy of its own apart from the
  // channel's.
  EXPECT_EQ(user.securityPolicyUri, "urn:policy-a");
  // Only the policy fields are filled in; the login itself is left alone.
  EXPECT_EQ(user.userName, "op");
  EXPECT_EQ(user.password, "pw");

  // Without a user-name token policy the identity stays as it was.
  ConnectOptions bare;
  bare.identity = UserNameIdentity{"", "op", "pw", ""};
  ApplyEndpointSecurity(
      bare, Endpoint(kSecurityPolicyBasic256Sha256Uri, MessageSecurityMode::SignAndEncrypt, 1,
                     {UserTokenPolicy{"anon", UserTokenType::Anonymous, {}, {}, {}}}));
  EXPECT_EQ(std::get<UserNameIdentity>(bare.identity).policyId, "");
  // The channel's security is still copied when no token policy matches the identity.
  EXPECT_EQ(bare.serverCertificate.data, "cert-1");
}

}  // namespace
}  // namespace opcua
