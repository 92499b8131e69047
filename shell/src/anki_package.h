#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.h"

namespace vorlen::anki {

// The text of a field as Anki sorts and checks it: tags taken out, character references read.
std::string strip_html(std::string_view html);

// Anki's checksum of a first field: the first 32 bits of the SHA-1 of its stripped text.
uint32_t field_checksum(std::string_view field);

// A zip archive holding `files` (name, bytes) uncompressed.
std::string zip_stored(const std::vector<std::pair<std::string, std::string>>& files);

// An Anki package (.apkg) from the page's description of it: `col` (crt, mod, conf, models,
// decks, dconf) and `notes` (id, guid, mid, mod, did, due, fields). The collection is an Anki 2.1
// SQLite file built in memory; each note gets one new card. Throws CommandError on a description
// that is not of that shape.
std::string build_package(const Json& package);

std::string base64(std::string_view bytes);

}  // namespace vorlen::anki
