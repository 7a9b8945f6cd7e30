/*
 * Ties each Core request record to its confirmation record as a feature type, and offers one
 * profile that holds an instance of each. The structs add nothing of their own; what they do comes
 * from FeatureOf and the two types given. A new feature also needs an entry in the list inside
 * Profile(), and one in RegisterIncoming if the gateway is to answer it.
 */
#pragma once
// The features of the Core profile and the profile itself. Thread-safety: immutable after the
// first call of Profile().

#include <memory>

#include "tarvo/tarvo/feature.hpp"
#include "tarvo/tarvo/profile.hpp"
#include "tarvo/v10/core/messages.hpp"
#include "tarvo/v10/profile_names.hpp"

namespace tarvo::v10::core {

// The endpoint's send casts the reply to the confirmation type and returns an error if the record
// is of another type.
struct BootNotificationFeature final
    : tarvo::FeatureOf<BootNotificationRequest, BootNotificationConfirmation> {};
struct AuthorizeFeature final : tarvo::FeatureOf<AuthorizeRequest, AuthorizeConfirmation> {};
struct ChangeConfigurationFeature final
    : tarvo::FeatureOf<ChangeConfigurationRequest, ChangeConfigurationConfirmation> {};
struct ClearCacheFeature final : tarvo::FeatureOf<ClearCacheRequest, ClearCacheConfirmation> {};
// Used in both directions: the gateway sends it through DataTransfer and answers it through
// OnDataTransfer.
struct DataTransferFeature final : tarvo::FeatureOf<DataTransferRequest, DataTransferConfirmation> {
};
struct GetConfigurationFeature final
    : tarvo::FeatureOf<GetConfigurationRequest, GetConfigurationConfirmation> {};
struct HeartbeatFeature final : tarvo::FeatureOf<HeartbeatRequest, HeartbeatConfirmation> {};
struct MeterValuesFeature final : tarvo::FeatureOf<MeterValuesRequest, MeterValuesConfirmation> {};
struct CaptureProcessFeature final
    : tarvo::FeatureOf<CaptureProcessRequest, CaptureProcessConfirmation> {};
struct StartTransactionFeature final
    : tarvo::FeatureOf<StartTransactionRequest, StartTransactionConfirmation> {};
struct StopTransactionFeature final
    : tarvo::FeatureOf<StopTransactionRequest, StopTransactionConfirmation> {};
struct StatusNotificationFeature final
    : tarvo::FeatureOf<StatusNotificationRequest, StatusNotificationConfirmation> {};
struct ResetFeature final : tarvo::FeatureOf<ResetRequest, ResetConfirmation> {};

// The "Core" profile with its thirteen features, made on first use.
const std::shared_ptr<const tarvo::Profile>& Profile();

}  // namespace tarvo::v10::core
