#pragma once

// Entrada por carpeta: copia a la cola los DICOM nuevos de una carpeta vigilada (la biblioteca
// del equipo o una carpeta de exportación) y los que vienen dentro de sus ZIP. La carpeta
// vigilada solo se lee: nada en ella se escribe, renombra, mueve, borra ni cambia de hora.
// Todo corre en el hilo del motor, una pasada a la vez.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "tomodia_zure/carpeta/lectura.hpp"
#include "tomodia_zure/carpeta/memoria_de_carpeta.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"

namespace zure {

inline constexpr double ESTABLES_S = 5;
// Un archivo que termina antes que su último elemento se espera este tiempo a que se termine de
// escribir; después se toma así, con un aviso.
inline constexpr double PLAZO_INCOMPLETO_S = 600;
// Lo que tiene que quedar libre en el disco de la cola después de abrir un ZIP.
inline constexpr std::uint64_t MARGEN_ZIP_BYTES = 500ULL * 1048576;

// Hora en que el archivo apareció en la carpeta, en segundos desde la época. En Windows, la
// mayor entre la de modificación y la de creación: copiar conserva la de modificación, así que
// un estudio arrastrado hoy traería una fecha de hace años. En los demás sistemas, la de
// modificación: la de cambio del nodo no es la de creación y cambia con cualquier permiso.
double marca_de_tiempo(const lectura::EstadoDeArchivo& estado,
                       bool es_windows = plataforma::ES_WINDOWS);

// "{nombre}|{segundo de modificación}|{bytes}" de un ZIP, sin leerlo; vacía si no se puede mirar.
// Identifica una versión del ZIP.
std::string _firma(const std::filesystem::path& zip);

// Una pasada: copia a la cola los archivos nuevos, estables y enteros de `origen` (y de sus
// subcarpetas) que no subieron ya. De un estudio con sus cortes anotados en `subidas` (la carpeta
// de cola/subidas.hpp) se toman los cortes que no subieron, o que cambiaron desde que subieron:
// suben como cortes tardíos del estudio. Un estudio de `ya_subidos` sin anotación no se toma (subió
// antes de que se anotaran los cortes). `desde` es la fecha de corte en segundos desde la época
// (0: ninguna); un archivo aparecido hace menos de `estables_s` se deja para otra pasada, y uno
// que termina antes que su último elemento también, hasta PLAZO_INCOMPLETO_S. Devuelve cuántos
// archivos copió, entradas de ZIP incluidas. Si no se puede crear la carpeta de un estudio para
// un archivo suelto, lanza std::filesystem::filesystem_error y termina la pasada; cualquier otro
// problema con un archivo lo salta. Con `memoria` (la de la corrida del motor), un archivo que una
// pasada anterior ya atendió y no cambió no se vuelve a abrir.
int recoger_de_carpeta(const std::filesystem::path& origen, const std::filesystem::path& spool,
                       const std::set<std::string>& ya_subidos, double desde = 0,
                       double estables_s = ESTABLES_S, const std::filesystem::path& subidas = {},
                       MemoriaDeCarpeta* memoria = nullptr);

// Lo mismo con la hora de la pasada dada (segundos desde la época).
int _recoger_de_carpeta_a_las(const std::filesystem::path& origen,
                              const std::filesystem::path& spool,
                              const std::set<std::string>& ya_subidos, double desde,
                              double estables_s, double ahora,
                              const std::filesystem::path& subidas = {},
                              MemoriaDeCarpeta* memoria = nullptr);

// Saca de un ZIP de la carpeta vigilada los DICOM que no subieron ya (como en la pasada),
// directo a la cola. El ZIP no se toca. Devuelve cuántos archivos sacó; 0 si no se pudo abrir,
// si no hay disco o si la cola falló a medias (lo ya escrito queda).
int recoger_de_zip(const std::filesystem::path& zip, const std::filesystem::path& spool,
                   const std::set<std::string>& ya_subidos, const std::filesystem::path& origen,
                   const std::filesystem::path& subidas = {});

}  // namespace zure
