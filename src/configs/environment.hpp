#pragma once
// Environment variables behind an interface, and the .env file format.
// Thread-safety: ProcessEnvironment::Set changes the process environment and must only be used
// during start-up, before other threads run; MapEnvironment is not thread-safe.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace configs {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value (possibly empty) or nullopt when it is not set.
  virtual std::optional<std::string> Get(const std::string& name) const = 0;
  virtual void Set(const std::string& name, const std::string& value) = 0;
};

// The real process environment.
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> Get(const std::string& name) const override;
  void Set(const std::string& name, const std::string& value) override;
};

// An environment of its own, for tests.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  std::optional<std::string> Get(const std::string& name) const override;
  void Set(const std::string& name, const std::string& value) override { vars_[name] = value; }
  const std::map<std::string, std::string>& Vars() const { return vars_; }

 private:
  std::map<std::string, std::string> vars_;
};

using DotenvVars = std::vector<std::pair<std::string, std::string>>;

// Parses .env text: KEY=VALUE lines, blank lines, lines and trailing comments starting with #,
// an optional "export " prefix; values bare (trimmed), in single quotes (taken literally) or in
// double quotes (with \n, \r, \t, \\ and \" escapes). A line without = is an error.
common::Result<DotenvVars> ParseDotenv(std::string_view text);

// Reads the .env file at `path` and adds its variables to `env`, except those `env` already has.
common::Result<void> LoadDotenv(const std::string& path, Environment& env);

}  // namespace configs
