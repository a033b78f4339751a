#pragma once

// El nombre del PC. Solo biblioteca estándar: lo incluyen los archivos de cada sistema.

#include <string>

namespace zure::plataforma {

// Nombre del anfitrión en UTF-8; vacío si el sistema no lo da.
std::string nombre_de_host();

}  // namespace zure::plataforma
