/*
 * Gets the host name and the local time from two independent POSIX calls.
 */
#ifndef _WIN32

#include <unistd.h>

#include <climits>
#include <ctime>

#include "tomodia_zure/plataforma/equipo.hpp"

namespace zure::plataforma {

std::string nombre_de_host() {
  char nombre[HOST_NAME_MAX + 1] = {};
  // Holding back the zeroed last byte keeps even a cut name terminated.
  if (::gethostname(nombre, sizeof nombre - 1) != 0) return {};
  return nombre;
}

std::tm hora_local(std::time_t t) {
  std::tm r{};
  ::localtime_r(&t, &r);
  return r;
}

}  // namespace zure::plataforma

#endif
