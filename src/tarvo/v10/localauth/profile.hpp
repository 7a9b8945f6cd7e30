#pragma once
// The features of the LocalAuthListManagement profile and the profile itself. Thread-safety:
// immutable after the first call of Profile().

#include <memory>

#include "tarvo/tarvo/feature.hpp"
#include "tarvo/tarvo/profile.hpp"
#include "tarvo/v10/localauth/messages.hpp"

namespace tarvo::v10::localauth {

struct GetLocalListVersionFeature final
    : tarvo::FeatureOf<GetLocalListVersionRequest, GetLocalListVersionConfirmation> {};
struct SendLocalListFeature final
    : tarvo::FeatureOf<SendLocalListRequest, SendLocalListConfirmation> {};

// The "LocalAuthListManagement" profile, made on first use.
const std::shared_ptr<const tarvo::Profile>& Profile();

}  // namespace tarvo::v10::localauth
