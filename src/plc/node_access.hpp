#pragma once
// The PLC operations the rest of the gateway uses: read, write, write-and-check and watch one node,
// named by its node id text ("ns=3;s=\"GetStorageLevelData\".\"level\""). `OpcuaClient` implements
// them over our OPC UA stack; unit tests of the layers above use their own fakes.
// Thread-safety: every operation may be called from any thread at any time.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/clock.hpp"
#include "common/result.hpp"

namespace plc {

// A value of a node whose OPC UA data type is not one of the scalars below (a DateTime, an array,
// a structure...): its type name and its text form.
struct OtherValue {
  std::string Type;
  std::string Text;
  bool operator==(const OtherValue&) const = default;
};

// A plain node value. The alternative decides the OPC UA built-in type on the wire, both ways:
// bool Boolean, int8_t SByte, uint8_t Byte, int16_t Int16, uint16_t UInt16, int32_t Int32,
// uint32_t UInt32, int64_t Int64, uint64_t UInt64, float Float, double Double, std::string String.
// Equality is typed: UInt16 10 and Int16 10 differ.
using Value = std::variant<bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t,
                           uint64_t, float, double, std::string, OtherValue>;

// The OPC UA name of the value's data type ("UInt16", "Float", "String"; OtherValue's own Type).
std::string TypeName(const Value& v);
// The value in its default text form: text as it is, numbers in shortest decimal form, bools as
// true/false.
std::string ToString(const Value& v);

// OPC UA status code. Bad stands in when no server status is available.
using StatusCode = std::uint32_t;
inline constexpr StatusCode Good = 0;
inline constexpr StatusCode Bad = 0x80000000u;
inline bool IsGood(StatusCode s) {
  return (s & 0xC0000000u) == 0;
}
// The status in records: its OPC UA name and hex code, "BadNodeIdUnknown (0x80340000)".
std::string StatusText(StatusCode s);

// Detail carried by errors that stand for a bad status from the server: err.As<BadStatus>().
struct BadStatus {
  StatusCode Code;
};

struct Subscription {
  std::uint32_t Id = 0;
};

// One data change of a watched node. Err is set instead of the value when the notification could
// not be matched to the node.
struct DataChangeMessage {
  std::string NodeId;
  std::optional<Value> Val;  // empty when the server sent no value
  StatusCode Status = Good;
  common::SystemClock::time_point SourceTimestamp;
  common::SystemClock::time_point ServerTimestamp;
  std::optional<common::Error> Err;
};

// Called for each change, one after another per watched node, on a thread of that subscription.
using MonitorCallback = std::function<void(const Subscription&, const DataChangeMessage&)>;

// Called each time the link to the PLC is usable again after a loss (the session re-activated, or
// a new one after the server lost it), on a thread of the client. It must return at once and must
// not call the client: notifications may have been lost meanwhile, so a watcher wakes up and
// reads again.
using LinkCallback = std::function<void()>;
// Keeps a LinkCallback registered while it lives; dropping it unregisters the callback, after a
// call of it under way.
using LinkWatch = std::shared_ptr<void>;

class NodeAccess {
 public:
  virtual ~NodeAccess() = default;

  // The node's current value, in the type the server sent.
  virtual common::Result<Value> ReadValue(std::string_view nodeId) = 0;
  // Writes the node's value: the server's status for the node, also a bad one, or an error when
  // the write did not happen.
  virtual common::Result<StatusCode> WriteValue(std::string_view nodeId, const Value& value) = 0;
  // Reads, writes, reads again and checks that the control system took the value: the write's
  // good status, or an error when the value did not take (a bad status of the write is an error
  // carrying BadStatus).
  virtual common::Result<StatusCode> WriteAndCheckValue(std::string_view nodeId,
                                                        const Value& value) = 0;
  // Watches the node: calls `callback` for every change, from now until the client is stopped.
  // Returns once the watch is made; an error when it could not be made.
  virtual common::Result<void> MonitorNode(std::string_view nodeId, MonitorCallback callback) = 0;
  // Registers `callback` for every return of the link to the PLC, as long as the handle lives.
  // The default is a link that never drops: the callback is never called.
  virtual LinkWatch OnLinkRestored(LinkCallback callback) {
    (void)callback;
    return nullptr;
  }
};

}  // namespace plc

template <>
struct fmt::formatter<plc::Value> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const plc::Value& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(plc::ToString(v), ctx);
  }
};
