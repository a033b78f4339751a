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

// Resumen de --info del primer .dcm de la cola.
void mostrar_info(const std::filesystem::path& spool);
// El mismo resumen como texto.
std::string texto_info(const std::filesystem::path& spool);

}  // namespace zure
