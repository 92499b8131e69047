#include "utf8.h"

#include <cstdint>
#include <cstring>

namespace vorlen {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at s[i], or 0 with `consumed` set to the length of the
// maximal prefix that could still have begun a valid sequence (Unicode's "maximal subpart").
size_t valid_sequence(std::string_view s, size_t i, size_t& consumed) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
  else if (b0 == 0xE0) { need = 2; lo = 0xA0; }
  else if (b0 == 0xED) { need = 2; hi = 0x9F; }
  else if (b0 >= 0xE1 && b0 <= 0xEF) need = 2;
  else if (b0 == 0xF0) { need = 3; lo = 0x90; }
  else if (b0 == 0xF4) { need = 3; hi = 0x8F; }
  else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
  else { consumed = 1; return 0; }
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    const unsigned char b = byte(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (k > need) return need + 1;
  consumed = k;
  return 0;
}

// Index of the first byte at or after `i` that is not ASCII, eight bytes at a time.
size_t skip_ascii(std::string_view s, size_t i) {
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  while (i + 8 <= s.size()) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & kHighBits) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}
}  // namespace

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  const auto tail = [&](size_t k) { return (p[k] & 0xC0) == 0x80; };
  size_t i = 0, run = 0;  // bytes[run, i) are valid and not yet copied
  while (i < size) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      // Runs of ASCII, the bulk of stored JSON, are passed over eight bytes at a time.
      i = skip_ascii(bytes, i + 1);
      continue;
    }
    // The common well-formed sequences inline (CJK text is almost all three-byte ones); the
    // rest, and every ill-formed byte, through the full check.
    if (b >= 0xE1 && b <= 0xEF && b != 0xED && i + 2 < size && tail(i + 1) && tail(i + 2)) {
      i += 3;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF && i + 1 < size && tail(i + 1)) {
      i += 2;
      continue;
    }
    size_t consumed = 0;
    if (const size_t n = valid_sequence(bytes, i, consumed)) {
      i += n;
    } else {
      out.append(bytes.substr(run, i - run));
      out.append(kReplacement);
      i += consumed;
      run = i;
    }
  }
  out.append(bytes.substr(run));
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

size_t utf16_length(std::string_view text) {
  // One unit per sequence (every byte that is not a continuation byte), two for a 4-byte one.
  size_t units = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    units += (b & 0xC0) != 0x80;
    units += b >= 0xF0;
  }
  return units;
}

}  // namespace vorlen
