#pragma once
// The protocol library's own logging interface. The library writes its notes through a module-wide
// Logger handle; the gateway leaves the handles at VoidLogger, so the notes are discarded.
// Thread-safety: implementations must accept calls from any thread.

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace tarvo::logging {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view text) = 0;
  virtual void Info(std::string_view text) = 0;
  virtual void Error(std::string_view text) = 0;
  // Whether notes reach anyone; the formatted forms skip the formatting when they do not.
  virtual bool Keeps() const { return true; }

  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... args) {
    if (Keeps()) Debug(fmt::format(f, std::forward<A>(args)...));
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... args) {
    if (Keeps()) Info(fmt::format(f, std::forward<A>(args)...));
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... args) {
    if (Keeps()) Error(fmt::format(f, std::forward<A>(args)...));
  }
};

class VoidLogger final : public Logger {
 public:
  void Debug(std::string_view) override {}
  void Info(std::string_view) override {}
  void Error(std::string_view) override {}
  bool Keeps() const override { return false; }
};

}  // namespace tarvo::logging
