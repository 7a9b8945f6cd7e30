/*
 * Membership checks behind the enumeration rules of the shared types. Each compares the text with
 * a fixed list built from the constants in the header, and the field tables reach it through the
 * matching rule object.
 */
#include "tarvo/v10/types/types.hpp"

namespace tarvo::v10::types {

bool isValidAuthorizationStatus(std::string_view value) {
  static constexpr std::array<std::string_view, 5> kValues{
      AuthorizationStatusAccepted, AuthorizationStatusBlocked, AuthorizationStatusExpired,
      AuthorizationStatusInvalid, AuthorizationStatusConcurrentTx};
  return schema::IsOneOf(value, kValues);
}

bool isValidReadingContext(std::string_view value) {
  static constexpr std::array<std::string_view, 4> kValues{
      ReadingContextOther, ReadingContextTrigger, ReadingContextSampleClock,
      ReadingContextSamplePeriodic};
  return schema::IsOneOf(value, kValues);
}

bool isValidValueFormat(std::string_view value) {
  static constexpr std::array<std::string_view, 2> kValues{ValueFormatRaw, ValueFormatSignedData};
  return schema::IsOneOf(value, kValues);
}

bool isValidUnitOfMeasure(std::string_view value) {
  // A new unit needs a constant in the header, an entry here and a higher array size. Too small a
  // size fails to compile, while too large a one adds empty texts to the accepted values.
  static constexpr std::array<std::string_view, 16> kValues{
      UnitOfMeasureA,     UnitOfMeasureK,       UnitOfMeasureV,       UnitOfMeasureW,
      UnitOfMeasureVA,    UnitOfMeasureWh,      UnitOfMeasureKW,      UnitOfMeasureKVA,
      UnitOfMeasureKWh,   UnitOfMeasureVar,     UnitOfMeasureKvar,    UnitOfMeasureVarh,
      UnitOfMeasureKvarh, UnitOfMeasureCelsius, UnitOfMeasurePercent, UnitOfMeasureFahrenheit};
  return schema::IsOneOf(value, kValues);
}

}  // namespace tarvo::v10::types
