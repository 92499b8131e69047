#pragma once
#include <string>
#include <string_view>

namespace vorlen {

// Valid UTF-8 copy of `bytes`: every maximal ill-formed subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vorlen
