#pragma once

// Mantenimiento de la cola y los dos registros de la carpeta base.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zure {

inline constexpr int DIAS_DESCARTADOS = 30;
inline constexpr std::string_view HISTORIAL = "historial.txt";
inline constexpr std::string_view SUBIDOS = "subidos.txt";
inline constexpr std::size_t HISTORIAL_MAX = 500;

// Mueve a descartados/ toda la cola, o solo el estudio `solo`. Devuelve cuántas carpetas movió.
int descartar_cola(const std::filesystem::path& spool,
                   const std::optional<std::string>& solo = std::nullopt);
// Descarta todo estudio cuyo origen no sea exactamente `origen_valido`.
int descartar_ajenos(const std::filesystem::path& spool, std::string_view origen_valido);
// Borra las carpetas de descartados/ más viejas que `dias`. `ahora` por omisión es la hora actual.
int limpiar_descartados(const std::filesystem::path& spool, int dias = DIAS_DESCARTADOS,
                        double ahora = -1);

// Bytes de la cola: los archivos sueltos de la cola (los .zip) y todo lo de cada carpeta a
// cualquier profundidad, sin descartados/; solo tamaños, nunca contenidos. 0 si no se puede
// listar. Junto con la búsqueda de quietos, mejor revisar_cola (spool.hpp): un solo recorrido.
std::uint64_t tamano_de_la_cola(const std::filesystem::path& spool);
// Bytes libres del disco que contiene la ruta; 0 si no se puede saber.
std::uint64_t espacio_libre(const std::filesystem::path& ruta);

std::string peso_legible(std::int64_t bytes);

std::set<std::string> cargar_registro(const std::filesystem::path& registro);
void anotar_en_registro(const std::filesystem::path& registro, std::string_view estudio);

struct EntradaHistorial {
  std::string cuando;
  std::string paciente;
  std::string cortes;
  std::string url;

  bool operator==(const EntradaHistorial&) const = default;
};

void anotar_en_historial(const std::filesystem::path& base, std::string_view paciente, int cortes,
                         std::string_view url);
std::vector<EntradaHistorial> leer_historial(const std::filesystem::path& base,
                                             std::size_t cuantas = 40);

}  // namespace zure
