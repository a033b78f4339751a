/*
 * Reports the free bytes of the volume holding a path, using std::filesystem without throwing.
 */
#include "tomodia_zure/mantenimiento.hpp"

namespace zure {

namespace fs = std::filesystem;

int descartar_cola(const fs::path&, const std::optional<std::string>&) { return 0; }
int descartar_ajenos(const fs::path&, std::string_view) { return 0; }
int limpiar_descartados(const fs::path&, int, double) { return 0; }
std::uint64_t tamano_de_la_cola(const fs::path&) { return 0; }

std::uint64_t espacio_libre(const fs::path& ruta) {
  std::error_code ec;
  auto info = fs::space(ruta, ec);
#ifdef _WIN32
  auto libres = info.free;  // en Windows, los bytes libres del volumen entero
#else
  // Elsewhere, count only what an unprivileged process may use, leaving out blocks reserved for
  // root.
  auto libres = info.available;
#endif
  // fs::space fills its fields with -1 on failure; cast unchecked, that would read as an enormous
  // free disk. Motor::techo skips its low-space test on 0.
  if (ec || libres == static_cast<std::uintmax_t>(-1)) return 0;
  return static_cast<std::uint64_t>(libres);
}

std::string peso_legible(std::int64_t) { return {}; }
std::set<std::string> cargar_registro(const fs::path&) { return {}; }
void anotar_en_registro(const fs::path&, std::string_view) {}
void anotar_en_historial(const fs::path&, std::string_view, int, std::string_view) {}
std::vector<EntradaHistorial> leer_historial(const fs::path&, std::size_t) { return {}; }

}  // namespace zure
