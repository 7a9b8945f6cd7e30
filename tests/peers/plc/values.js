"use strict";
// Typed PLC values: {type, value} in JSON (the control channel's form) to and from OPC UA variants.
// 64-bit integers travel as decimal text when they do not fit a JSON number exactly, DateTime as
// ISO 8601 text and ByteString as base64.

const { DataType, Variant } = require("node-opcua");

const INTEGER_RANGES = {
  SByte: [-128, 127],
  Byte: [0, 255],
  Int16: [-32768, 32767],
  UInt16: [0, 65535],
  Int32: [-2147483648, 2147483647],
  UInt32: [0, 4294967295],
};
const TYPES = new Set([
  "Null", "Boolean", "SByte", "Byte", "Int16", "UInt16", "Int32", "UInt32", "Int64", "UInt64",
  "Float", "Double", "String", "DateTime", "ByteString",
]);

function checkType(type) {
  if (!TYPES.has(type)) throw new Error(`unknown data type ${JSON.stringify(type)}`);
}

// Throws on a value that the type cannot hold; returns the value as stored (floats rounded).
function normalize(type, value) {
  checkType(type);
  const bad = () => new Error(`${JSON.stringify(value)} is not a valid ${type}`);
  if (type === "Null") return null;
  if (type in INTEGER_RANGES) {
    const [lo, hi] = INTEGER_RANGES[type];
    if (!Number.isInteger(value) || value < lo || value > hi) throw bad();
    return value;
  }
  if (type === "Int64" || type === "UInt64") {
    let big;
    try {
      big = BigInt(value);
    } catch {
      throw bad();
    }
    const fits = type === "Int64" ? BigInt.asIntN(64, big) === big : BigInt.asUintN(64, big) === big;
    if (!fits || (typeof value === "number" && !Number.isSafeInteger(value))) throw bad();
    return Number.isSafeInteger(Number(big)) ? Number(big) : big.toString();
  }
  if (type === "Float" || type === "Double") {
    if (typeof value !== "number") throw bad();
    return type === "Float" ? Math.fround(value) : value;
  }
  if (type === "Boolean") {
    if (typeof value !== "boolean") throw bad();
    return value;
  }
  if (typeof value !== "string") throw bad();
  if (type === "DateTime" && Number.isNaN(Date.parse(value))) throw bad();
  return value;
}

function toVariant(type, value) {
  value = normalize(type, value);
  if (type === "Null") return new Variant({ dataType: DataType.Null });
  if (type === "Int64" || type === "UInt64") {
    const bits = BigInt.asUintN(64, BigInt(value));
    value = [Number(bits >> 32n), Number(bits & 0xffffffffn)];
  } else if (type === "DateTime") {
    value = new Date(value);
  } else if (type === "ByteString") {
    value = Buffer.from(value, "base64");
  }
  return new Variant({ dataType: DataType[type], value });
}

function fromVariant(variant) {
  if (!variant || variant.dataType === DataType.Null) return { type: "Null", value: null };
  const type = DataType[variant.dataType];
  if (!TYPES.has(type) || variant.arrayType !== 0) {
    return { type: `${type}${variant.arrayType ? "[]" : ""}`, value: null, unsupported: true };
  }
  let value = variant.value;
  if (type === "Int64" || type === "UInt64") {
    const bits = (BigInt(value[0]) << 32n) | BigInt(value[1]);
    const big = type === "Int64" ? BigInt.asIntN(64, bits) : bits;
    value = Number.isSafeInteger(Number(big)) ? Number(big) : big.toString();
  } else if (type === "DateTime") {
    value = value ? value.toISOString() : null;
  } else if (type === "ByteString") {
    value = value ? value.toString("base64") : "";
  } else if (type === "Float") {
    value = Math.fround(value);
  }
  return { type, value };
}

module.exports = { checkType, normalize, toVariant, fromVariant, TYPES };
