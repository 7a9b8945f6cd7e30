/*
 * Keeps the status names and their numbers in one table, so that code needing both can expand the
 * same rows and cannot drift apart from the constants. Here the table becomes typed constants in
 * opcua::status, while the table macro stays defined for files that include this header. The two
 * functions tie the codes to errors: StatusError attaches a code, and StatusOf finds it again even
 * after the error was wrapped. Session activation relies on that pair to tell a refused identity
 * from other failures.
 */
#pragma once
// Named OPC UA status codes that this stack produces, checks or prints. Thread-safety: constants.

#include "opcua/types.hpp"

// X(name, value): the codes with a symbolic name.
#define OPCUA_STATUS_CODES(X)                   \
  X(Good, 0x00000000)                           \
  X(BadUnexpectedError, 0x80010000)             \
  X(BadInternalError, 0x80020000)               \
  X(BadOutOfMemory, 0x80030000)                 \
  X(BadResourceUnavailable, 0x80040000)         \
  X(BadCommunicationError, 0x80050000)          \
  X(BadEncodingError, 0x80060000)               \
  X(BadDecodingError, 0x80070000)               \
  X(BadEncodingLimitsExceeded, 0x80080000)      \
  X(BadUnknownResponse, 0x80090000)             \
  X(BadTimeout, 0x800A0000)                     \
  X(BadServiceUnsupported, 0x800B0000)          \
  X(BadShutdown, 0x800C0000)                    \
  X(BadServerNotConnected, 0x800D0000)          \
  X(BadServerHalted, 0x800E0000)                \
  X(BadNothingToDo, 0x800F0000)                 \
  X(BadTooManyOperations, 0x80100000)           \
  X(BadDataTypeIdUnknown, 0x80110000)           \
  X(BadCertificateInvalid, 0x80120000)          \
  X(BadSecurityChecksFailed, 0x80130000)        \
  X(BadCertificateTimeInvalid, 0x80140000)      \
  X(BadCertificateHostNameInvalid, 0x80160000)  \
  X(BadCertificateUriInvalid, 0x80170000)       \
  X(BadCertificateUseNotAllowed, 0x80180000)    \
  X(BadCertificateUntrusted, 0x801A0000)        \
  X(BadCertificateRevoked, 0x801D0000)          \
  X(BadUserAccessDenied, 0x801F0000)            \
  X(BadIdentityTokenInvalid, 0x80200000)        \
  X(BadIdentityTokenRejected, 0x80210000)       \
  X(BadSecureChannelIdInvalid, 0x80220000)      \
  X(BadInvalidTimestamp, 0x80230000)            \
  X(BadNonceInvalid, 0x80240000)                \
  X(BadSessionIdInvalid, 0x80250000)            \
  X(BadSessionClosed, 0x80260000)               \
  X(BadSessionNotActivated, 0x80270000)         \
  X(BadSubscriptionIdInvalid, 0x80280000)       \
  X(BadRequestHeaderInvalid, 0x802A0000)        \
  X(BadTimestampsToReturnInvalid, 0x802B0000)   \
  X(BadRequestCancelledByClient, 0x802C0000)    \
  X(BadNoCommunication, 0x80310000)             \
  X(BadWaitingForInitialData, 0x80320000)       \
  X(BadNodeIdInvalid, 0x80330000)               \
  X(BadNodeIdUnknown, 0x80340000)               \
  X(BadAttributeIdInvalid, 0x80350000)          \
  X(BadIndexRangeInvalid, 0x80360000)           \
  X(BadIndexRangeNoData, 0x80370000)            \
  X(BadDataEncodingInvalid, 0x80380000)         \
  X(BadDataEncodingUnsupported, 0x80390000)     \
  X(BadNotReadable, 0x803A0000)                 \
  X(BadNotWritable, 0x803B0000)                 \
  X(BadOutOfRange, 0x803C0000)                  \
  X(BadNotSupported, 0x803D0000)                \
  X(BadNotFound, 0x803E0000)                    \
  X(BadObjectDeleted, 0x803F0000)               \
  X(BadNotImplemented, 0x80400000)              \
  X(BadMonitoringModeInvalid, 0x80410000)       \
  X(BadMonitoredItemIdInvalid, 0x80420000)      \
  X(BadMonitoredItemFilterInvalid, 0x80430000)  \
  X(BadSecurityModeRejected, 0x80540000)        \
  X(BadSecurityPolicyRejected, 0x80550000)      \
  X(BadTooManySessions, 0x80560000)             \
  X(BadApplicationSignatureInvalid, 0x80580000) \
  X(BadMaxAgeInvalid, 0x80700000)               \
  X(BadWriteNotSupported, 0x80730000)           \
  X(BadTypeMismatch, 0x80740000)                \
  X(BadTooManySubscriptions, 0x80770000)        \
  X(BadTooManyPublishRequests, 0x80780000)      \
  X(BadNoSubscription, 0x80790000)              \
  X(BadSequenceNumberUnknown, 0x807A0000)       \
  X(BadMessageNotAvailable, 0x807B0000)         \
  X(BadTcpServerTooBusy, 0x807D0000)            \
  X(BadTcpMessageTypeInvalid, 0x807E0000)       \
  X(BadTcpSecureChannelUnknown, 0x807F0000)     \
  X(BadTcpMessageTooLarge, 0x80800000)          \
  X(BadTcpNotEnoughResources, 0x80810000)       \
  X(BadTcpInternalError, 0x80820000)            \
  X(BadTcpEndpointUrlInvalid, 0x80830000)       \
  X(BadRequestInterrupted, 0x80840000)          \
  X(BadRequestTimeout, 0x80850000)              \
  X(BadSecureChannelClosed, 0x80860000)         \
  X(BadSecureChannelTokenUnknown, 0x80870000)   \
  X(BadSequenceNumberInvalid, 0x80880000)       \
  X(BadConnectionRejected, 0x80AC0000)          \
  X(BadDisconnect, 0x80AD0000)                  \
  X(BadConnectionClosed, 0x80AE0000)            \
  X(BadInvalidState, 0x80AF0000)                \
  X(BadRequestTooLarge, 0x80B80000)             \
  X(BadResponseTooLarge, 0x80B90000)            \
  X(BadProtocolVersionUnsupported, 0x80BE0000)

namespace opcua::status {
// Turns one row into one constant: X(BadTimeout, 0x800A0000) becomes `inline constexpr StatusCode
// BadTimeout{0x800A0000};`. The semicolon has to be part of this macro, since the table puts no
// separator between its rows. `inline` lets many source files include the header and share a
// single definition, and `constexpr` makes the codes usable in constant expressions.
#define OPCUA_STATUS_CONSTANT(name, value) inline constexpr StatusCode name{value};
// Expanded inside opcua::status, so a short name such as Good doesn't clash with names in opcua
// itself. Repeating a name in the table fails to compile as a redefinition, but repeating a value
// under another name does not, so check new numbers by hand. The values are those sent on the wire
// and must not be renumbered. Gaps are normal: nothing stands between 0x80140000 and 0x80160000,
// and a code without a row merely has no constant here. Each row except the last needs its
// trailing backslash, or the table ends early.
OPCUA_STATUS_CODES(OPCUA_STATUS_CONSTANT)
#undef OPCUA_STATUS_CONSTANT
}  // namespace opcua::status

namespace opcua {

// An error carrying `code` as its detail: "<what>: BadTimeout (0x800A0000)".
common::Error StatusError(StatusCode code, std::string_view what);
// The status carried by `err` or by one of its causes, if any.
std::optional<StatusCode> StatusOf(const common::Error& err);

}  // namespace opcua
