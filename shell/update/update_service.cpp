#include "update_service.h"

#include "command_error.h"

namespace vorlen::update {

nlohmann::json check_update(const Settings&) {
  throw CommandError("update service unavailable");
}

bool install_update(const Settings&, const std::function<void()>&) {
  throw CommandError("update service unavailable");
}

}  // namespace vorlen::update
