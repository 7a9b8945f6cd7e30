#pragma once
// The feature of the RemoteTrigger profile and the profile itself. Thread-safety: immutable after
// the first call of Profile().

#include <memory>

#include "tarvo/tarvo/feature.hpp"
#include "tarvo/tarvo/profile.hpp"
#include "tarvo/v10/remotetrigger/messages.hpp"

namespace tarvo::v10::remotetrigger {

struct TriggerMessageFeature final
    : tarvo::FeatureOf<TriggerMessageRequest, TriggerMessageConfirmation> {};

// The "RemoteTrigger" profile, made on first use.
const std::shared_ptr<const tarvo::Profile>& Profile();

}  // namespace tarvo::v10::remotetrigger
