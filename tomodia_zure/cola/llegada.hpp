#pragma once

// Dónde cae una instancia en la cola y qué deja su llegada. Es lo mismo para las dos entradas, el
// receptor DICOM y la carpeta vigilada: las dos lo piden aquí.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zure {

// Nombre del archivo de una instancia en la carpeta de su estudio, sin ".dcm". Dos instancias
// distintas nunca dan el mismo nombre:
// - con SOPInstanceUID bien formado (dígitos y puntos, empieza por dígito y no termina en punto,
//   hasta MAX_NOMBRE), el UID mismo;
// - con otro SOPInstanceUID, su nombre seguro (cortado a lo que quepa) seguido de "-" y el resumen
//   del UID: "1.2/3" y "1.2+3" darían los dos "1.2_3", y en Windows "1.A" y "1.a" serían el mismo
//   archivo;
// - sin SOPInstanceUID (o vacío), el nombre seguro de `respaldo` (el nombre del archivo de origen
//   sin su extensión) seguido de "-" y el resumen de `fuente`, lo que distingue a ese origen (su
//   ruta, tamaño y hora; o el ZIP, la entrada y su CRC): dos archivos distintos que se llaman
//   igual no se pisan, y el mismo archivo da el mismo nombre en cada pasada. Sin `fuente`, solo
//   el nombre seguro de `respaldo`;
// - sin nada de eso (el receptor), la hora actual en nanosegundos y un contador del proceso.
std::string nombre_de_instancia(std::optional<std::string_view> uid_instancia,
                                std::string_view respaldo = {}, std::string_view fuente = {});

// Lo que agrupa una instancia sin StudyInstanceUID (ver clave_de_estudio): el paciente (su ID y
// su nombre) y la serie. Vacío si no trae nada de eso.
std::string grupo_sin_estudio(std::string_view id_paciente,
                              std::optional<std::string_view> nombre_paciente,
                              std::string_view serie);

// Quién es una instancia para la cola: lo que decide su estudio y su nombre.
struct IdentidadDeInstancia {
  std::optional<std::string_view> estudio;    // StudyInstanceUID
  std::optional<std::string_view> instancia;  // SOPInstanceUID
  std::string_view respaldo;                  // sin SOPInstanceUID: el nombre de origen
  std::string_view fuente;                    // sin SOPInstanceUID: lo que distingue al origen
  std::string_view grupo;                     // sin StudyInstanceUID: grupo_sin_estudio
};

struct LugarDeInstancia {
  std::string clave;              // la del estudio (clave_de_estudio)
  std::filesystem::path carpeta;  // <cola>/<clave>
  std::filesystem::path archivo;  // <cola>/<clave>/<instancia>.dcm
};
// El lugar de una instancia en la cola. No crea nada.
LugarDeInstancia lugar_de_instancia(const std::filesystem::path& spool,
                                    const IdentidadDeInstancia& identidad);
LugarDeInstancia lugar_de_instancia(const std::filesystem::path& spool,
                                    std::optional<std::string_view> uid_estudio,
                                    std::optional<std::string_view> uid_instancia,
                                    std::string_view respaldo = {});

struct Llegada {
  int cuenta = 0;        // las instancias de su estudio en esta corrida, con esta
  std::string paciente;  // como se muestra; solo en la primera
};
// La llegada de una instancia ya guardada en `carpeta`, la de su estudio: suma uno a la cuenta del
// estudio en EST (por su clave, la que el motor quita al tomarlo y la cola al descartarlo) y, si es
// la primera de esta corrida, escribe la ficha con el paciente ("sin nombre" si no trae) y
// `origen`.
Llegada anotar_llegada(const std::filesystem::path& carpeta, const std::string& clave,
                       std::optional<std::string_view> nombre_paciente, std::string_view origen);

}  // namespace zure
