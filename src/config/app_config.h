#pragma once

namespace vendaro::config {

inline constexpr const char* APP_IDENTIFIER = "dev.lanlink.vendaro";
inline constexpr const char* LEGACY_APP_IDENTIFIER = "dev.lanlink.kovrel";
inline constexpr const char* PRODUCT_NAME = "Vendaro";

}  // namespace vendaro::config
