/*
 * Holds the program's version and display name as compile-time text constants.
 */
#pragma once

#include <string_view>

namespace zure {

inline constexpr std::string_view VERSION = "0.8.0";
inline constexpr std::string_view NOMBRE_PROGRAMA = "Tomodia Vavo";

}  // namespace zure
