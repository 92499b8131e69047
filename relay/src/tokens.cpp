/*
 * Keeps a running token estimate by walking the text as UTF-8, one character at a time. The counts
 * add up across calls, so a stream can be fed piece by piece and read at any point.
 */
#include "tokens.h"

namespace vorlen::relay {
namespace {

// Han, kana, hangul and their punctuation: the ranges where one character is about one token.
bool wide(uint32_t cp) {
  return (cp >= 0x2E80 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7AF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
         (cp >= 0xFF00 && cp <= 0xFFEF) || (cp >= 0x20000 && cp <= 0x3FFFF);
}

}  // namespace

void TokenEstimate::add(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length, and a stray continuation byte or an invalid lead counts as
    // one byte. Example: for "ab" then U+4E2D, the two ASCII bytes count as bytes and the
    // three-byte character counts as wide, so tokens() = 1 + (2 + 3) / 4 = 2.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) len = s.size() - i;
    uint32_t cp = c;
    if (len == 2) cp = c & 0x1f;
    if (len == 3) cp = c & 0x0f;
    if (len == 4) cp = c & 0x07;
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    if (len > 1 && wide(cp)) cjk_ += 1;
    else other_bytes_ += static_cast<int64_t>(len);
    i += len;
  }
}

}  // namespace vorlen::relay
