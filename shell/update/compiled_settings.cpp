/*
 * Fills the update Settings from build-time macros: endpoint, signing public key, running version
 * and CA file.
 */
#include "update_service.h"

namespace vorlen::update {

Settings compiled_settings() {
  Settings s;
  s.endpoint = VORLEN_UPDATE_ENDPOINT;
  s.public_key = VORLEN_UPDATE_PUBKEY;
  s.current_version = VORLEN_VERSION;
  s.ca_file = VORLEN_UPDATE_CA_FILE;
  return s;
}

}  // namespace vorlen::update
