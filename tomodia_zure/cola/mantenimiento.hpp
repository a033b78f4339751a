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

// Mueve a descartados/ toda carpeta de la cola, o solo la del estudio `solo`, con su nombre o el
// primero libre de "-2", "-3"…, y le pone la hora de ahora. Una carpeta que no se puede mover
// (un archivo en uso) se queda y no cuenta. Borra los .zip de lo descartado y actualiza en_cola y
// heredados. Devuelve cuántas carpetas movió. Nunca borra imágenes.
int descartar_cola(const std::filesystem::path& spool,
                   const std::optional<std::string>& solo = std::nullopt);
// Descarta todo estudio cuyo origen no sea exactamente `origen_valido` (sin ficha también).
int descartar_ajenos(const std::filesystem::path& spool, std::string_view origen_valido);
// Borra las carpetas de descartados/ cuya propia hora tiene más de `dias` días: lo único que borra
// imágenes sin haberlas subido. `ahora` por omisión es la hora actual. Sin descartados/ da 0; si
// existe y no se puede listar lanza std::filesystem::filesystem_error.
int limpiar_descartados(const std::filesystem::path& spool, int dias = DIAS_DESCARTADOS,
                        double ahora = -1);

// Bytes de la cola: los archivos sueltos de la cola (los .zip) y todo lo de cada carpeta a
// cualquier profundidad, sin descartados/; solo tamaños, nunca contenidos. 0 si no se puede
// listar. Junto con la búsqueda de quietos, mejor revisar_cola (spool.hpp): un solo recorrido.
// El motor no la usa: queda como referencia para las pruebas y para bench/cola.
std::uint64_t tamano_de_la_cola(const std::filesystem::path& spool);
// Bytes libres del disco que contiene la ruta; 0 si no se puede saber.
std::uint64_t espacio_libre(const std::filesystem::path& ruta);

// Lo que tiene que quedar libre en el disco de la cola después de cada escritura en ella. En el PC
// de la clínica la cola suele compartir C: con Windows y con el programa del equipo: una imagen
// grande no se escribe si dejaría el disco por debajo de esto.
inline constexpr std::uint64_t LIBRE_MINIMO_BYTES = 2'000'000'000;

struct LugarEnLaCola {
  bool cabe = true;
  std::uint64_t libre = 0;  // bytes libres del disco de la cola; 0 si no se supo
};
// Si `bytes` más caben en el disco de la cola dejando libre al menos `piso`. La cola puede no
// existir todavía: cuenta el disco de la carpeta más cercana que sí. Sin saber el espacio libre
// cabe: no saber no frena la entrada (la escritura misma sigue fallando con disco lleno).
LugarEnLaCola lugar_en_la_cola(const std::filesystem::path& spool, std::uint64_t bytes,
                               std::uint64_t piso = LIBRE_MINIMO_BYTES);

// Tamaños para personas: "0 B", "1023 B", "1.4 GB", "347 GB" (unidades de 1024).
std::string peso_legible(std::int64_t bytes);

// El registro de estudios subidos: una clave por línea, solo se agrega. Se lee como conjunto de
// líneas recortadas, sin las vacías; sin archivo o ilegible, vacío.
std::set<std::string> cargar_registro(const std::filesystem::path& registro);
// Un fallo se anota en el log con el texto del sistema; nada más.
void anotar_en_registro(const std::filesystem::path& registro, std::string_view estudio);

struct EntradaHistorial {
  std::string cuando;
  std::string paciente;
  std::string cortes;
  std::string url;

  bool operator==(const EntradaHistorial&) const = default;
};

// Agrega "fecha local<TAB>paciente<TAB>cortes<TAB>url" al historial de `base`, que guarda las
// últimas HISTORIAL_MAX líneas. Reescribe de una vez (temporal y renombrado): un corte deja el
// historial viejo o el nuevo. Los fallos se callan: la entrada se pierde.
void anotar_en_historial(const std::filesystem::path& base, std::string_view paciente, int cortes,
                         std::string_view url);
// Las últimas `cuantas` líneas, la más nueva primero; las de menos de tres campos se saltan.
std::vector<EntradaHistorial> leer_historial(const std::filesystem::path& base,
                                             std::size_t cuantas = 40);

}  // namespace zure
