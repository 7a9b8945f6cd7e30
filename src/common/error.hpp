#pragma once
// Error values. Thread-safety: an Error is immutable after construction; copies share state and may
// be used from any thread.

#include <fmt/format.h>

#include <any>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace common {

// An error: its text, an optional cause (the error it wraps, whose text is usually part of this
// one's) and an optional typed detail that callers can look for along the cause chain with As<T>().
class Error {
 public:
  // An error with an empty text; Result needs error types to be default constructible, and
  // makes one beside every value it holds, so this one allocates nothing.
  Error() = default;
  explicit Error(std::string text);
  Error(std::string text, Error cause);

  template <class D>
  static Error WithDetail(std::string text, D detail, std::optional<Error> cause = std::nullopt) {
    Error e(std::move(text));
    auto impl = std::make_shared<Impl>(*e.impl_);
    impl->detail = std::move(detail);
    if (cause) impl->cause = cause->shared();
    e.impl_ = std::move(impl);
    return e;
  }

  const std::string& Text() const { return impl_ ? impl_->text : EmptyText(); }
  // The wrapped error, or nullopt.
  std::optional<Error> Cause() const;

  // This error's own detail of type D, or nullptr.
  template <class D>
  const D* Detail() const {
    return impl_ ? std::any_cast<D>(&impl_->detail) : nullptr;
  }
  // The first detail of type D on this error or along its cause chain, or nullptr.
  template <class D>
  const D* As() const {
    for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
      if (const D* d = std::any_cast<D>(&p->detail)) return d;
    }
    return nullptr;
  }

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Impl> cause;
    std::any detail;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  static const std::string& EmptyText();
  // impl_, or for the default error a shared empty one.
  std::shared_ptr<const Impl> shared() const;
  std::shared_ptr<const Impl> impl_;  // null: the default error
};

std::ostream& operator<<(std::ostream& os, const Error& e);

// Error with a text built from a compile-time checked format ({} placeholders).
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...));
}

// Error that wraps `cause`; the format decides where the cause's text goes (pass it as an
// argument).
template <class... A>
Error Wrapf(Error cause, fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...), std::move(cause));
}

}  // namespace common

template <>
struct fmt::formatter<common::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const common::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
