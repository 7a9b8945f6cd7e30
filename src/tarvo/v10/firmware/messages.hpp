#pragma once
// The records of the FirmwareManagement profile with their field tables, enumerations and
// constructors. Thread-safety: plain values.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarvo/tarvo/payload.hpp"
#include "tarvo/tarvo/schema.hpp"
#include "tarvo/v10/profile_names.hpp"
#include "tarvo/v10/types/datetime.hpp"

namespace tarvo::v10::firmware {

using DiagnosticsStatus = std::string;
inline constexpr std::string_view DiagnosticsStatusIdle = "Idle";
inline constexpr std::string_view DiagnosticsStatusUploaded = "Uploaded";
inline constexpr std::string_view DiagnosticsStatusUploadFailed = "UploadFailed";
inline constexpr std::string_view DiagnosticsStatusUploading = "Uploading";
inline constexpr std::array DiagnosticsStatusValues{
    DiagnosticsStatusIdle, DiagnosticsStatusUploaded, DiagnosticsStatusUploadFailed,
    DiagnosticsStatusUploading};
inline constexpr schema::Check isValidDiagnosticsStatus = schema::IsOneOf<DiagnosticsStatusValues>;
inline constexpr schema::CustomRule diagnosticsStatus{"diagnosticsStatus",
                                                      isValidDiagnosticsStatus};

using FirmwareStatus = std::string;
inline constexpr std::string_view FirmwareStatusDownloaded = "Downloaded";
inline constexpr std::string_view FirmwareStatusDownloadFailed = "DownloadFailed";
inline constexpr std::string_view FirmwareStatusDownloading = "Downloading";
inline constexpr std::string_view FirmwareStatusIdle = "Idle";
inline constexpr std::string_view FirmwareStatusInstallationFailed = "InstallationFailed";
inline constexpr std::string_view FirmwareStatusInstalling = "Installing";
inline constexpr std::string_view FirmwareStatusInstalled = "Installed";
inline constexpr std::array FirmwareStatusValues{
    FirmwareStatusDownloaded, FirmwareStatusDownloadFailed,     FirmwareStatusDownloading,
    FirmwareStatusIdle,       FirmwareStatusInstallationFailed, FirmwareStatusInstalling,
    FirmwareStatusInstalled};
inline constexpr schema::Check isValidFirmwareStatus = schema::IsOneOf<FirmwareStatusValues>;
inline constexpr schema::CustomRule firmwareStatus16{"firmwareStatus16", isValidFirmwareStatus};

// clang-format off

struct GetDiagnosticsRequest final : tarvo::Request {
  TARVO_PAYLOAD(GetDiagnosticsRequest, "GetDiagnostics")
  std::string Location;
  // An empty optional means that no value was given, which the record keeps apart from 0. The
  // lower bound admits 0 and refuses -1.
  std::optional<std::int32_t> Retries;
  std::optional<std::int32_t> RetryInterval;
  // The two times are independent: neither row has a rule, so either may be given without the
  // other.
  std::optional<types::DateTime> StartTime;
  std::optional<types::DateTime> StopTime;

  // Each row names the member twice, as in C++ and in lower camel case, then gives its pointer,
  // presence mode and rules. Renaming a member breaks the pointer at compile time but leaves both
  // strings as they were, so change all three together. The using-directive stays inside the
  // function to keep short names such as required and uri out of the namespace.
  static constexpr auto Fields() {
    using namespace schema;
    return Table(
        Field("Location",      "location",      &GetDiagnosticsRequest::Location,      Always,    required, uri),
        Field("Retries",       "retries",       &GetDiagnosticsRequest::Retries,       OmitEmpty, omitempty, gte(0)),
        Field("RetryInterval", "retryInterval", &GetDiagnosticsRequest::RetryInterval, OmitEmpty, omitempty, gte(0)),
        Field("StartTime",     "startTime",     &GetDiagnosticsRequest::StartTime,     OmitEmpty),
        Field("StopTime",      "stopTime",      &GetDiagnosticsRequest::StopTime,      OmitEmpty));
  }
};

// FileName is a plain string, so empty stands for "no file"; the row is OmitEmpty and not required
// for that reason. A name of 255 characters is within the limit, one of 256 is not.
struct GetDiagnosticsConfirmation final : tarvo::Response {
  TARVO_PAYLOAD(GetDiagnosticsConfirmation, "GetDiagnostics")
  std::string FileName;

  static constexpr auto Fields() {
    using namespace schema;
    return Table(
        Field("FileName", "fileName", &GetDiagnosticsConfirmation::FileName, OmitEmpty, max(255)));
  }
};

struct DiagnosticsStatusNotificationRequest final : tarvo::Request {
  TARVO_PAYLOAD(DiagnosticsStatusNotificationRequest, "DiagnosticsStatusNotification")
  DiagnosticsStatus Status;

  static constexpr auto Fields() {
    using namespace schema;
    return Table(
        Field("Status", "status", &DiagnosticsStatusNotificationRequest::Status, Always, required, diagnosticsStatus));
  }
};

// Has no fields: its arrival is the whole answer. The empty table is still declared so that this
// record offers Fields() like the others.
struct DiagnosticsStatusNotificationConfirmation final : tarvo::Response {
  TARVO_PAYLOAD(DiagnosticsStatusNotificationConfirmation, "DiagnosticsStatusNotification")
  static constexpr auto Fields() { return schema::Table(); }
};

struct FirmwareStatusNotificationRequest final : tarvo::Request {
  TARVO_PAYLOAD(FirmwareStatusNotificationRequest, "FirmwareStatusNotification")
  FirmwareStatus Status;

  static constexpr auto Fields() {
    using namespace schema;
    return Table(
        Field("Status", "status", &FirmwareStatusNotificationRequest::Status, Always, required, firmwareStatus16));
  }
};

struct FirmwareStatusNotificationConfirmation final : tarvo::Response {
  TARVO_PAYLOAD(FirmwareStatusNotificationConfirmation, "FirmwareStatusNotification")
  static constexpr auto Fields() { return schema::Table(); }
};

struct UpdateFirmwareRequest final : tarvo::Request {
  TARVO_PAYLOAD(UpdateFirmwareRequest, "UpdateFirmware")
  std::string Location;
  std::optional<std::int32_t> Retries;
  // Optional although its row says required: a default-made record then holds no date at all,
  // rather than some default date that could pass for a real one.
  std::optional<types::DateTime> RetrieveDate;
  std::optional<std::int32_t> RetryInterval;

  static constexpr auto Fields() {
    using namespace schema;
    return Table(
        Field("Location",      "location",      &UpdateFirmwareRequest::Location,      Always,    required, uri),
        Field("Retries",       "retries",       &UpdateFirmwareRequest::Retries,       OmitEmpty, omitempty, gte(0)),
        Field("RetrieveDate",  "retrieveDate",  &UpdateFirmwareRequest::RetrieveDate,  Always,    required),
        Field("RetryInterval", "retryInterval", &UpdateFirmwareRequest::RetryInterval, OmitEmpty, omitempty, gte(0)));
  }
};

// Nothing to fill in, but the handler must still return an instance: a null confirmation is
// answered with GenericError.
struct UpdateFirmwareConfirmation final : tarvo::Response {
  TARVO_PAYLOAD(UpdateFirmwareConfirmation, "UpdateFirmware")
  static constexpr auto Fields() { return schema::Table(); }
};

// clang-format on

std::shared_ptr<FirmwareStatusNotificationRequest> NewFirmwareStatusNotificationRequest(
    std::string_view status);
// No file name.
std::shared_ptr<GetDiagnosticsConfirmation> NewGetDiagnosticsConfirmation();

}  // namespace tarvo::v10::firmware
