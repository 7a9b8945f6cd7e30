/*
 * Builds error values over an immutable, shared Impl record, so wrapping a cause or handing one
 * back with Cause() passes a pointer along and copies no text.
 */
#include "common/error.hpp"

namespace common {

Error::Error(std::string text)
    : impl_(std::make_shared<Impl>(Impl{std::move(text), nullptr, {}})) {}

Error::Error(std::string text, Error cause)
    : impl_(std::make_shared<Impl>(
          Impl{std::move(text), cause.impl_ ? std::move(cause.impl_) : cause.shared(), {}})) {}

const std::string& Error::EmptyText() {
  static const std::string empty;
  return empty;
}

std::shared_ptr<const Error::Impl> Error::shared() const {
  if (impl_) return impl_;
  // A default error used as a cause still needs a non-null record, since a null cause means there
  // is none.
  static const auto empty = std::make_shared<const Impl>();
  return empty;
}

std::optional<Error> Error::Cause() const {
  if (!impl_ || !impl_->cause) return std::nullopt;
  return Error(impl_->cause);
}

std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << e.Text();
}

}  // namespace common
