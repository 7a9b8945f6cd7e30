// The FirmwareManagement profile's records.

#include <gtest/gtest.h>

#include "support/tarvo_frames.hpp"
#include "tarvo/v10/firmware/handler.hpp"
#include "tarvo/v10/firmware/messages.hpp"

namespace tarvo::testing {
namespace {

using namespace testsupport;

namespace firmware = v10::firmware;

// Checks the profile's feature list, the rules applied to incoming frames and the JSON written for
// its records. Frames go as raw text through a gateway endpoint that is given a set of pending
// requests, and the expected error code and description are compared. The JSON checks build
// records in code and compare the exact text.
TEST(FirmwareProfile, FourFeatures) {
  ExpectProfile(*firmware::Profile(), "FirmwareManagement",
                {"GetDiagnostics", "DiagnosticsStatusNotification", "FirmwareStatusNotification",
                 "UpdateFirmware"});
}

TEST(FirmwareRules, Frames) {
  tarvoj::Endpoint endpoint = NewGatewayEndpoint();
  FakeClientState state;
  // A CallResult carries an id but no action, so the last frame below can be read only because its
  // id, diag, is pending with a known request type.
  state.AddPendingRequest("diag",
                          std::make_shared<firmware::DiagnosticsStatusNotificationRequest>());
  // Shared by the UpdateFirmware rows, so each differs only in the field it tests.
  const std::string date = R"("retrieveDate":"2024-05-17T06:30:05Z")";
  // Each row holds a frame, the expected error code and the expected description. The location
  // rule accepts /fw.bin, since that row fails only on the missing date, but not the bare word
  // firmware; status names are case-sensitive, as Installed and installed show.
  ExpectFrames(
      endpoint, state,
      {
          {R"([2,"1","UpdateFirmware",{"location":"https://updates.example.com/gw/2.1.bin",)" +
               date + "}]",
           "", ""},
          {R"([2,"1","UpdateFirmware",{"location":"firmware",)" + date + "}]", "GenericError",
           "Key: 'Call.Payload.Location' Error:Field validation for 'Location' failed on the "
           "'uri' tag"},
          {R"([2,"1","UpdateFirmware",{"location":"",)" + date + "}]",
           "OccurrenceConstraintViolation",
           "Field Call.Payload.Location required but not found for feature UpdateFirmware"},
          {R"([2,"1","UpdateFirmware",{"location":"/fw.bin"}])", "OccurrenceConstraintViolation",
           "Field Call.Payload.RetrieveDate required but not found for feature UpdateFirmware"},
          {R"([2,"1","UpdateFirmware",{"location":"/fw.bin","retries":-1,)" + date + "}]",
           "PropertyConstraintViolation",
           "Field Call.Payload.Retries must be >= 0, but was -1 for feature UpdateFirmware"},
          {R"([2,"1","GetDiagnostics",{"location":"ftp://logs.example.com/up",)"
           R"("retryInterval":0,"startTime":"2024-05-01T00:00:00Z","stopTime":null}])",
           "", ""},
          {R"([2,"1","GetDiagnostics",{"location":"logs"}])", "GenericError",
           "Key: 'Call.Payload.Location' Error:Field validation for 'Location' failed on the "
           "'uri' tag"},
          {R"([2,"1","FirmwareStatusNotification",{"status":"Installed"}])", "", ""},
          {R"([2,"1","FirmwareStatusNotification",{"status":"installed"}])", "GenericError",
           "Key: 'Call.Payload.Status' Error:Field validation for 'Status' failed on the "
           "'firmwareStatus16' tag"},
          {R"([2,"1","DiagnosticsStatusNotification",{"status":"Uploading"}])", "", ""},
          {R"([3,"diag",{}])", "", ""},
      });
}

TEST(FirmwareJson, OmissionRules) {
  EXPECT_EQ(JsonOf(*firmware::NewGetDiagnosticsConfirmation()), "{}");
  EXPECT_EQ(JsonOf(*firmware::NewFirmwareStatusNotificationRequest("Downloading")),
            R"({"status":"Downloading"})");
  firmware::UpdateFirmwareRequest update;
  update.Location = "/fw.bin";
  // Zero is a set value and must be written, unlike an optional field that was never set.
  update.RetryInterval = 0;
  // The unset retries field is left out, but the required retrieveDate is written as null although
  // it was not set either.
  EXPECT_EQ(JsonOf(update), R"({"location":"/fw.bin","retrieveDate":null,"retryInterval":0})");
}

}  // namespace
}  // namespace tarvo::testing
