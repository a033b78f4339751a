/*
 * Gets the DNS host name, converted to UTF-8, and the local time from Windows.
 */
#ifdef _WIN32

#include <windows.h>

#include <ctime>
#include <string>

#include "tomodia_zure/plataforma/comun_windows.hpp"
#include "tomodia_zure/plataforma/equipo.hpp"

namespace zure::plataforma {

std::string nombre_de_host() {
  wchar_t nombre[256] = {};
  DWORD largo = static_cast<DWORD>(sizeof nombre / sizeof nombre[0]);
  // largo goes in as the capacity, 256, and comes back as the length without the terminator.
  if (!GetComputerNameExW(ComputerNameDnsHostname, nombre, &largo) || largo == 0) return {};
  return windows::utf8_de_ancho(std::wstring_view(nombre, largo));
}

std::tm hora_local(std::time_t t) {
  std::tm r{};
  // Result first, time second: the reverse of localtime_r.
  localtime_s(&r, &t);
  return r;
}

}  // namespace zure::plataforma

#endif
