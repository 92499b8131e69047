#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace vorlen {

// Valid UTF-8 copy of `bytes`: every maximal ill-formed subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The same, appended to `out` without a temporary copy.
void append_utf8_lossy(std::string& out, std::string_view bytes);

// Length in UTF-16 code units (what a JS string's length counts) of valid UTF-8 text.
size_t utf16_length(std::string_view valid_utf8);

}  // namespace vorlen
