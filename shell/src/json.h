#pragma once
#include <nlohmann/json.hpp>

namespace vorlen {

// Insertion-ordered, so a result row keeps the column order of its statement.
using Json = nlohmann::ordered_json;

// Compact JSON text; text that is not valid UTF-8 is replaced rather than thrown on.
inline std::string to_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vorlen
