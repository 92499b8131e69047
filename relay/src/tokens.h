#pragma once
// A rough token count for text whose usage the upstream did not report: each CJK character
// counts one, other text one per four bytes. Close enough to charge an allowance fairly.
#include <cstdint>
#include <string_view>

namespace vorlen::relay {

class TokenEstimate {
 public:
  void add(std::string_view utf8);
  int64_t tokens() const { return cjk_ + (other_bytes_ + 3) / 4; }

 private:
  int64_t cjk_ = 0;
  int64_t other_bytes_ = 0;
};

inline int64_t estimate_tokens(std::string_view utf8) {
  TokenEstimate e;
  e.add(utf8);
  return e.tokens();
}

}  // namespace vorlen::relay
