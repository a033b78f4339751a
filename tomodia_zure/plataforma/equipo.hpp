#pragma once

// El nombre del PC y la hora local. Solo biblioteca estándar: lo incluyen los archivos de cada
// sistema.

#include <ctime>
#include <string>

namespace zure::plataforma {

// Nombre del anfitrión en UTF-8; vacío si el sistema no lo da.
std::string nombre_de_host();

// La hora local de un instante (localtime_r / localtime_s, seguras con otros hilos).
std::tm hora_local(std::time_t t);

}  // namespace zure::plataforma
