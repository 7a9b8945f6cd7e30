#pragma once
// The features of the FirmwareManagement profile and the profile itself. Thread-safety: immutable
// after the first call of Profile().

#include <memory>

#include "tarvo/tarvo/feature.hpp"
#include "tarvo/tarvo/profile.hpp"
#include "tarvo/v10/firmware/messages.hpp"

namespace tarvo::v10::firmware {

struct GetDiagnosticsFeature final
    : tarvo::FeatureOf<GetDiagnosticsRequest, GetDiagnosticsConfirmation> {};
struct DiagnosticsStatusNotificationFeature final
    : tarvo::FeatureOf<DiagnosticsStatusNotificationRequest,
                       DiagnosticsStatusNotificationConfirmation> {};
struct FirmwareStatusNotificationFeature final
    : tarvo::FeatureOf<FirmwareStatusNotificationRequest, FirmwareStatusNotificationConfirmation> {
};
struct UpdateFirmwareFeature final
    : tarvo::FeatureOf<UpdateFirmwareRequest, UpdateFirmwareConfirmation> {};

// The "FirmwareManagement" profile, made on first use.
const std::shared_ptr<const tarvo::Profile>& Profile();

}  // namespace tarvo::v10::firmware
