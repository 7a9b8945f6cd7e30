/*
 * Collects rule failures together with the path to the field, and decides whether text is a URI
 * fit for a request. A context keeps the path as a stack: records are entered before their fields
 * are checked, and each report turns the stack and the field into one entry of the caller's list.
 * That list can be rendered as text or converted to an error that carries it as detail. The URI
 * test works inwards from the whole text to authority, host, port and escapes.
 */
#include "tarvo/tarvo/validation.hpp"

#include <fmt/format.h>

namespace tarvo {

std::string ValidationErrors::Text() const {
  std::string text;
  for (const FieldError& e : errors_) {
    if (!text.empty()) text.push_back('\n');
    fmt::format_to(std::back_inserter(text),
                   "Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", e.Namespace,
                   e.Field, e.Tag);
  }
  return text;
}

ValidationErrors::operator common::Error() const {
  // The list goes along as detail, so AsValidationErrors can ask the error for the single entries.
  return common::Error::WithDetail(Text(), *this);
}

const ValidationErrors* AsValidationErrors(const common::Error& err) {
  return err.As<ValidationErrors>();
}

ValidationContext::ValidationContext(std::string_view root, ValidationErrors& out) : out_(out) {
  Enter(root);
}

void ValidationContext::Enter(std::string_view name, std::int64_t index) {
  // Levels beyond kMaxPath are counted but not stored, which keeps the array in bounds; report
  // leaves them out of the path.
  if (depth_ < kMaxPath) path_[depth_] = Segment{name, index};
  ++depth_;
}

void ValidationContext::Report(std::string_view name, std::int64_t index, const schema::Rule& rule,
                               FieldValue value) {
  report(name, index, rule.Name(), rule.HasParam() ? fmt::format("{}", rule.param) : std::string(),
         std::move(value));
}

void ValidationContext::Report(std::string_view name, std::string_view tag, FieldValue value) {
  report(name, -1, tag, std::string(), std::move(value));
}

void ValidationContext::report(std::string_view name, std::int64_t index, std::string_view tag,
                               std::string param, FieldValue value) {
  const auto segment = [](std::string& out, std::string_view n, std::int64_t i) {
    out.append(n);
    // A negative index means that the name is not a list element.
    if (i >= 0) fmt::format_to(std::back_inserter(out), "[{}]", i);
  };
  FieldError e;
  for (std::size_t i = 0; i < depth_ && i < kMaxPath; ++i) {
    segment(e.Namespace, path_[i].name, path_[i].index);
    e.Namespace.push_back('.');
  }
  // Field is built first because Namespace ends with it. Inside "A" and "B" at index 2, a report
  // on "C" with index -1 gives Field "C" and Namespace "A.B[2].C".
  segment(e.Field, name, index);
  e.Namespace += e.Field;
  e.Tag = std::string(tag);
  e.Param = std::move(param);
  e.Value = std::move(value);
  out_.push_back(std::move(e));
}

namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAlnum(char c) {
  return isAlpha(c) || isDigit(c);
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every '%' starts a two-digit hexadecimal escape.
bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Two more characters must follow: "%4" fails here, while "%41" goes on to the digit test.
    if (i + 2 >= s.size()) return false;
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool validPort(std::string_view colonPort) {
  // The port is optional, and a lone ":" passes too, as there is no digit to refuse.
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool validHostChar(char c) {
  // Bytes from 0x80 up belong to non-ASCII characters. Without the cast they would be negative
  // where char is signed, and the comparison would miss them.
  if (isAlnum(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '%':
      return true;
    default:
      return false;
  }
}

bool validUserinfoChar(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case ':':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
    case '@':
      return true;
    default:
      return false;
  }
}

bool validHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // Colons inside the brackets are part of the address, so the port is looked for only after the
    // last ']': "[::1]:8080" leaves ":8080".
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!validPort(host.substr(close + 1))) return false;
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validPort(host.substr(colon))) return false;
  }
  for (char c : host) {
    if (!validHostChar(c)) return false;
  }
  return validEscapes(host);
}

bool validAuthority(std::string_view authority) {
  // The last '@' separates the two parts, since userinfo may itself contain one: "a@b@host" has
  // userinfo "a@b".
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return validHost(authority);
  if (!validHost(authority.substr(at + 1))) return false;
  const std::string_view userinfo = authority.substr(0, at);
  for (char c : userinfo) {
    if (!validUserinfoChar(c)) return false;
  }
  return validEscapes(userinfo);
}

}  // namespace

bool IsRequestUri(std::string_view text) {
  // Without a '#', find returns npos and substr keeps the whole text.
  std::string_view s = text.substr(0, text.find('#'));
  if (s.empty()) return false;
  for (char c : s) {
    // Unsigned, so that non-ASCII bytes are not taken for values below 0x20.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  // A scheme is a letter followed by letters, digits, '+', '-' or '.', ended by ':'.
  bool hasScheme = false;
  std::string_view rest = s;
  if (s[0] == ':') return false;
  if (isAlpha(s[0])) {
    std::size_t i = 1;
    while (i < s.size() && (isAlnum(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i < s.size() && s[i] == ':') {
      hasScheme = true;
      rest = s.substr(i + 1);
    }
  }
  rest = rest.substr(0, rest.find('?'));
  // Without a scheme only an absolute path will do: "/a/b" passes, "a/b" fails.
  if (!hasScheme) return !rest.empty() && rest[0] == '/' && validEscapes(rest);
  if (rest.empty() || rest[0] != '/') return true;  // an opaque URI such as mailto:someone
  std::string_view path = rest;
  if (rest.size() >= 2 && rest[1] == '/') {
    const std::string_view afterSlashes = rest.substr(2);
    const std::size_t slash = afterSlashes.find('/');
    if (!validAuthority(afterSlashes.substr(0, slash))) return false;
    path = slash == std::string_view::npos ? std::string_view() : afterSlashes.substr(slash);
  }
  return validEscapes(path);
}

}  // namespace tarvo
