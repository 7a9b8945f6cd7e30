/*
 * Turns contract JSON into values of the PLC's types and writes them node by node. Reading is
 * table-driven: each Member pairs a name with a closure that stores into a local payload, and
 * readObject runs the closures for the keys it meets. parseContractDataTransferPayload then
 * narrows the doubles through the range-checked converters, and writeContractDataToOPCUA sends the
 * outcome through writeNodeValue. Failures travel up as Results, the first one ending the step.
 * Parsing needs no PLC access, so a payload can be refused before a node is written.
 */
#include "gateway/contract_data.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <system_error>
#include <vector>

namespace gateway {

namespace {

// Folds ASCII letters only, without regard to the locale; all other bytes must be equal.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

common::Error wrongType(std::string_view member, std::string_view expected,
                        const nlohmann::json& got) {
  return common::Errorf("cannot read member \"{}\": expected {}, got {}", member, expected,
                        got.type_name());
}

// One member of a record: its name, and how a present, non-null JSON value is stored.
struct Member {
  // Not owned: the tables below use string literals, which outlive them.
  std::string_view name;
  std::function<common::Result<void>(const nlohmann::json&)> read;
  std::function<void()> clear;  // what null does; empty: nothing
};

// Walks the keys that arrived, not the members wanted, so a missing member goes unnoticed and
// keeps its default. The first failing reader ends the walk, with the members before it already
// stored.
common::Result<void> readObject(const nlohmann::json& data, std::string_view what,
                                const std::vector<Member>& members) {
  if (data.is_null()) return common::Ok();
  if (!data.is_object()) {
    return common::Errorf("cannot read {}: expected an object, got {}", what, data.type_name());
  }
  // Keys come in sorted order; a later spelling of the same member overrides an earlier one.
  for (const auto& [key, value] : data.items()) {
    // With both "articleName" and "articlename" present, byte order puts the capital N first, so
    // the all-lower-case value is stored last and stays.
    for (const Member& m : members) {
      if (!equalFold(key, m.name)) continue;
      if (value.is_null()) {
        // Without a `clear`, null keeps what is there, be it the default or a value stored by an
        // earlier spelling.
        if (m.clear) m.clear();
      } else {
        GW_TRYV(m.read(value));
      }
    }
  }
  return common::Ok();
}

// The closure refers to `out`, so the member must not outlive the variable it fills. The same
// holds for the two builders below.
Member text(std::string_view name, std::string& out) {
  return {name,
          [name, &out](const nlohmann::json& v) -> common::Result<void> {
            if (!v.is_string()) return wrongType(name, "a text", v);
            out = v.get<std::string>();
            return common::Ok();
          },
          {}};
}

// Integers and fractions are both taken; a number sent as a quoted text is refused.
Member number(std::string_view name, double& out) {
  return {name,
          [name, &out](const nlohmann::json& v) -> common::Result<void> {
            if (!v.is_number()) return wrongType(name, "a number", v);
            out = v.get<double>();
            return common::Ok();
          },
          {}};
}

// Differs from `number` in its `clear`: null makes the field absent again, even after an earlier
// spelling had set it.
Member optionalNumber(std::string_view name, std::optional<double>& out) {
  return {name,
          [name, &out](const nlohmann::json& v) -> common::Result<void> {
            if (!v.is_number()) return wrongType(name, "a number", v);
            out = v.get<double>();
            return common::Ok();
          },
          [&out] { out.reset(); }};
}

// Whether `value` lies in [lo, hi]; NaN never does.
bool within(double value, double lo, double hi) {
  return value >= lo && value <= hi;
}

// Whole-number ranges: nothing below `lo` (-0.4 is no quantity), and anything that rounds to at
// most `hi` (32767.4 is 32767, 32767.5 would round past it). NaN is in none.
bool roundsInto(double value, double lo, double hi) {
  // The sum is exact for both integer limits used here, so the strict test stops just where
  // std::round would leave the range: 4294967295.4 passes, 4294967295.5 does not.
  return value >= lo && value < hi + 0.5;
}

}  // namespace

common::Result<ContractDataTransferPayload> readContractDataTransferPayload(
    const nlohmann::json& data) {
  ContractDataTransferPayload p;
  auto& m = p.Material;
  // Both tables refer into `p`, and the payload table also captures this one, so `p`, `material`
  // and `payload` must be declared in this order.
  const std::vector<Member> material = {
      number("deliveredQuantity", m.DeliveredQuantity),
      number("pricePerUnit", m.PricePerUnit),
      number("targetQuantity", m.TargetQuantity),
      optionalNumber("totalNitrogenKgPerM3", m.TotalNitrogenKgPerM3),
      optionalNumber("ammoniumNitrogenKgPerM3", m.AmmoniumNitrogenKgPerM3),
      text("unit", m.Unit),
  };
  const std::vector<Member> payload = {
      text("articleName", p.ArticleName),
      number("contractNumber", p.ContractNumber),
      {"material",
       [&](const nlohmann::json& v) -> common::Result<void> {
         // Tested here so that the error has the same wording as for the other members. A second
         // spelling of "material" fills the same struct, so its fields are merged with those of
         // the first.
         if (!v.is_object()) return wrongType("material", "an object", v);
         return readObject(v, "material", material);
       },
       {}},
      text("supplierName", p.SupplierName),
  };
  GW_TRYV(readObject(data, "contract data", payload));
  return p;
}

// An empty payload converts without error: the absent numbers are 0, which each converter accepts,
// giving zeros and empty texts.
common::Result<ContractDataOPCUAValues> parseContractDataTransferPayload(
    const nlohmann::json& data) {
  GW_TRY(p, readContractDataTransferPayload(data));
  ContractDataOPCUAValues v;
  GW_TRY(contractNumber, toInt16(p.ContractNumber));
  GW_TRY(delivered, toUint32(p.Material.DeliveredQuantity));
  GW_TRY(target, toUint32(p.Material.TargetQuantity));
  GW_TRY(price, toFloat32(p.Material.PricePerUnit));
  // Only a present value is converted, which keeps an absent one distinct from a delivered 0.
  if (p.Material.TotalNitrogenKgPerM3) {
    GW_TRY(total, toFloat32(*p.Material.TotalNitrogenKgPerM3));
    v.totalNitrogenKgPerM3 = total;
  }
  if (p.Material.AmmoniumNitrogenKgPerM3) {
    GW_TRY(ammonium, toFloat32(*p.Material.AmmoniumNitrogenKgPerM3));
    v.ammoniumNitrogenKgPerM3 = ammonium;
  }
  v.articleName = std::move(p.ArticleName);
  v.contractNumber = contractNumber;
  v.deliveredQuantity = delivered;
  v.pricePerUnit = price;
  v.targetQuantity = target;
  v.unit = std::move(p.Material.Unit);
  v.supplierName = std::move(p.SupplierName);
  return v;
}

// The range test has to come before the cast, because casting a double that does not fit the
// integer type is undefined behaviour. 1200.5 gives 1201 and -1200.5 gives -1201.
common::Result<std::int16_t> toInt16(double value) {
  if (!roundsInto(value, -32768.0, 32767.0)) {
    return common::Errorf("value {} out of int16 range", formatNumber(value));
  }
  return static_cast<std::int16_t>(std::round(value));
}

common::Result<std::uint32_t> toUint32(double value) {
  if (!roundsInto(value, 0.0, 4294967295.0)) {
    return common::Errorf("value {} out of uint32 range", formatNumber(value));
  }
  return static_cast<std::uint32_t>(std::round(value));
}

// The limit is compared as a double, before any precision is lost. Within it, a value without an
// exact float, such as 0.1, is accepted and rounded.
common::Result<float> toFloat32(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (!within(value, -kMax, kMax)) {
    return common::Errorf("value {} out of float32 range", formatNumber(value));
  }
  return static_cast<float>(value);
}

std::string formatOptionalFloat32(const std::optional<float>& value) {
  if (!value) return "<nil>";
  return fmt::format("{:.4f}", *value);
}

// Takes the digits and the exponent from the scientific form and places the decimal point itself.
std::string formatNumber(double value) {
  // NaN and the infinities must leave here: they have no exponent part, which the parsing below
  // relies on.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision argument, to_chars gives the fewest digits that read back to the same
  // double, which fit easily into the buffer.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", value);
  // "-1.2345e+17": sign, significant digits, decimal exponent.
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view expText = sci.substr(e + 1);
  // from_chars accepts a leading minus but no plus; with the plus left in, it would fail and `exp`
  // would stay 0.
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);

  // 1.5e-7 has digits "15" and exponent -7 and becomes "1.5e-07", the exponent padded to two
  // digits.
  if (exp < -4 || exp >= 21) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    return fmt::format("{}{}e{}{:02}", sign, mantissa, exp < 0 ? '-' : '+', std::abs(exp));
  }
  // 0.0012 has digits "12" and exponent -3, so two zeros go between the point and the digits.
  if (exp < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  const auto intDigits = static_cast<std::size_t>(exp) + 1;
  // 1500 has digits "15" and exponent 3, so four digits stand before the point and two zeros are
  // added. 32767.6 has six digits and exponent 4, so the point goes after the fifth.
  if (digits.size() <= intDigits)
    return sign + digits + std::string(intDigits - digits.size(), '0');
  return sign + digits.substr(0, intDigits) + "." + digits.substr(intDigits);
}

// A write can fail in two ways: the call itself returns an error, which is handed on, or it
// succeeds with a status that is not Good, which is turned into an error naming the node.
common::Result<void> writeNodeValue(plc::NodeAccess& plc, std::string_view nodeId,
                                    const plc::Value& value) {
  if (nodeId.empty()) return common::Error("node id is empty");
  GW_TRY(status, plc.WriteValue(nodeId, value));
  if (status != plc::Good) {
    return common::Errorf("opc ua write failed for {} with status {}", nodeId,
                          plc::StatusText(status));
  }
  return common::Ok();
}

// Only the nitrogen node may be left unconfigured; an empty id for another node makes
// writeNodeValue fail and ends the sequence there.
common::Result<void> writeContractDataToOPCUA(plc::NodeAccess& plc,
                                              const configs::CustomerData& nodes,
                                              const ContractDataOPCUAValues& payload,
                                              const utils::Entry& log) {
  GW_TRYV(writeNodeValue(plc, nodes.ArticleName, payload.articleName));
  GW_TRYV(writeNodeValue(plc, nodes.ContractNumber, payload.contractNumber));
  GW_TRYV(writeNodeValue(plc, nodes.Material.DeliveredQuantity, payload.deliveredQuantity));
  GW_TRYV(writeNodeValue(plc, nodes.Material.PricePerUnit, payload.pricePerUnit));
  GW_TRYV(writeNodeValue(plc, nodes.Material.TargetQuantity, payload.targetQuantity));

  // The PLC's TotalNitrogenKgPerM3 node carries the ammonium nitrogen content.
  const bool haveAmmonium = payload.ammoniumNitrogenKgPerM3.has_value();
  const std::string_view source =
      haveAmmonium ? "ammoniumNitrogenKgPerM3" : "ammoniumNitrogenKgPerM3(default-zero)";
  // Writing 0 for an absent value, instead of skipping the node, keeps an earlier contract's
  // figure from staying in the PLC.
  const float nitrogen = payload.ammoniumNitrogenKgPerM3.value_or(0.0f);
  const std::string& nitrogenNode = nodes.Material.TotalNitrogenKgPerM3;
  if (!nitrogenNode.empty()) {
    // `nitrogen` is a plain float here, so the defaulted case is logged as 0.0000 and not as
    // "<nil>".
    log.Infof("writing {} to totalNitrogenKgPerM3 OPC UA node: nodeId={} value={}", source,
              nitrogenNode, formatOptionalFloat32(nitrogen));
    GW_TRYV(writeNodeValue(plc, nitrogenNode, nitrogen));
  } else {
    log.Infof("skipping nitrogen OPC UA write: selectedSource={} nodeConfigured={}", source, false);
  }

  GW_TRYV(writeNodeValue(plc, nodes.Material.Unit, payload.unit));
  GW_TRYV(writeNodeValue(plc, nodes.SupplierName, payload.supplierName));
  return common::Ok();
}

}  // namespace gateway
