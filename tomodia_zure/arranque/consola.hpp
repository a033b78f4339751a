#pragma once

// Lo que la forma de consola imprime fuera del log: la cabecera con los datos para el equipo
// y el resumen de --info.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zure {

extern const std::string_view LOGO;

// Imprime la cabecera de la consola (no pasa por el log).
void cabecera(std::string_view ae_title, int puerto, std::string_view modo);
// El mismo texto, con las direcciones dadas, para poder comprobarlo.
std::string texto_cabecera(std::string_view ae_title, int puerto, std::string_view modo,
                           const std::vector<std::string>& ips);

// Resumen de --info: lo que mandó el equipo, de cada estudio de la cola (los valores distintos,
// uno tras otro). Sin ningún .dcm, dice si la cola está vacía porque ya se subió todo (el
// historial de `base`) o porque todavía no llegó nada.
void mostrar_info(const std::filesystem::path& spool, const std::filesystem::path& base);
// El mismo resumen como texto.
std::string texto_info(const std::filesystem::path& spool, const std::filesystem::path& base);

// La cola para --cola: cada estudio con su paciente, cortes, tamaño, origen, estado y por qué
// espera, con lo que el motor que la usa publicó de sí (si hay uno).
void mostrar_cola(const std::filesystem::path& spool, int quieto_s);
std::string texto_cola(const std::filesystem::path& spool, int quieto_s, double ahora);

}  // namespace zure
