// Feeds bytes as a hostile server would send them: framing, chunk checks and reassembly, then the
// decoding of every response the client reads. Nothing may crash, and memory stays bounded by
// the limits given to the codec and decoders.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "opcua/secure_channel.hpp"
#include "opcua/services.hpp"
#include "opcua/transport.hpp"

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
  // The same bytes as encoded values.
  (void)DecodeFromBytes<Variant>(std::span(data, size));
  (void)DecodeFromBytes<DataValue>(std::span(data, size));

  Bytes stream(data, data + size);
  auto codec = NewCodec();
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
      continue;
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
