// Feeds bytes as a hostile server would send them: framing, chunk checks and reassembly, then the
// decoding of every response the client reads. Nothing may crash, and memory stays bounded by
// the limits given to the codec and decoders. The message chunks go a second way too: sealed
// with Basic256Sha256 keys that the client shares (a server holding valid keys that sends
// malformed padding or contents), then opened by the client's secured codec. The bytes are also
// read as a server certificate and as an Error message carrying a fault.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "opcua/crypto.hpp"
#include "opcua/secure_channel.hpp"
#include "opcua/services.hpp"
#include "opcua/transport.hpp"
#include "support/opcua_certificate.hpp"

namespace {

using namespace opcua;

template <class T>
void Try(std::span<const uint8_t> body) {
  (void)DecodeResponse<T>(body);
}

void DecodeMessage(std::span<const uint8_t> body) {
  auto type = PeekMessageType(body);
  if (!type) return;
  switch (type.value()) {
    case ids::OpenSecureChannelResponse:
      return Try<OpenSecureChannelResponse>(body);
    case ids::GetEndpointsResponse:
      return Try<GetEndpointsResponse>(body);
    case ids::CreateSessionResponse:
      return Try<CreateSessionResponse>(body);
    case ids::ActivateSessionResponse:
      return Try<ActivateSessionResponse>(body);
    case ids::CloseSessionResponse:
      return Try<CloseSessionResponse>(body);
    case ids::ReadResponse:
      return Try<ReadResponse>(body);
    case ids::WriteResponse:
      return Try<WriteResponse>(body);
    case ids::CreateSubscriptionResponse:
      return Try<CreateSubscriptionResponse>(body);
    case ids::CreateMonitoredItemsResponse:
      return Try<CreateMonitoredItemsResponse>(body);
    case ids::DeleteSubscriptionsResponse:
      return Try<DeleteSubscriptionsResponse>(body);
    case ids::PublishResponse: {
      auto p = DecodeResponse<PublishResponse>(body);
      if (!p) return;
      for (const auto& data : p.value().notificationMessage.notificationData) {
        (void)FromExtensionObject<DataChangeNotification>(data);
        (void)FromExtensionObject<StatusChangeNotification>(data);
      }
      return;
    }
    case ids::RepublishResponse: {
      auto p = DecodeResponse<RepublishResponse>(body);
      if (!p) return;
      for (const auto& data : p.value().notificationMessage.notificationData) {
        (void)FromExtensionObject<DataChangeNotification>(data);
      }
      return;
    }
    default:
      return Try<ServiceFault>(body);
  }
}

ChunkLimits Limits() {
  ChunkLimits l;
  l.receiveChunkSize = 8192;
  l.maxReceiveChunkCount = 16;
  l.maxReceiveMessageSize = 1 << 16;
  l.maxPartialMessages = 4;
  return l;
}

std::optional<ChannelCodec> NewCodec() {
  auto none = MakeSecurityPolicyNone();
  std::optional<ChannelCodec> codec(std::in_place, none, Limits());
  (void)codec->Init();
  codec->InstallToken(1, none->SymmetricKeys("", "").value());
  return codec;
}

// The client's secured codec and the server's sending keys of one token.
struct Secured {
  std::optional<ChannelCodec> client;
  ChunkKeys server;
};

const std::string kClientNonce(32, 'c');
const std::string kServerNonce(32, 's');

std::shared_ptr<SecurityPolicy> ClientPolicy() {
  static const auto policy = [] {
    const auto client = testsupport::MakeTestCertificate("urn:fuzz:client");
    const auto server = testsupport::MakeTestCertificate("urn:fuzz:server");
    return MakeSecurityPolicyBasic256Sha256(
               {client.pair.certificate, client.pair.privateKey, server.pair.certificate})
        .value();
  }();
  return policy;
}

Secured NewSecured() {
  Secured s;
  auto policy = ClientPolicy();
  s.client.emplace(policy, Limits());
  (void)s.client->Init();
  s.client->InstallToken(1, policy->SymmetricKeys(kClientNonce, kServerNonce).value());
  // With the nonces' roles swapped, the sending side holds the server's keys.
  s.server = policy->SymmetricKeys(kServerNonce, kClientNonce).value();
  return s;
}

// Seals the contents of a message chunk as the server would: whole blocks, signed, encrypted.
std::optional<Bytes> Seal(std::span<const uint8_t> chunk, ChunkSecurity& server) {
  constexpr size_t kHeader = 16;
  if (chunk.size() < kHeader) return std::nullopt;
  const size_t sig = server.SignatureSize();
  size_t plainLen = chunk.size() - kHeader;
  plainLen -= (plainLen + sig) % server.PlainBlockSize();
  Bytes out(chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(kHeader + plainLen));
  const auto size = static_cast<uint32_t>(out.size() + sig);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(size >> (8 * i));
  for (int i = 0; i < 4; ++i) out[12 + i] = i == 0 ? 1 : 0;  // token 1
  out.resize(size);
  if (!server.Sign(std::span(out.data(), kHeader + plainLen),
                   std::span(out.data() + kHeader + plainLen, sig))) {
    return std::nullopt;
  }
  Bytes plain(out.begin() + kHeader, out.end());
  if (!server.Encrypt(plain, std::span(out.data() + kHeader, plain.size()))) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Short inputs double as node id texts, which must print back to themselves.
  if (size < 200) {
    auto id = NodeId::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (id) {
      auto again = NodeId::Parse(id.value().ToString());
      if (!again || !(again.value() == id.value())) __builtin_trap();
    }
  }
  // The same bytes as encoded values, and as the server certificate of an endpoint.
  (void)DecodeFromBytes<Variant>(std::span(data, size));
  (void)DecodeFromBytes<DataValue>(std::span(data, size));
  if (auto cert =
          Certificate::FromDer(std::string_view(reinterpret_cast<const char*>(data), size))) {
    (void)cert.value().ApplicationUri();
    (void)cert.value().KeyBytes();
  }

  Bytes stream(data, data + size);
  auto codec = NewCodec();
  auto secured = NewSecured();
  size_t at = 0;
  while (at < stream.size()) {
    auto next = NextMessageSize(std::span<const uint8_t>(stream).subspan(at), 8192);
    if (!next || !next.value()) break;
    auto message = std::span<uint8_t>(stream.data() + at, *next.value());
    at += message.size();
    const auto h = PeekHeader(message);
    if (h.Is("ACK")) {
      if (auto ack = DecodeAcknowledge(message)) (void)Negotiate(TransportLimits{}, ack.value());
      continue;
    }
    if (h.Is("ERR")) {
      (void)DecodeError(message);
      (void)FaultInErrorMessage(message);
      continue;
    }
    if (h.Is("MSG")) {
      if (auto sealed = Seal(message, *secured.server.send)) {
        auto opened = secured.client->Decode(*sealed);
        if (!opened) {
          secured = NewSecured();
        } else if (opened.value() && opened.value()->body) {
          DecodeMessage(*opened.value()->body);
        }
      }
    }
    auto received = codec->Decode(message);
    if (!received) {
      // The client drops the channel; start afresh like a new connection would.
      codec = NewCodec();
      continue;
    }
    if (received.value() && received.value()->body) DecodeMessage(*received.value()->body);
  }
  return 0;
}
