#pragma once
// Features: one action of a profile with its request and confirmation record types.
// Thread-safety: features are immutable.

#include <memory>
#include <string_view>

#include "tarvo/tarvo/payload.hpp"

namespace tarvo {

class Feature {
 public:
  virtual ~Feature() = default;
  virtual std::string_view GetFeatureName() const = 0;
  // Names of the request and confirmation record types.
  virtual std::string_view GetRequestType() const = 0;
  virtual std::string_view GetResponseType() const = 0;
  // Fresh, empty records of those types, ready to be read from JSON and validated.
  virtual std::shared_ptr<Request> NewRequest() const = 0;
  virtual std::shared_ptr<Response> NewResponse() const = 0;
};

// A feature defined by its two record types; the action name is the request's feature name.
template <class Req, class Conf>
class FeatureOf : public Feature {
 public:
  static_assert(Req::kFeatureName == Conf::kFeatureName, "records of different features");
  std::string_view GetFeatureName() const override { return Req::kFeatureName; }
  std::string_view GetRequestType() const override { return Req::kRecordName; }
  std::string_view GetResponseType() const override { return Conf::kRecordName; }
  std::shared_ptr<Request> NewRequest() const override { return std::make_shared<Req>(); }
  std::shared_ptr<Response> NewResponse() const override { return std::make_shared<Conf>(); }
};

}  // namespace tarvo
