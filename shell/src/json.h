#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorlen {

// Insertion-ordered, so a result row keeps the column order of its statement.
using Json = nlohmann::ordered_json;

// Compact JSON text; text that is not valid UTF-8 is replaced rather than thrown on.
inline std::string to_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// How much JSON text from outside (the page, a pipe, a server) is parsed at all.
struct JsonLimits {
  size_t max_bytes;
  size_t max_depth;  // arrays and objects inside each other
};

// Why `text` is refused before anything of it is built: too long, or nested deeper than the
// limit (brackets counted outside strings, so a deep value never reaches the parser, whose
// object building recurses). Empty when the text is within the limits.
inline std::string json_too_large(size_t bytes, const JsonLimits& limits) {
  return "too large (" + std::to_string(bytes) + " bytes; the limit is " +
         std::to_string(limits.max_bytes) + ")";
}

inline std::string json_refusal(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes) return json_too_large(text.size(), limits);
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limits.max_depth)
        return "nested too deeply (more than " + std::to_string(limits.max_depth) + " levels)";
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

}  // namespace vorlen
