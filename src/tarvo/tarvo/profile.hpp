#pragma once
// Profiles: named sets of features. A profile is built once at start-up and not changed while
// frames are parsed. Thread-safety: concurrent reads are safe; AddFeature needs exclusive access.

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "tarvo/tarvo/feature.hpp"

namespace tarvo {

class Profile {
 public:
  // Turns a raw JSON value into a fresh record of the feature's request or response type.
  using RequestParser = std::function<common::Result<std::shared_ptr<Request>>(
      const nlohmann::json& raw, const Feature& feature)>;
  using ResponseParser = std::function<common::Result<std::shared_ptr<Response>>(
      const nlohmann::json& raw, const Feature& feature)>;

  explicit Profile(std::string name) : Name(std::move(name)) {}

  // Puts the feature under its name; a later feature of the same name replaces the earlier one.
  void AddFeature(std::shared_ptr<const Feature> feature);
  bool SupportsFeature(std::string_view name) const;
  // The feature of that name, or nullptr.
  const Feature* GetFeature(std::string_view name) const;

  // Fails with "Feature <name> not found" when the profile lacks the feature.
  common::Result<std::shared_ptr<Request>> ParseRequest(std::string_view featureName,
                                                        const nlohmann::json& raw,
                                                        const RequestParser& parser) const;
  common::Result<std::shared_ptr<Response>> ParseResponse(std::string_view featureName,
                                                          const nlohmann::json& raw,
                                                          const ResponseParser& parser) const;

  std::string Name;
  std::map<std::string, std::shared_ptr<const Feature>, std::less<>> Features;
};

std::shared_ptr<Profile> NewProfile(std::string name,
                                    std::initializer_list<std::shared_ptr<const Feature>> features);

}  // namespace tarvo
