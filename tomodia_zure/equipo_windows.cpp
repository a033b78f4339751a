/*
 * Asks Windows for the machine's DNS host name and converts it to UTF-8, and splits a time into
 * local calendar fields.
 */
#ifdef _WIN32

#include <windows.h>

#include <ctime>
#include <string>

#include "tomodia_zure/equipo.hpp"

namespace zure::plataforma {

std::string nombre_de_host() {
  wchar_t nombre[256] = {};
  DWORD largo = static_cast<DWORD>(sizeof nombre / sizeof nombre[0]);
  if (!GetComputerNameExW(ComputerNameDnsHostname, nombre, &largo) || largo == 0) return {};
  // This first call only measures. On success largo leaves out the terminator, so r gets no
  // trailing NUL.
  int n = WideCharToMultiByte(CP_UTF8, 0, nombre, static_cast<int>(largo), nullptr, 0, nullptr,
                              nullptr);
  if (n <= 0) return {};
  std::string r(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, nombre, static_cast<int>(largo), r.data(), n, nullptr, nullptr);
  return r;
}

std::tm hora_local(std::time_t t) {
  std::tm r{};
  localtime_s(&r, &t);
  return r;
}

}  // namespace zure::plataforma

#endif
