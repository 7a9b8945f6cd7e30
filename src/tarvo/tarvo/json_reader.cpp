/*
 * Reads a JSON document into an nlohmann::json tree by recursive descent, in one forward pass.
 * value() picks a method by the first byte, and object() and array() call it back for their
 * contents with the depth raised by one. The methods share the cursor p_, which a successful one
 * leaves just past what it consumed, and error_, which keeps the first failure. A false return
 * unwinds the recursion up to read(), which turns error_ into the result.
 */
#include "tarvo/tarvo/json_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string>

#include "common/utf8.hpp"

namespace tarvo {

namespace {

using json = nlohmann::json;

// Holds pointers into the text, so the text must outlive the reader. Neither the cursor nor the
// error is reset, so one reader serves one read().
class Reader {
 public:
  Reader(std::string_view text, std::size_t maxDepth)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        maxDepth_(maxDepth) {}

  common::Result<json> read() {
    json root;
    if (!value(root, 0)) return common::Error(std::move(error_));
    skipSpace();
    // Methods stop where their own value ends, so a leftover such as the 1 in 01 or the x in truex
    // surfaces here, or in the separator check of the enclosing array or object.
    if (p_ != end_) {
      fail("unexpected text after the value");
      return common::Error(std::move(error_));
    }
    return root;
  }

 private:
  // Returns false so that callers can report and leave in one statement. The offset is taken from
  // p_, so the cursor must stand at the offending byte before the call.
  bool fail(std::string_view what) {
    if (error_.empty()) {
      error_ = fmt::format("json: {} at offset {}", what, static_cast<std::size_t>(p_ - begin_));
    }
    return false;
  }

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool value(json& out, std::size_t depth) {
    skipSpace();
    if (p_ == end_) return fail("unexpected end of input");
    switch (*p_) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        return literal("true", out, true);
      case 'f':
        return literal("false", out, false);
      case 'n':
        return literal("null", out, nullptr);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(out);
        return fail(unexpected(*p_));
    }
  }

  static std::string unexpected(char c) {
    // Only visible ASCII is quoted as a character; spaces, control bytes and bytes from 0x7f up
    // are shown in hex, which keeps the error text printable.
    if (c > 0x20 && c < 0x7f) return fmt::format("unexpected character '{}'", c);
    return fmt::format("unexpected byte 0x{:02x}", static_cast<unsigned char>(c));
  }

  // Counts containers only, with the root at depth 0: a limit of 2 accepts [[1]] and refuses
  // [[[1]]]. Checking before descending also bounds the recursion, and so the stack used.
  bool enter(std::size_t depth) {
    if (depth < maxDepth_) return true;
    if (error_.empty()) error_ = fmt::format("json: nesting deeper than {} levels", maxDepth_);
    return false;
  }

  bool object(json& out, std::size_t depth) {
    if (!enter(depth)) return false;
    ++p_;
    out = json::object();
    auto& members = out.get_ref<json::object_t&>();
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    while (true) {
      skipSpace();
      if (p_ == end_) return fail("unexpected end of input");
      // Also refuses a trailing comma, because after a comma the loop comes back here and finds
      // the closing brace.
      if (*p_ != '"') return fail("expected a member name");
      std::string key;
      if (!string(key)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return fail("expected ':'");
      ++p_;
      // A repeated name keeps the last value.
      json& slot = members.insert_or_assign(std::move(key), json()).first->second;
      // The value is built directly in its map slot. Nested calls write only inside that slot, so
      // the reference stays good.
      if (!value(slot, depth + 1)) return false;
      skipSpace();
      if (p_ == end_) return fail("unexpected end of input");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return fail("expected ',' or '}'");
    }
  }

  bool array(json& out, std::size_t depth) {
    if (!enter(depth)) return false;
    ++p_;
    out = json::array();
    auto& items = out.get_ref<json::array_t&>();
    // Room for a whole frame (three or four elements) at once; every other array grows as its
    // elements arrive, so that empty and short ones, which a frame can hold by the hundred
    // thousand, take no more than they need.
    if (depth == 0) items.reserve(4);
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    while (true) {
      // The element is added first and filled in place, which avoids moving a finished subtree.
      // The vector does not grow again until that element is complete.
      items.emplace_back();
      if (!value(items.back(), depth + 1)) return false;
      skipSpace();
      if (p_ == end_) return fail("unexpected end of input");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return fail("expected ',' or ']'");
    }
  }

  template <class V>
  bool literal(std::string_view word, json& out, V v) {
    // The length is compared first, so that a text ending in the middle of the word is not read
    // past its end.
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return fail("invalid literal");
    }
    p_ += word.size();
    out = v;
    return true;
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits, most significant first: 00e9 gives 0xE9. The cursor moves only after
  // all four are valid, so an error points at the first digit.
  bool hex4(char32_t& out) {
    if (end_ - p_ < 4) return fail("invalid \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hexValue(p_[i]);
      if (h < 0) return fail("invalid \\u escape");
      out = (out << 4) | static_cast<char32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // Encodes a code point in one to four bytes, six payload bits per continuation byte. U+00E9
  // becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29. Callers must have combined surrogates already, as
  // they are not checked here.
  static void appendUtf8(std::string& s, char32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool escape(std::string& s) {
    ++p_;  // the backslash
    if (p_ == end_) return fail("unterminated string");
    const char c = *p_++;
    switch (c) {
      case '"':
        s.push_back('"');
        return true;
      case '\\':
        s.push_back('\\');
        return true;
      case '/':
        s.push_back('/');
        return true;
      case 'b':
        s.push_back('\b');
        return true;
      case 'f':
        s.push_back('\f');
        return true;
      case 'n':
        s.push_back('\n');
        return true;
      case 'r':
        s.push_back('\r');
        return true;
      case 't':
        s.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        // Steps back so that the reported offset is that of the unknown escape letter.
        --p_;
        return fail("invalid escape");
    }
    char32_t cp = 0;
    if (!hex4(cp)) return false;
    // A low surrogate is valid only as the second half of a pair, and that half is consumed
    // together with the high one below.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate in \\u escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      char32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
        return fail("high surrogate without its low surrogate");
      }
      p_ += 2;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("high surrogate without its low surrogate");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(s, cp);
    return true;
  }

  bool string(std::string& s) {
    ++p_;  // the opening quote
    // Start of the bytes not yet copied to s. Plain and multi-byte characters just extend the run,
    // which is appended in one go at an escape or at the closing quote.
    const char* run = p_;
    while (true) {
      if (p_ == end_) return fail("unterminated string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        s.append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        s.append(run, p_);
        if (!escape(s)) return false;
        // The escape has already added its decoded text, so the next run starts after it.
        run = p_;
      } else if (c < 0x20) {
        return fail("control character in string");
      } else if (c >= 0x80) {
        char32_t cp = 0;
        // The code point itself is not needed; decoding serves to validate the sequence and get
        // its length.
        const std::size_t len =
            common::DecodeUtf8(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), cp);
        if (len == 0) return fail("invalid UTF-8 in string");
        p_ += len;
      } else {
        ++p_;
      }
    }
  }

  // Consumes a possibly empty run of digits and tells whether there was at least one, which the
  // grammar requires after a point or an exponent mark.
  bool digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  // Walks the number by the JSON grammar first and converts it afterwards, since from_chars alone
  // would accept forms that JSON forbids, such as 01.
  bool number(json& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return fail("invalid number");
    // A leading zero stands alone as the integer part, so in 012 the number ends after the 0 and
    // the caller stumbles over the 1.
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return fail("invalid number");
    }
    const char* intEnd = p_;
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (!digits()) return fail("invalid number");
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return fail("invalid number");
    }
    if (integral) {
      if (negative) {
        std::int64_t v = 0;
        // The range starts at the minus sign, so the smallest 64-bit value, whose magnitude has no
        // positive counterpart, still fits.
        if (std::from_chars(start, intEnd, v).ec == std::errc()) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(start, intEnd, v).ec == std::errc()) {
          out = v;
          return true;
        }
      }
      // Too large for 64 bits: read it as a double.
    }
    double d = 0;
    const auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars reports the same error for numbers too large and too small and leaves d unset,
      // so the text itself has to tell which it was.
      if (magnitudeAtLeastOne(start, p_)) {
        // Makes the error offset point at the start of the number instead of its end.
        p_ = start;
        return fail("number overflow");
      }
      // A number too close to zero is accepted as zero with its sign kept: -1e-400 becomes -0.0.
      d = negative ? -0.0 : 0.0;  // underflow
    } else if (r.ec != std::errc() || !std::isfinite(d)) {
      p_ = start;
      return fail("number overflow");
    }
    out = d;
    return true;
  }

  // Whether the decimal number [first, last) is at least 1 in magnitude (for out-of-range reads).
  static bool magnitudeAtLeastOne(const char* first, const char* last) {
    // For 1e400 this is 1, and 1 + 400 > 0 means overflow. For 0.001e-400 it is -2, and -2 - 400
    // means underflow.
    std::int64_t position = 0;  // decimal exponent of the first significant digit, plus one
    bool found = false;
    bool fraction = false;
    const char* p = first;
    if (*p == '-') ++p;
    for (; p != last && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        fraction = true;
        continue;
      }
      if (!found && *p == '0') {
        // Zeros before the point carry no weight, but each one between the point and the first
        // significant digit lowers the position by one.
        if (fraction) --position;
        continue;
      }
      if (!found) found = true;
      if (!fraction) ++position;
    }
    // Only zeros were found, so the value is zero whatever its exponent.
    if (!found) return false;
    std::int64_t exponent = 0;
    if (p != last) {
      ++p;
      const bool negative = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      // Stopping once the exponent reaches a billion keeps it below ten billion, so a very long
      // run of exponent digits cannot overflow the integer.
      for (; p != last && exponent < 1'000'000'000; ++p) exponent = exponent * 10 + (*p - '0');
      if (negative) exponent = -exponent;
    }
    return position + exponent > 0;
  }

  // Needed only to compute error offsets.
  const char* begin_;
  const char* p_;
  const char* end_;
  std::size_t maxDepth_;
  // Empty means that nothing has failed yet; fail() and enter() test this to keep the first
  // message.
  std::string error_;
};

}  // namespace

common::Result<nlohmann::json> ParseJson(std::string_view text, std::size_t maxDepth) {
  return Reader(text, maxDepth).read();
}

}  // namespace tarvo
