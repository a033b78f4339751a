#pragma once

// La cola en disco: una carpeta por estudio dentro de la carpeta de la cola.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zure {

inline constexpr std::string_view FICHA = "ficha.txt";
inline constexpr std::string_view RECHAZADO = "RECHAZADO.txt";
inline constexpr std::string_view DESCARTADOS = "descartados";
inline constexpr std::string_view ORIGEN_DICOM = "enviado por el equipo (DICOM)";
inline constexpr std::string_view SIN_UID = "sin-uid";

// Texto apto como nombre de carpeta o archivo dentro de la cola, igual en todo sistema. Un UID
// bien formado (dígitos y puntos) es su propio nombre. Solo para textos no vacíos.
std::string nombre_seguro(std::string_view texto);

// Forma única de la ruta de una carpeta vigilada como origen de la ficha: la forma de ruta del
// sistema, sin separador al final. Las comparaciones de origen son igualdad de textos.
std::string texto_de_origen(const std::filesystem::path& carpeta);

// Ficha del estudio: paciente y origen. Escribirla crea la carpeta; los fallos se callan.
void escribir_ficha(const std::filesystem::path& carpeta, std::string_view paciente,
                    std::string_view origen);
// (paciente, origen); textos vacíos si falta, no se lee o no es UTF-8.
std::pair<std::string, std::string> leer_ficha(const std::filesystem::path& carpeta);

struct EstudioQuieto {
  std::filesystem::path carpeta;
  std::vector<std::filesystem::path> archivos;  // sus .dcm, ordenados por nombre
};

// Estudios sin archivos nuevos desde hace `quieto_s` segundos, en orden ascendente de clave.
// `ahora` en segundos desde la época; por omisión, la hora actual.
std::vector<EstudioQuieto> estudios_quietos(const std::filesystem::path& spool, double quieto_s,
                                            double ahora = -1);

}  // namespace zure
