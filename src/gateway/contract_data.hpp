#pragma once
// Contract data pushed by the control centre (DataTransfer "substrate-delivery" /
// "contract-data.kelmar"): the JSON payload, its conversion to the PLC's data types with range
// checks, and the writes into the CustomerData nodes of the node map.
// Thread-safety: the functions share nothing; the PLC access they are given may be shared.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "configs/service_config.hpp"
#include "plc/node_access.hpp"
#include "utils/logger.hpp"

namespace gateway {

inline constexpr std::string_view kContractVendorId = "substrate-delivery";
inline constexpr std::string_view kContractMessageId = "contract-data.kelmar";

// The contract as it arrives; missing members are empty or zero, the nitrogen members absent.
struct ContractDataTransferMaterialInput {
  double DeliveredQuantity = 0;
  double PricePerUnit = 0;
  double TargetQuantity = 0;
  std::optional<double> TotalNitrogenKgPerM3;
  std::optional<double> AmmoniumNitrogenKgPerM3;
  std::string Unit;
};

struct ContractDataTransferPayload {
  std::string ArticleName;
  double ContractNumber = 0;
  ContractDataTransferMaterialInput Material;
  std::string SupplierName;
};

// The contract in the PLC's data types.
struct ContractDataOPCUAValues {
  std::string articleName;
  std::int16_t contractNumber = 0;
  std::uint32_t deliveredQuantity = 0;
  float pricePerUnit = 0;
  std::uint32_t targetQuantity = 0;
  std::optional<float> totalNitrogenKgPerM3;  // logged only: the PLC gets the ammonium value
  std::optional<float> ammoniumNitrogenKgPerM3;
  std::string unit;
  std::string supplierName;
  bool operator==(const ContractDataOPCUAValues&) const = default;
};

// Reads the payload: member names match without regard to case (of several spellings the last in
// key order wins), members the record lacks are ignored, null leaves a member as it is (an
// optional one absent), and a member of another JSON type makes the payload invalid. Null data is
// the empty payload.
common::Result<ContractDataTransferPayload> readContractDataTransferPayload(
    const nlohmann::json& data);

// readContractDataTransferPayload, then the conversions in the order contractNumber,
// deliveredQuantity, targetQuantity, pricePerUnit, totalNitrogen, ammoniumNitrogen; the first
// failure is the error.
common::Result<ContractDataOPCUAValues> parseContractDataTransferPayload(
    const nlohmann::json& data);

// Rounded to the nearest whole number, halves away from zero. A value below the type's least one
// is refused as it stands (-0.4 for uint32), one above its greatest only if it rounds past it
// (32767.4 gives 32767, 32767.6 is refused): "value <v> out of int16 range" etc., with the number
// in its shortest form. Infinities and NaN are out of every range.
common::Result<std::int16_t> toInt16(double value);
common::Result<std::uint32_t> toUint32(double value);
// The nearest 32-bit float; magnitudes above the largest one are out of range.
common::Result<float> toFloat32(double value);

// "<nil>" or the value with four decimals.
std::string formatOptionalFloat32(const std::optional<float>& value);

// A number as error texts show it: the shortest decimal form that reads back the same, in
// exponent notation ("1e+21", "1e-05") below 1e-4 and from 1e21 in magnitude.
std::string formatNumber(double value);

// Writes `value` to `nodeId`; an empty id ("node id is empty"), a failed write and a status other
// than Good are errors.
common::Result<void> writeNodeValue(plc::NodeAccess& plc, std::string_view nodeId,
                                    const plc::Value& value);

// The eight writes in their order (articleName, contractNumber, deliveredQuantity, pricePerUnit,
// targetQuantity, the nitrogen value, unit, supplierName), stopping at the first error; writes done
// before it stay done. The nitrogen node gets the ammonium nitrogen value, or 0 when it is absent,
// and is skipped (with a record) when its node id is empty.
common::Result<void> writeContractDataToOPCUA(plc::NodeAccess& plc,
                                              const configs::CustomerData& nodes,
                                              const ContractDataOPCUAValues& payload,
                                              const utils::Entry& log);

}  // namespace gateway
