#pragma once
#include <nlohmann/json.hpp>

#include <string>

namespace vorlen::relay {

// Insertion-ordered, so objects the relay passes on keep their members' order.
using Json = nlohmann::ordered_json;

// Compact text; invalid UTF-8 is replaced rather than thrown on.
inline std::string to_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vorlen::relay
