#pragma once

// Dónde cae una instancia en la cola y qué deja su llegada. Es lo mismo para las dos entradas, el
// receptor DICOM y la carpeta vigilada: las dos lo piden aquí.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zure {

// Nombre del archivo de una instancia en la carpeta de su estudio, sin ".dcm": el nombre seguro de
// su SOPInstanceUID; si falta o está vacío, el de `respaldo` (el nombre del archivo de origen sin
// su extensión) y, si tampoco hay, la hora actual en nanosegundos desde la época.
std::string nombre_de_instancia(std::optional<std::string_view> uid_instancia,
                                std::string_view respaldo = {});

struct LugarDeInstancia {
  std::string clave;              // la del estudio (clave_de_estudio)
  std::filesystem::path carpeta;  // <cola>/<clave>
  std::filesystem::path archivo;  // <cola>/<clave>/<instancia>.dcm
};
// El lugar de una instancia en la cola. No crea nada.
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
// `origen`, lo marca en camino y lo pone en la cola publicada como llegando.
Llegada anotar_llegada(const std::filesystem::path& carpeta, const std::string& clave,
                       std::optional<std::string_view> nombre_paciente, std::string_view origen);

}  // namespace zure
