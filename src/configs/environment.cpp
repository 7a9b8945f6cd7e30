/*
 * Reads and writes variables through the process or an in-memory map, and fills either from .env
 * text. LoadDotenv parses the whole file before it sets anything, so a bad line leaves the
 * environment untouched. Variables are then set in file order, skipping names that are already
 * set.
 */
#include "configs/environment.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace configs {

std::optional<std::string> ProcessEnvironment::Get(const std::string& name) const {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void ProcessEnvironment::Set(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::optional<std::string> MapEnvironment::Get(const std::string& name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

namespace {

std::string_view trim(std::string_view s) {
  // Holds no newline because ParseDotenv splits on it first; the \r makes files with CRLF line
  // ends parse the same.
  const char* ws = " \t\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool validKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

common::Result<DotenvVars> ParseDotenv(std::string_view text) {
  DotenvVars vars;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Without a further newline nl is npos, so this takes all that is left and the next step
    // empties text, which ends the loop.
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.rfind("export ", 0) == 0) line = trim(line.substr(7));
    // Only the first = splits, so A=b=c gives A the value b=c.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      return common::Errorf("line {}: expected KEY=VALUE", lineNo);
    }
    std::string_view key = trim(line.substr(0, eq));
    if (!validKey(key)) return common::Errorf("line {}: invalid variable name", lineNo);
    std::string_view rest = trim(line.substr(eq + 1));
    std::string value;
    if (!rest.empty() && (rest.front() == '\'' || rest.front() == '"')) {
      const char quote = rest.front();
      std::size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == quote) {
          closed = true;
          break;
        }
        // A backslash that is the last character has nothing to escape; it is taken as it is, and
        // the value then counts as unterminated.
        if (quote == '"' && c == '\\' && i + 1 < rest.size()) {
          char n = rest[++i];
          switch (n) {
            case 'n':
              value.push_back('\n');
              break;
            case 'r':
              value.push_back('\r');
              break;
            case 't':
              value.push_back('\t');
              break;
            default:
              value.push_back(n);  // \\ \" and anything else: the character itself
          }
          continue;
        }
        value.push_back(c);
      }
      if (!closed) return common::Errorf("line {}: unterminated quoted value", lineNo);
      // The loop stopped with i on the closing quote, so the text after it starts at i + 1.
      std::string_view after = trim(rest.substr(i + 1));
      if (!after.empty() && after.front() != '#') {
        return common::Errorf("line {}: unexpected text after quoted value", lineNo);
      }
    } else {
      // A # preceded by a blank starts a comment; a # inside a word belongs to the value.
      auto hash = rest.find(" #");
      auto tabHash = rest.find("\t#");
      // npos is the largest size_t, so min picks the earlier match, or npos when there is none and
      // substr then keeps everything.
      hash = std::min(hash, tabHash);
      // Trimming has removed the blank before a leading #, so that case needs its own test: "KEY=
      // # note" gives an empty value.
      if (rest.rfind('#', 0) == 0) hash = 0;
      value = std::string(trim(rest.substr(0, hash)));
    }
    vars.emplace_back(std::string(key), std::move(value));
  }
  return vars;
}

common::Result<void> LoadDotenv(const std::string& path, Environment& env) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Errorf("open {}: no such file or not readable", path);
  std::stringstream ss;
  ss << in.rdbuf();
  GW_TRY(vars, ParseDotenv(ss.str()));
  for (const auto& [k, v] : vars) {
    // Get also sees what this loop has set, so the first of two equal keys wins. A variable set to
    // the empty text counts as set.
    if (!env.Get(k)) env.Set(k, v);
  }
  return common::Ok();
}

}  // namespace configs
