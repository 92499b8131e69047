#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlen::update {

// An Ed25519 public key in minisign's format, with the 8-byte key id that signatures name.
struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// Accepts the Base64 of a whole public-key file (comment line + key line), the key file text
// itself, or the bare Base64 key line. nullopt when it is none of these.
std::optional<MinisignKey> parse_public_key(std::string_view text);

// The key id as minisign prints it (upper-case hex).
std::string key_id_hex(const std::array<uint8_t, 8>& key_id);

// Verifies `data` against the text of a .minisig file: the key id must match, the Ed25519
// signature must cover the data ("Ed") or its BLAKE2b-512 digest ("ED"), and the global
// signature must cover the signature and the trusted comment. Returns the trusted comment, now
// known to come from the key's owner. Throws vorlen::CommandError with the reason when any of
// that fails.
std::string verify_signature(const MinisignKey& key, std::string_view signature_file,
                             std::string_view data);

// Standard Base64 with padding, as minisign writes it; nullopt on any stray character.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vorlen::update
