#pragma once
// Value types shared by the message modules of tarvo 1.0, with their field tables.
// Thread-safety: plain values.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo/tarvo/schema.hpp"
#include "tarvo/v10/types/datetime.hpp"

namespace tarvo::v10::types {

// ---- Enumerations: text types whose values travel as their text, each with the array of its
// values and its rule.

using AuthorizationStatus = std::string;
inline constexpr std::string_view AuthorizationStatusAccepted = "Accepted";
inline constexpr std::string_view AuthorizationStatusBlocked = "Blocked";
inline constexpr std::string_view AuthorizationStatusExpired = "Expired";
inline constexpr std::string_view AuthorizationStatusInvalid = "Invalid";
inline constexpr std::string_view AuthorizationStatusConcurrentTx = "ConcurrentTx";
inline constexpr std::array AuthorizationStatusValues{
    AuthorizationStatusAccepted, AuthorizationStatusBlocked, AuthorizationStatusExpired,
    AuthorizationStatusInvalid, AuthorizationStatusConcurrentTx};
inline constexpr schema::Check isValidAuthorizationStatus =
    schema::IsOneOf<AuthorizationStatusValues>;
inline constexpr schema::CustomRule authorizationStatus16{"authorizationStatus16",
                                                          isValidAuthorizationStatus};

using ReadingContext = std::string;
inline constexpr std::string_view ReadingContextOther = "Other";
inline constexpr std::string_view ReadingContextTrigger = "Trigger";
inline constexpr std::string_view ReadingContextSampleClock = "Sample.Clock";
inline constexpr std::string_view ReadingContextSamplePeriodic = "Sample.Periodic";
inline constexpr std::array ReadingContextValues{ReadingContextOther, ReadingContextTrigger,
                                                 ReadingContextSampleClock,
                                                 ReadingContextSamplePeriodic};
inline constexpr schema::Check isValidReadingContext = schema::IsOneOf<ReadingContextValues>;
inline constexpr schema::CustomRule readingContext{"readingContext", isValidReadingContext};

using ValueFormat = std::string;
inline constexpr std::string_view ValueFormatRaw = "Raw";
inline constexpr std::string_view ValueFormatSignedData = "SignedData";
inline constexpr std::array ValueFormatValues{ValueFormatRaw, ValueFormatSignedData};
inline constexpr schema::Check isValidValueFormat = schema::IsOneOf<ValueFormatValues>;
inline constexpr schema::CustomRule valueFormat{"valueFormat", isValidValueFormat};

using UnitOfMeasure = std::string;
inline constexpr std::string_view UnitOfMeasureA = "A";
inline constexpr std::string_view UnitOfMeasureK = "K";
inline constexpr std::string_view UnitOfMeasureV = "V";
inline constexpr std::string_view UnitOfMeasureW = "W";
inline constexpr std::string_view UnitOfMeasureVA = "VA";
inline constexpr std::string_view UnitOfMeasureWh = "Wh";
inline constexpr std::string_view UnitOfMeasureKW = "kW";
inline constexpr std::string_view UnitOfMeasureKVA = "kVA";
inline constexpr std::string_view UnitOfMeasureKWh = "kWh";
inline constexpr std::string_view UnitOfMeasureVar = "var";
inline constexpr std::string_view UnitOfMeasureKvar = "kvar";
inline constexpr std::string_view UnitOfMeasureVarh = "varh";
inline constexpr std::string_view UnitOfMeasureKvarh = "kvarh";
inline constexpr std::string_view UnitOfMeasureCelsius = "Celsius";
inline constexpr std::string_view UnitOfMeasurePercent = "Percent";
inline constexpr std::string_view UnitOfMeasureFahrenheit = "Fahrenheit";
inline constexpr std::array UnitOfMeasureValues{
    UnitOfMeasureA,     UnitOfMeasureK,       UnitOfMeasureV,       UnitOfMeasureW,
    UnitOfMeasureVA,    UnitOfMeasureWh,      UnitOfMeasureKW,      UnitOfMeasureKVA,
    UnitOfMeasureKWh,   UnitOfMeasureVar,     UnitOfMeasureKvar,    UnitOfMeasureVarh,
    UnitOfMeasureKvarh, UnitOfMeasureCelsius, UnitOfMeasurePercent, UnitOfMeasureFahrenheit};
inline constexpr schema::Check isValidUnitOfMeasure = schema::IsOneOf<UnitOfMeasureValues>;
inline constexpr schema::CustomRule unitOfMeasure{"unitOfMeasure", isValidUnitOfMeasure};

// ---- Records.

// clang-format off

// The control centre's verdict on an id tag.
struct IdTagInfo {
  // Optional because a default DateTime is a real instant in year 1 and could not express "no
  // expiry".
  std::optional<DateTime> ExpiryDate;
  // A plain string has no separate absent state; empty text is what stands for no parent.
  std::string ParentIdTag;
  AuthorizationStatus Status;

  // Expiry dates are compared by DateTime's own operator, so two records that differ only in the
  // offset of the date are equal.
  bool operator==(const IdTagInfo&) const = default;

  // The first two fields may be missing, but a status is required, so a default-made record, whose
  // status is empty, is not yet complete.
  static constexpr auto Fields() {
    using namespace schema;
    return Table(
        //    field          JSON key       member                   written    rules
        Field("ExpiryDate",  "expiryDate",  &IdTagInfo::ExpiryDate,  OmitEmpty, omitempty),
        Field("ParentIdTag", "parentIdTag", &IdTagInfo::ParentIdTag, OmitEmpty, omitempty, max(20)),
        Field("Status",      "status",      &IdTagInfo::Status,      Always,    required, authorizationStatus16));
  }
};

// One value of a reading.
struct SampledValue {
  // Kept as text, with no numeric check in the table, whatever the format says.
  std::string Value;
  ReadingContext Context;
  ValueFormat Format;
  // The table gives this field no rule at all, so unlike its neighbours it has no list of accepted
  // values.
  std::string Measurand;  // free form
  UnitOfMeasure Unit;

  bool operator==(const SampledValue&) const = default;

  static constexpr auto Fields() {
    using namespace schema;
    return Table(
        //    field        JSON key     member                    written    rules
        Field("Value",     "value",     &SampledValue::Value,     Always,    required),
        Field("Context",   "context",   &SampledValue::Context,   OmitEmpty, omitempty, readingContext),
        Field("Format",    "format",    &SampledValue::Format,    OmitEmpty, omitempty, valueFormat),
        Field("Measurand", "measurand", &SampledValue::Measurand, OmitEmpty),
        Field("Unit",      "unit",      &SampledValue::Unit,      OmitEmpty, omitempty, unitOfMeasure));
  }
};

// The readings of a transaction at one time.
struct MeterValue {
  std::optional<DateTime> Timestamp;
  std::optional<std::vector<types::SampledValue>> SampledValue;

  bool operator==(const MeterValue&) const = default;

  static constexpr auto Fields() {
    using namespace schema;
    return Table(
        //    field           JSON key        member                     written  rules
        Field("Timestamp",    "timestamp",    &MeterValue::Timestamp,    Always,  required),
        Field("SampledValue", "sampledValue", &MeterValue::SampledValue, Always,  required, min(1), dive));
  }
};

// The process values that answer a CaptureProcess request.
struct ProcessValue {
  std::optional<DateTime> Timestamp;
  std::optional<std::vector<types::SampledValue>> SampledValue;

  bool operator==(const ProcessValue&) const = default;

  static constexpr auto Fields() {
    using namespace schema;
    return Table(
        //    field           JSON key        member                       written  rules
        Field("Timestamp",    "timestamp",    &ProcessValue::Timestamp,    Always,  required),
        Field("SampledValue", "sampledValue", &ProcessValue::SampledValue, Always,  required, min(1), dive));
  }
};

// clang-format on

}  // namespace tarvo::v10::types
