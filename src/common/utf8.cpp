/*
 * Walks byte strings one UTF-8 sequence at a time. The counting and checking functions advance by
 * the length DecodeUtf8 returns and treat its 0 as malformed input.
 */
#include "common/utf8.hpp"

namespace common {

std::size_t DecodeUtf8(std::string_view s, char32_t& codePoint) {
  if (s.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    codePoint = b0;
    return 1;
  }
  std::size_t len = 0;
  // Bounds for the second byte only. Certain lead bytes narrow them; later bytes need just the
  // 10xxxxxx pattern.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  // The mask keeps the payload bits of the lead byte. For len 3 it is 0xFF >> 4 = 0x0F, so E2 82
  // AC gives 0x2, then 0x82, then 0x20AC.
  char32_t cp = b0 & (0xFF >> (len + 1));
  cp = (cp << 6) | (byte(1) & 0x3F);
  for (std::size_t i = 2; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  codePoint = cp;
  return len;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      char32_t cp = 0;
      const std::size_t len = DecodeUtf8(s.substr(i), cp);
      // A malformed sequence moves the scan by one byte, so the loop still ends and decoding
      // resumes at the very next byte.
      i += len == 0 ? 1 : len;
    }
    ++n;
  }
  return n;
}

bool IsValidUtf8(std::string_view s) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = DecodeUtf8(s.substr(i), cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool IsYamlText(std::string_view s) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = DecodeUtf8(s.substr(i), cp);
    if (n == 0) return false;
    if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || (cp >= 0x7F && cp <= 0x9F))
      return false;
    i += n;
  }
  return true;
}

}  // namespace common
