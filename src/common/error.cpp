#include "common/error.hpp"

namespace common {

Error::Error() : Error(std::string()) {}

Error::Error(std::string text)
    : impl_(std::make_shared<Impl>(Impl{std::move(text), nullptr, {}})) {}

Error::Error(std::string text, Error cause)
    : impl_(std::make_shared<Impl>(Impl{std::move(text), std::move(cause.impl_), {}})) {}

std::optional<Error> Error::Cause() const {
  if (!impl_->cause) return std::nullopt;
  return Error(impl_->cause);
}

std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << e.Text();
}

}  // namespace common
