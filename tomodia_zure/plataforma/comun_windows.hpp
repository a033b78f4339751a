#pragma once

// Conversiones que comparten los archivos propios de Windows. Solo la biblioteca estándar y
// <windows.h>; solo la incluyen los archivos _windows.

#include <windows.h>

#include <string>
#include <string_view>

namespace zure::windows {

inline std::string utf8_de_ancho(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string r(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), r.data(), n, nullptr,
                        nullptr);
  return r;
}

// FILETIME cuenta intervalos de 100 ns desde 1601-01-01; el resultado, segundos desde 1970.
inline double segundos_de_filetime(const FILETIME& ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  constexpr unsigned long long DE_1601_A_1970 = 116444736000000000ULL;
  return (static_cast<double>(u.QuadPart) - static_cast<double>(DE_1601_A_1970)) / 1e7;
}

}  // namespace zure::windows
