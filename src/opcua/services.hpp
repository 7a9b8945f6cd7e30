/*
 * Models the OPC UA service messages as plain structs and moves them to and from the binary
 * encoding. A message body is an encoding id followed by the structure: EncodeMessage writes both,
 * while DecodeResponse and DecodeRequest read the id first and compare it with the kTypeId of the
 * expected type before they trust the layout. OPCUA_FIELDS names the members a struct's encoding
 * covers, in wire order. Structures carried inside another message, such as identity tokens and
 * notifications, go through ToExtensionObject and FromExtensionObject instead. Nothing is kept
 * between calls; the decoding functions build their own Decoder.
 */
#pragma once
// Request and response structures of the services the client uses, with their binary encoding.
// Thread-safety: value types and pure functions.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "opcua/binary.hpp"
#include "opcua/status_codes.hpp"
#include "opcua/types.hpp"

namespace opcua {

// Numeric ids (namespace 0) of the binary encodings of the structures below.
namespace ids {
// An encoding id differs from the id of the data type itself: the type ReadRequest is 629, its
// binary encoding 631. With the type's id in a kTypeId, the comparisons in the decoders below
// would refuse valid messages.
inline constexpr uint32_t AnonymousIdentityToken = 321;
inline constexpr uint32_t UserNameIdentityToken = 324;
inline constexpr uint32_t X509IdentityToken = 327;
inline constexpr uint32_t ServiceFault = 397;
inline constexpr uint32_t GetEndpointsRequest = 428;
inline constexpr uint32_t GetEndpointsResponse = 431;
inline constexpr uint32_t OpenSecureChannelRequest = 446;
inline constexpr uint32_t OpenSecureChannelResponse = 449;
inline constexpr uint32_t CloseSecureChannelRequest = 452;
inline constexpr uint32_t CloseSecureChannelResponse = 455;
inline constexpr uint32_t CreateSessionRequest = 461;
inline constexpr uint32_t CreateSessionResponse = 464;
inline constexpr uint32_t ActivateSessionRequest = 467;
inline constexpr uint32_t ActivateSessionResponse = 470;
inline constexpr uint32_t CloseSessionRequest = 473;
inline constexpr uint32_t CloseSessionResponse = 476;
inline constexpr uint32_t ReadRequest = 631;
inline constexpr uint32_t ReadResponse = 634;
inline constexpr uint32_t WriteRequest = 673;
inline constexpr uint32_t WriteResponse = 676;
inline constexpr uint32_t CreateMonitoredItemsRequest = 751;
inline constexpr uint32_t CreateMonitoredItemsResponse = 754;
inline constexpr uint32_t CreateSubscriptionRequest = 787;
inline constexpr uint32_t CreateSubscriptionResponse = 790;
inline constexpr uint32_t DataChangeNotification = 811;
inline constexpr uint32_t StatusChangeNotification = 820;
inline constexpr uint32_t PublishRequest = 826;
inline constexpr uint32_t PublishResponse = 829;
inline constexpr uint32_t RepublishRequest = 832;
inline constexpr uint32_t RepublishResponse = 835;
inline constexpr uint32_t DeleteSubscriptionsRequest = 847;
inline constexpr uint32_t DeleteSubscriptionsResponse = 850;
inline constexpr uint32_t EventNotificationList = 916;
// Variables every server has.
inline constexpr uint32_t ServerStatusCurrentTime = 2258;
}  // namespace ids

// Attribute ids of the attributes the clients read.
inline constexpr uint32_t kAttributeValue = 13;
inline constexpr uint32_t kAttributeDataType = 14;
inline constexpr uint32_t kAttributeAccessLevel = 17;
// AccessLevel describes the variable, UserAccessLevel what the session's user may do with it, so
// the second can rule out a write that the first allows.
inline constexpr uint32_t kAttributeUserAccessLevel = 18;
// Bits of the AccessLevel and UserAccessLevel attributes (Byte).
inline constexpr uint8_t kAccessLevelCurrentRead = 0x01;
// The bits combine: 0x03 means readable and writable. Test them with a mask, not by equality,
// since other bits of the byte may be set too.
inline constexpr uint8_t kAccessLevelCurrentWrite = 0x02;
inline constexpr std::string_view kSecurityPolicyNoneUri =
    "http://opcfoundation.org/UA/SecurityPolicy#None";
inline constexpr std::string_view kSecurityPolicyBasic256Sha256Uri =
    "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";

// Enumerations travel as signed 32-bit integers, hence the int32_t of the enums here. Their
// numbers are wire values: renumbering one changes what the peer understands.
enum class MessageSecurityMode : int32_t { Invalid = 0, None = 1, Sign = 2, SignAndEncrypt = 3 };
std::string_view ToString(MessageSecurityMode mode);
enum class SecurityTokenRequestType : int32_t { Issue = 0, Renew = 1 };
enum class ApplicationType : int32_t { Server = 0, Client = 1, ClientAndServer = 2, Discovery = 3 };
enum class UserTokenType : int32_t { Anonymous = 0, UserName = 1, Certificate = 2, Issued = 3 };
enum class TimestampsToReturn : int32_t { Source = 0, Server = 1, Both = 2, Neither = 3 };
enum class MonitoringMode : int32_t { Disabled = 0, Sampling = 1, Reporting = 2 };

// The binary encoding carries neither field names nor tags, so the order in OPCUA_FIELDS is the
// format. A member swapped or left out there shifts whatever is read after it.
struct RequestHeader {
  // Binds the request to a session: the value is the authenticationToken of CreateSessionResponse,
  // not its sessionId. It stays a null id for requests made before there is a session.
  NodeId authenticationToken;
  DateTime timestamp;
  // Comes back in ResponseHeader::requestHandle, which lets a caller match an answer to its
  // request.
  uint32_t requestHandle = 0;
  uint32_t returnDiagnostics = 0;
  std::string auditEntryId;
  uint32_t timeoutHint = 0;
  ExtensionObject additionalHeader;
  OPCUA_FIELDS(authenticationToken, timestamp, requestHandle, returnDiagnostics, auditEntryId,
               timeoutHint, additionalHeader)
};

struct ResponseHeader {
  DateTime timestamp;
  uint32_t requestHandle = 0;
  // Outcome of the service call as a whole. Services that work on lists report the outcome of the
  // single entries in their own results, so a good value here does not mean that each entry
  // succeeded.
  StatusCode serviceResult;
  DiagnosticInfo serviceDiagnostics;
  // DiagnosticInfo refers to its texts by index into this table, so the two have to be kept
  // together to be readable.
  std::vector<std::string> stringTable;
  ExtensionObject additionalHeader;
  OPCUA_FIELDS(timestamp, requestHandle, serviceResult, serviceDiagnostics, stringTable,
               additionalHeader)
};

struct ServiceFault {
  static constexpr uint32_t kTypeId = ids::ServiceFault;
  ResponseHeader header;
  OPCUA_FIELDS(header)
};

// ---- secure channel

struct ChannelSecurityToken {
  uint32_t channelId = 0;
  // A renewal keeps channelId and brings a new tokenId, which tells the messages secured with the
  // new keys from those with the old.
  uint32_t tokenId = 0;
  DateTime createdAt;
  // The lifetime the server granted, which may differ from requestedLifetime; renewal has to be
  // timed by this one.
  uint32_t revisedLifetime = 0;  // ms
  OPCUA_FIELDS(channelId, tokenId, createdAt, revisedLifetime)
};

struct OpenSecureChannelRequest {
  static constexpr uint32_t kTypeId = ids::OpenSecureChannelRequest;
  RequestHeader header;
  uint32_t clientProtocolVersion = 0;
  // Issue opens a new channel, Renew replaces the token of the channel the request is sent on.
  SecurityTokenRequestType requestType = SecurityTokenRequestType::Issue;
  MessageSecurityMode securityMode = MessageSecurityMode::None;
  // With Sign or SignAndEncrypt, the keys of the channel are derived from this nonce and the
  // server's, so a renewal needs fresh ones.
  ByteString clientNonce;
  uint32_t requestedLifetime = 0;  // ms
  OPCUA_FIELDS(header, clientProtocolVersion, requestType, securityMode, clientNonce,
               requestedLifetime)
};

struct OpenSecureChannelResponse {
  static constexpr uint32_t kTypeId = ids::OpenSecureChannelResponse;
  ResponseHeader header;
  uint32_t serverProtocolVersion = 0;
  ChannelSecurityToken securityToken;
  ByteString serverNonce;
  OPCUA_FIELDS(header, serverProtocolVersion, securityToken, serverNonce)
};

// Over the TCP transport the server closes the connection instead of answering, so a sender must
// not wait for a response.
struct CloseSecureChannelRequest {
  static constexpr uint32_t kTypeId = ids::CloseSecureChannelRequest;
  RequestHeader header;
  OPCUA_FIELDS(header)
};

// ---- discovery

struct ApplicationDescription {
  std::string applicationUri;
  std::string productUri;
  LocalizedText applicationName;
  ApplicationType applicationType = ApplicationType::Client;
  std::string gatewayServerUri;
  std::string discoveryProfileUri;
  std::vector<std::string> discoveryUrls;
  OPCUA_FIELDS(applicationUri, productUri, applicationName, applicationType, gatewayServerUri,
               discoveryProfileUri, discoveryUrls)
};

struct UserTokenPolicy {
  // The server's name for this policy. The identity token repeats it in its own policyId, which
  // tells the server how to read the token.
  std::string policyId;
  UserTokenType tokenType = UserTokenType::Anonymous;
  std::string issuedTokenType;
  std::string issuerEndpointUrl;
  std::string securityPolicyUri;
  OPCUA_FIELDS(policyId, tokenType, issuedTokenType, issuerEndpointUrl, securityPolicyUri)
};

// One way to reach a server: a URL combined with one security policy and mode. The same URL
// therefore usually appears in several entries.
struct EndpointDescription {
  std::string endpointUrl;
  ApplicationDescription server;
  ByteString serverCertificate;
  MessageSecurityMode securityMode = MessageSecurityMode::None;
  std::string securityPolicyUri;
  std::vector<UserTokenPolicy> userIdentityTokens;
  std::string transportProfileUri;
  // The server's own ranking of its endpoints, higher being better; the numbers of two servers
  // cannot be compared.
  uint8_t securityLevel = 0;
  OPCUA_FIELDS(endpointUrl, server, serverCertificate, securityMode, securityPolicyUri,
               userIdentityTokens, transportProfileUri, securityLevel)
};

struct GetEndpointsRequest {
  static constexpr uint32_t kTypeId = ids::GetEndpointsRequest;
  RequestHeader header;
  std::string endpointUrl;
  std::vector<std::string> localeIds;
  std::vector<std::string> profileUris;
  OPCUA_FIELDS(header, endpointUrl, localeIds, profileUris)
};

struct GetEndpointsResponse {
  static constexpr uint32_t kTypeId = ids::GetEndpointsResponse;
  ResponseHeader header;
  std::vector<EndpointDescription> endpoints;
  OPCUA_FIELDS(header, endpoints)
};

// ---- session

struct SignedSoftwareCertificate {
  ByteString certificateData;
  ByteString signature;
  OPCUA_FIELDS(certificateData, signature)
};

struct SignatureData {
  std::string algorithm;
  ByteString signature;
  OPCUA_FIELDS(algorithm, signature)
};

struct CreateSessionRequest {
  static constexpr uint32_t kTypeId = ids::CreateSessionRequest;
  RequestHeader header;
  ApplicationDescription clientDescription;
  std::string serverUri;
  std::string endpointUrl;
  std::string sessionName;
  ByteString clientNonce;
  ByteString clientCertificate;
  // Session timeouts are doubles, unlike the uint32_t lifetime of a channel, and the two types
  // have different sizes on the wire.
  double requestedSessionTimeout = 0;  // ms
  // Zero states no limit.
  uint32_t maxResponseMessageSize = 0;
  OPCUA_FIELDS(header, clientDescription, serverUri, endpointUrl, sessionName, clientNonce,
               clientCertificate, requestedSessionTimeout, maxResponseMessageSize)
};

struct CreateSessionResponse {
  static constexpr uint32_t kTypeId = ids::CreateSessionResponse;
  ResponseHeader header;
  NodeId sessionId;
  // Session keeps this value for later activations. It acts as the credential of the session, so
  // it does not belong in logs; sessionId is the one meant for display.
  NodeId authenticationToken;
  double revisedSessionTimeout = 0;
  ByteString serverNonce;
  ByteString serverCertificate;
  std::vector<EndpointDescription> serverEndpoints;
  std::vector<SignedSoftwareCertificate> serverSoftwareCertificates;
  // Proves that the server holds the private key of its certificate: with a secured policy it
  // covers the certificate and nonce sent in CreateSessionRequest, so that request has to be kept
  // until the answer is checked.
  SignatureData serverSignature;
  uint32_t maxRequestMessageSize = 0;
  OPCUA_FIELDS(header, sessionId, authenticationToken, revisedSessionTimeout, serverNonce,
               serverCertificate, serverEndpoints, serverSoftwareCertificates, serverSignature,
               maxRequestMessageSize)
};

struct AnonymousIdentityToken {
  static constexpr uint32_t kTypeId = ids::AnonymousIdentityToken;
  std::string policyId;
  OPCUA_FIELDS(policyId)
};

struct UserNameIdentityToken {
  static constexpr uint32_t kTypeId = ids::UserNameIdentityToken;
  std::string policyId;
  std::string userName;
  // A ByteString and not a string, because it holds ciphertext when the token policy asks for
  // encryption; encryptionAlgorithm then names the method.
  ByteString password;
  std::string encryptionAlgorithm;
  OPCUA_FIELDS(policyId, userName, password, encryptionAlgorithm)
};

struct ActivateSessionRequest {
  static constexpr uint32_t kTypeId = ids::ActivateSessionRequest;
  RequestHeader header;
  SignatureData clientSignature;
  std::vector<SignedSoftwareCertificate> clientSoftwareCertificates;
  std::vector<std::string> localeIds;
  // Holds an AnonymousIdentityToken or UserNameIdentityToken packed by ToExtensionObject; the type
  // id inside tells the server which one it got.
  ExtensionObject userIdentityToken;
  SignatureData userTokenSignature;
  OPCUA_FIELDS(header, clientSignature, clientSoftwareCertificates, localeIds, userIdentityToken,
               userTokenSignature)
};

struct ActivateSessionResponse {
  static constexpr uint32_t kTypeId = ids::ActivateSessionResponse;
  ResponseHeader header;
  // The next activation has to sign this nonce and not the one from CreateSessionResponse, so it
  // must be stored after each successful activation.
  ByteString serverNonce;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  OPCUA_FIELDS(header, serverNonce, results, diagnosticInfos)
};

struct CloseSessionRequest {
  static constexpr uint32_t kTypeId = ids::CloseSessionRequest;
  RequestHeader header;
  // True lets the server drop the session's subscriptions with it; with false they live on until
  // their lifetime runs out.
  bool deleteSubscriptions = true;
  OPCUA_FIELDS(header, deleteSubscriptions)
};

struct CloseSessionResponse {
  static constexpr uint32_t kTypeId = ids::CloseSessionResponse;
  ResponseHeader header;
  OPCUA_FIELDS(header)
};

// ---- attributes

struct ReadValueId {
  NodeId nodeId;
  uint32_t attributeId = kAttributeValue;
  std::string indexRange;
  QualifiedName dataEncoding;
  OPCUA_FIELDS(nodeId, attributeId, indexRange, dataEncoding)
};

struct ReadRequest {
  static constexpr uint32_t kTypeId = ids::ReadRequest;
  RequestHeader header;
  // In milliseconds. Zero asks for a fresh value from the source rather than one the server has
  // cached.
  double maxAge = 0;
  TimestampsToReturn timestampsToReturn = TimestampsToReturn::Both;
  std::vector<ReadValueId> nodesToRead;
  OPCUA_FIELDS(header, maxAge, timestampsToReturn, nodesToRead)
};

struct ReadResponse {
  static constexpr uint32_t kTypeId = ids::ReadResponse;
  ResponseHeader header;
  // Runs parallel to nodesToRead: results[i] answers entry i. DecodeResponse does not compare the
  // counts, so check the size before indexing.
  std::vector<DataValue> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  OPCUA_FIELDS(header, results, diagnosticInfos)
};

struct WriteValue {
  NodeId nodeId;
  uint32_t attributeId = kAttributeValue;
  std::string indexRange;
  DataValue value;
  OPCUA_FIELDS(nodeId, attributeId, indexRange, value)
};

struct WriteRequest {
  static constexpr uint32_t kTypeId = ids::WriteRequest;
  RequestHeader header;
  std::vector<WriteValue> nodesToWrite;
  OPCUA_FIELDS(header, nodesToWrite)
};

struct WriteResponse {
  static constexpr uint32_t kTypeId = ids::WriteResponse;
  ResponseHeader header;
  // One status for each entry of nodesToWrite, in the same order; a write can fail here although
  // the header's serviceResult is good.
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  OPCUA_FIELDS(header, results, diagnosticInfos)
};

// ---- subscriptions

struct CreateSubscriptionRequest {
  static constexpr uint32_t kTypeId = ids::CreateSubscriptionRequest;
  RequestHeader header;
  double requestedPublishingInterval = 0;  // ms
  // Counted in publishing intervals. With the defaults of SubscriptionSettings, 10000 intervals of
  // 100 ms let a subscription live 1000 s without a publish request, and 3000 give a keep-alive
  // after 300 s of silence. The lifetime has to be at least three times the keep-alive count:
  // 10000 against 9000.
  uint32_t requestedLifetimeCount = 0;
  uint32_t requestedMaxKeepAliveCount = 0;
  uint32_t maxNotificationsPerPublish = 0;
  bool publishingEnabled = true;
  uint8_t priority = 0;
  OPCUA_FIELDS(header, requestedPublishingInterval, requestedLifetimeCount,
               requestedMaxKeepAliveCount, maxNotificationsPerPublish, publishingEnabled, priority)
};

struct CreateSubscriptionResponse {
  static constexpr uint32_t kTypeId = ids::CreateSubscriptionResponse;
  ResponseHeader header;
  uint32_t subscriptionId = 0;
  double revisedPublishingInterval = 0;
  uint32_t revisedLifetimeCount = 0;
  uint32_t revisedMaxKeepAliveCount = 0;
  OPCUA_FIELDS(header, subscriptionId, revisedPublishingInterval, revisedLifetimeCount,
               revisedMaxKeepAliveCount)
};

struct MonitoringParameters {
  // Chosen by the client and returned in MonitoredItemNotification, where it is the only link back
  // to the node; it therefore has to be unique within the subscription.
  uint32_t clientHandle = 0;
  double samplingInterval = 0;  // ms
  ExtensionObject filter;
  uint32_t queueSize = 0;
  // Decides what a full queue loses: true drops the oldest value and keeps the latest, false keeps
  // the older ones.
  bool discardOldest = true;
  OPCUA_FIELDS(clientHandle, samplingInterval, filter, queueSize, discardOldest)
};

struct MonitoredItemCreateRequest {
  ReadValueId itemToMonitor;
  MonitoringMode monitoringMode = MonitoringMode::Reporting;
  MonitoringParameters requestedParameters;
  OPCUA_FIELDS(itemToMonitor, monitoringMode, requestedParameters)
};

struct CreateMonitoredItemsRequest {
  static constexpr uint32_t kTypeId = ids::CreateMonitoredItemsRequest;
  RequestHeader header;
  uint32_t subscriptionId = 0;
  TimestampsToReturn timestampsToReturn = TimestampsToReturn::Both;
  std::vector<MonitoredItemCreateRequest> itemsToCreate;
  OPCUA_FIELDS(header, subscriptionId, timestampsToReturn, itemsToCreate)
};

struct MonitoredItemCreateResult {
  // Set for the single item. When it is bad, the remaining members describe no monitored item.
  StatusCode statusCode;
  uint32_t monitoredItemId = 0;
  double revisedSamplingInterval = 0;
  uint32_t revisedQueueSize = 0;
  ExtensionObject filterResult;
  OPCUA_FIELDS(statusCode, monitoredItemId, revisedSamplingInterval, revisedQueueSize, filterResult)
};

struct CreateMonitoredItemsResponse {
  static constexpr uint32_t kTypeId = ids::CreateMonitoredItemsResponse;
  ResponseHeader header;
  std::vector<MonitoredItemCreateResult> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  OPCUA_FIELDS(header, results, diagnosticInfos)
};

struct DeleteSubscriptionsRequest {
  static constexpr uint32_t kTypeId = ids::DeleteSubscriptionsRequest;
  RequestHeader header;
  std::vector<uint32_t> subscriptionIds;
  OPCUA_FIELDS(header, subscriptionIds)
};

struct DeleteSubscriptionsResponse {
  static constexpr uint32_t kTypeId = ids::DeleteSubscriptionsResponse;
  ResponseHeader header;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  OPCUA_FIELDS(header, results, diagnosticInfos)
};

// Tells the server that it may forget a notification message. After that, RepublishRequest can no
// longer fetch it.
struct SubscriptionAcknowledgement {
  uint32_t subscriptionId = 0;
  uint32_t sequenceNumber = 0;
  OPCUA_FIELDS(subscriptionId, sequenceNumber)
};

// The server holds this request until it has a notification or a keep-alive to send, so a late
// answer is normal and the time-out has to allow for it.
struct PublishRequest {
  static constexpr uint32_t kTypeId = ids::PublishRequest;
  RequestHeader header;
  std::vector<SubscriptionAcknowledgement> subscriptionAcknowledgements;
  OPCUA_FIELDS(header, subscriptionAcknowledgements)
};

struct NotificationMessage {
  uint32_t sequenceNumber = 0;
  DateTime publishTime;
  // Empty in a keep-alive. Otherwise the entries may be of different types; FromExtensionObject
  // returns nullopt for a type that does not match, so a reader can try one after the other.
  std::vector<ExtensionObject> notificationData;
  OPCUA_FIELDS(sequenceNumber, publishTime, notificationData)
};

struct PublishResponse {
  static constexpr uint32_t kTypeId = ids::PublishResponse;
  ResponseHeader header;
  uint32_t subscriptionId = 0;
  std::vector<uint32_t> availableSequenceNumbers;
  bool moreNotifications = false;
  NotificationMessage notificationMessage;
  // Answers the acknowledgements of the request, in their order; it says nothing about the
  // notifications in this message.
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  OPCUA_FIELDS(header, subscriptionId, availableSequenceNumbers, moreNotifications,
               notificationMessage, results, diagnosticInfos)
};

// Asks again for a notification message the server keeps until it is acknowledged.
struct RepublishRequest {
  static constexpr uint32_t kTypeId = ids::RepublishRequest;
  RequestHeader header;
  uint32_t subscriptionId = 0;
  uint32_t retransmitSequenceNumber = 0;
  OPCUA_FIELDS(header, subscriptionId, retransmitSequenceNumber)
};

struct RepublishResponse {
  static constexpr uint32_t kTypeId = ids::RepublishResponse;
  ResponseHeader header;
  NotificationMessage notificationMessage;
  OPCUA_FIELDS(header, notificationMessage)
};

struct MonitoredItemNotification {
  uint32_t clientHandle = 0;
  DataValue value;
  OPCUA_FIELDS(clientHandle, value)
};

struct DataChangeNotification {
  static constexpr uint32_t kTypeId = ids::DataChangeNotification;
  std::vector<MonitoredItemNotification> monitoredItems;
  std::vector<DiagnosticInfo> diagnosticInfos;
  OPCUA_FIELDS(monitoredItems, diagnosticInfos)
};

struct StatusChangeNotification {
  static constexpr uint32_t kTypeId = ids::StatusChangeNotification;
  StatusCode status;
  DiagnosticInfo diagnosticInfo;
  OPCUA_FIELDS(status, diagnosticInfo)
};

// ---- messages

// Writes a service message: its encoding id, then the structure.
template <class T>
void EncodeMessage(Encoder& e, const T& message) {
  // The id goes first because the reader needs it to know which layout follows; a ReadRequest
  // starts with the node id 631 in namespace 0.
  Encode(e, NodeId(0, T::kTypeId));
  Encode(e, message);
}

// The encoding id at the start of a service message, or an error.
common::Result<uint32_t> PeekMessageType(std::span<const uint8_t> body);

// Decodes a response message of type T. A ServiceFault, another message type, a decoding failure
// or a bad service result in the response header become errors (with the status as detail).
template <class T>
common::Result<T> DecodeResponse(std::span<const uint8_t> body, DecodeLimits limits = {}) {
  Decoder d(body, limits);
  NodeId type;
  Decode(d, type);
  if (!d.Ok()) return common::Errorf("decoding failed: {}", d.FailReason());
  // Tested before the expected type, since a server may answer any request with a fault. Reaching
  // this branch ends in an error, whatever status the fault carries.
  if (type == NodeId(0, ids::ServiceFault)) {
    ServiceFault fault;
    Decode(d, fault);
    if (!d.Ok()) return common::Errorf("decoding failed: {}", d.FailReason());
    return StatusError(fault.header.serviceResult, "service fault");
  }
  if (type != NodeId(0, T::kTypeId)) {
    return StatusError(status::BadUnknownResponse,
                       fmt::format("unexpected response {}", type.ToString()));
  }
  T v{};
  Decode(d, v);
  // Checked before the header is looked at: after a failed decode, v may be filled only in part.
  if (!d.Ok()) {
    return common::Error::WithDetail(fmt::format("decoding failed: {}", d.FailReason()),
                                     status::BadDecodingError);
  }
  // Needs a member named header of type ResponseHeader in T. Only a bad status is refused; an
  // uncertain one passes, and the caller finds it in the returned header.
  if (v.header.serviceResult.IsBad()) return StatusError(v.header.serviceResult, "service failed");
  return v;
}

// Decodes a request message of type T (the server's side; tests and fuzzing use it).
template <class T>
common::Result<T> DecodeRequest(std::span<const uint8_t> body) {
  Decoder d(body);
  NodeId type;
  Decode(d, type);
  // An unreadable id skips this comparison, so that it is reported below as a decoding failure and
  // not as an unexpected request.
  if (d.Ok() && type != NodeId(0, T::kTypeId)) {
    return common::Errorf("unexpected request {}", type.ToString());
  }
  T v{};
  Decode(d, v);
  if (!d.Ok()) return common::Errorf("decoding failed: {}", d.FailReason());
  return v;
}

// Packs a structure with an encoding id into an extension object, and back.
template <class T>
ExtensionObject ToExtensionObject(const T& v) {
  ExtensionObject eo;
  eo.typeId = NodeId(0, T::kTypeId);
  eo.encoding = ExtensionObject::Encoding::Binary;
  Bytes body;
  // The structure is encoded without a leading id, because the extension object carries that in
  // typeId.
  Encoder e(body);
  Encode(e, v);
  eo.body.assign(body.begin(), body.end());
  return eo;
}

template <class T>
std::optional<T> FromExtensionObject(const ExtensionObject& eo, DecodeLimits limits = {}) {
  // A different type, a body that is not binary and a failed decode all give nullopt, so the
  // caller cannot tell them apart.
  if (eo.encoding != ExtensionObject::Encoding::Binary || eo.typeId != NodeId(0, T::kTypeId)) {
    return std::nullopt;
  }
  Decoder d(AsBytes(eo.body), limits);
  T v{};
  Decode(d, v);
  if (!d.Ok()) return std::nullopt;
  return v;
}

}  // namespace opcua
