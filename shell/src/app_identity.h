/*
 * Fixed identity constants: product name, build version, bundle identifier and database file name.
 */
#pragma once

namespace vorlen {

inline constexpr const char* kProductName = "Vorlen";
inline constexpr const char* kVersion = VORLEN_VERSION;
inline constexpr const char* kBundleIdentifier = "com.kelvane.desktop";
inline constexpr const char* kDatabaseFile = "vorlen.db";

}  // namespace vorlen
