#pragma once
// Conversion between the plain node values of the gateway and OPC UA variants.
// Thread-safety: pure functions.

#include "common/result.hpp"
#include "opcua/types.hpp"
#include "plc/node_access.hpp"

namespace plc {

// The variant of a value's own built-in type; an OtherValue has no OPC UA counterpart (error).
common::Result<opcua::Variant> ToVariant(const Value& value);

// A variant as a plain value in the type the server sent. Scalars of other built-in types and
// arrays become an OtherValue (type name, text); the empty variant gives nullopt.
std::optional<Value> FromVariant(const opcua::Variant& variant);

}  // namespace plc
