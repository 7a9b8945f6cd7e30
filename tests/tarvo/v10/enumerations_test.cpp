// Every enumeration of the message modules: its rule name, its values, and that its rule accepts
// exactly those texts, compared exactly and with letter case.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo/v10/core/messages.hpp"
#include "tarvo/v10/firmware/messages.hpp"
#include "tarvo/v10/localauth/messages.hpp"
#include "tarvo/v10/remotetrigger/messages.hpp"
#include "tarvo/v10/types/types.hpp"

namespace tarvo::testing {
namespace {

namespace v10 = tarvo::v10;

// One row of the table. The expected texts are written out by hand beside the module's own array,
// so a change to the module alone makes the two differ and the test fail.
struct Enumeration {
  schema::CustomRule rule;
  std::string_view ruleName;
  std::vector<std::string_view> values;    // the module's array
  std::vector<std::string_view> expected;  // what the protocol accepts
};

template <std::size_t N>
std::vector<std::string_view> list(const std::array<std::string_view, N>& values) {
  // Only the views are copied, not the characters, so the texts behind them must outlive the
  // table. A template is needed because each array length is a type of its own.
  return {values.begin(), values.end()};
}

// clang-format off
const std::vector<Enumeration>& enumerations() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid.
  // Each expected list must follow the order of the module's array, since the two are compared
  // element by element. A new enumeration needs a row here and a higher count in the test.
  static const std::vector<Enumeration> all{
      {v10::types::authorizationStatus16, "authorizationStatus16", list(v10::types::AuthorizationStatusValues),
       {"Accepted", "Blocked", "Expired", "Invalid", "ConcurrentTx"}},
      {v10::types::readingContext, "readingContext", list(v10::types::ReadingContextValues),
       {"Other", "Trigger", "Sample.Clock", "Sample.Periodic"}},
      {v10::types::valueFormat, "valueFormat", list(v10::types::ValueFormatValues),
       {"Raw", "SignedData"}},
      {v10::types::unitOfMeasure, "unitOfMeasure", list(v10::types::UnitOfMeasureValues),
       {"A", "K", "V", "W", "VA", "Wh", "kW", "kVA", "kWh", "var", "kvar", "varh", "kvarh",
        "Celsius", "Percent", "Fahrenheit"}},
      {v10::core::registrationStatus16, "registrationStatus16", list(v10::core::RegistrationStatusValues),
       {"Accepted", "Pending", "Rejected"}},
      {v10::core::captureProcessStatus, "captureProcessStatus", list(v10::core::CaptureProcessStatusValues),
       {"Accepted", "Rejected", "Pending", "InProgress", "Cancelled", "Completed", "Error", "OnHold"}},
      {v10::core::configurationStatus, "configurationStatus", list(v10::core::ConfigurationStatusValues),
       {"Accepted", "Rejected", "RebootRequired", "NotSupported"}},
      {v10::core::cacheStatus16, "cacheStatus16", list(v10::core::ClearCacheStatusValues),
       {"Accepted", "Rejected"}},
      {v10::core::dataTransferStatus16, "dataTransferStatus16", list(v10::core::DataTransferStatusValues),
       {"Accepted", "Rejected", "UnknownMessageId", "UnknownVendorId"}},
      {v10::core::resetType16, "resetType16", list(v10::core::ResetTypeValues),
       {"Hard", "Soft"}},
      {v10::core::resetStatus16, "resetStatus16", list(v10::core::ResetStatusValues),
       {"Accepted", "Rejected"}},
      {v10::core::veltoGatewayStatus, "veltoGatewayStatus", list(v10::core::VeltoGatewayStatusValues),
       {"Available", "Preparing", "Finishing", "Faulted"}},
      {v10::core::veltoGatewayErrorCode, "veltoGatewayErrorCode", list(v10::core::VeltoGatewayErrorCodeValues),
       {"NoError", "ServiceConnectionFailure"}},
      {v10::core::reason, "reason", list(v10::core::ReasonValues),
       {"Local", "Other", "Reboot", "Remote", "HardReset", "PowerLoss", "SoftReset", "DeAuthorized",
        "EmergencyStop", "UnlockCommand", "EVDisconnected"}},
      {v10::firmware::diagnosticsStatus, "diagnosticsStatus", list(v10::firmware::DiagnosticsStatusValues),
       {"Idle", "Uploaded", "UploadFailed", "Uploading"}},
      {v10::firmware::firmwareStatus16, "firmwareStatus16", list(v10::firmware::FirmwareStatusValues),
       {"Downloaded", "DownloadFailed", "Downloading", "Idle", "InstallationFailed", "Installing",
        "Installed"}},
      {v10::remotetrigger::messageTrigger16, "messageTrigger16", list(v10::remotetrigger::MessageTriggerValues),
       {"BootNotification", "DiagnosticsStatusNotification", "FirmwareStatusNotification",
        "Heartbeat", "MeterValues", "StatusNotification"}},
      {v10::remotetrigger::triggerMessageStatus16, "triggerMessageStatus16", list(v10::remotetrigger::TriggerMessageStatusValues),
       {"Accepted", "Rejected", "NotImplemented"}},
      {v10::localauth::updateType16, "updateType16", list(v10::localauth::UpdateTypeValues),
       {"Differential", "Full"}},
      {v10::localauth::updateStatus, "updateStatus", list(v10::localauth::UpdateStatusValues),
       {"Accepted", "Failed", "NotSupported", "VersionMismatch"}},
  };
  return all;
}
// clang-format on

bool contains(const std::vector<std::string_view>& values, std::string_view v) {
  for (std::string_view x : values) {
    if (x == v) return true;
  }
  return false;
}

// Texts one slip away from `value`: other letter case, surrounding space, one character less or
// more.
std::vector<std::string> nearMisses(std::string_view value) {
  // For "kWh" the three case variants are "kwh", "KWH" and "KWh". The value must not be empty, as
  // its first character is read and its length is reduced by one.
  std::string lower(value), upper(value), swapped(value);
  // The cast to unsigned char is required, because tolower and toupper are undefined for negative
  // values other than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto first = static_cast<unsigned char>(swapped[0]);
  swapped[0] = static_cast<char>(std::isupper(first) ? std::tolower(first) : std::toupper(first));
  // For "Hard" the later entries are "Hard ", " Hard", "Har", "Hards" and a text of five
  // characters that ends in a null. The last one catches a rule that compares as C strings and
  // would stop at that null.
  return {lower,
          upper,
          swapped,
          std::string(value) + " ",
          " " + std::string(value),
          std::string(value.substr(0, value.size() - 1)),
          std::string(value) + "s",
          std::string(value) + '\0'};
}

TEST(Enumerations, EachAcceptsExactlyItsValues) {
  // Guards against a row dropped from the table, which the loops below would pass over in silence.
  ASSERT_EQ(enumerations().size(), 20U);
  for (const Enumeration& e : enumerations()) {
    SCOPED_TRACE(std::string(e.ruleName));
    EXPECT_EQ(schema::Rule(e.rule).Name(), e.ruleName);
    // Compares order as well as content, so reordering a module's array fails here even though the
    // rule would accept the same texts.
    EXPECT_EQ(e.values, e.expected);
    // ASSERT, because the function pointer is called right after this and a null one would crash
    // the whole run.
    ASSERT_NE(e.rule.check, nullptr);
    EXPECT_FALSE(e.rule.check(""));
    for (std::string_view v : e.expected) {
      EXPECT_TRUE(e.rule.check(v)) << v;
      for (const std::string& miss : nearMisses(v)) {
        // A near miss can itself be a value: "varh" without its last letter is "var", and "kWh"
        // becomes "kW", both units of measure. The expected result is therefore looked up and not
        // simply false.
        EXPECT_EQ(e.rule.check(miss), contains(e.expected, miss)) << "'" << miss << "'";
      }
    }
    // The values of every other enumeration pass only where they are values of this one too.
    for (const Enumeration& other : enumerations()) {
      for (std::string_view v : other.expected) {
        // "Accepted" from registrationStatus16 passes authorizationStatus16, which has it too,
        // while "Rejected" must not. The loop also visits the enumeration itself, where each value
        // passes.
        EXPECT_EQ(e.rule.check(v), contains(e.expected, v)) << v;
      }
    }
  }
}

}  // namespace
}  // namespace tarvo::testing
