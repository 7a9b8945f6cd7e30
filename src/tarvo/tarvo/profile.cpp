/*
 * Keeps features under their own names and uses them to parse raw requests and responses. Both
 * parse methods look the feature up first and run the caller's parser only when it is found, then
 * return the parser's result, success or failure, as it is.
 */
#include "tarvo/tarvo/profile.hpp"

namespace tarvo {

void Profile::AddFeature(std::shared_ptr<const Feature> feature) {
  // The feature must not be null, since its name is read here. The key is a copy of its own.
  std::string name(feature->GetFeatureName());
  Features.insert_or_assign(std::move(name), std::move(feature));
}

bool Profile::SupportsFeature(std::string_view name) const {
  return GetFeature(name) != nullptr;
}

const Feature* Profile::GetFeature(std::string_view name) const {
  // The map's transparent comparator finds a string_view without building a std::string. The
  // pointer returned is borrowed from the map's shared_ptr.
  auto it = Features.find(name);
  return it == Features.end() ? nullptr : it->second.get();
}

common::Result<std::shared_ptr<Request>> Profile::ParseRequest(std::string_view featureName,
                                                               const nlohmann::json& raw,
                                                               const RequestParser& parser) const {
  const Feature* feature = GetFeature(featureName);
  if (feature == nullptr) return common::Errorf("Feature {} not found", featureName);
  return parser(raw, *feature);
}

common::Result<std::shared_ptr<Response>> Profile::ParseResponse(
    std::string_view featureName, const nlohmann::json& raw, const ResponseParser& parser) const {
  const Feature* feature = GetFeature(featureName);
  if (feature == nullptr) return common::Errorf("Feature {} not found", featureName);
  return parser(raw, *feature);
}

std::shared_ptr<Profile> NewProfile(
    std::string name, std::initializer_list<std::shared_ptr<const Feature>> features) {
  auto profile = std::make_shared<Profile>(std::move(name));
  for (const auto& f : features) profile->AddFeature(f);
  return profile;
}

}  // namespace tarvo
