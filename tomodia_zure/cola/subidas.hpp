#pragma once

// Qué instancias de cada estudio subido se mandaron. El registro de subidos dice qué estudios
// subieron; esto dice con qué cortes, para que la carpeta vigilada tome los que faltaban (una
// exportación nueva del mismo estudio con más imágenes) y nunca vuelva a tomar los que ya subieron.
// Vive junto al registro, fuera de la cola: descartar la cola no lo borra. Un archivo por estudio,
// solo se le agregan líneas; se guardan los de los últimos MAX_ESTUDIOS_ANOTADOS estudios que
// subieron. Lo usa solo el hilo del motor.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zure {

inline constexpr std::size_t MAX_ESTUDIOS_ANOTADOS = 2000;

// La carpeta de las anotaciones para el registro `subidos.txt`: junto a él.
std::filesystem::path carpeta_de_subidas(const std::filesystem::path& registro);

// Los bytes de un corte cuya versión no se sabe (llegó por la red): cualquier versión cuenta
// como la que subió.
inline constexpr std::uint64_t CUALQUIER_VERSION = 0;

// Un corte que subió: el nombre de su archivo en la cola sin ".dcm" (el nombre seguro de su
// SOPInstanceUID) y sus bytes, o CUALQUIER_VERSION.
struct CorteSubido {
  std::string nombre;
  std::uint64_t bytes = 0;
};

// Los cortes del estudio que están ahora en la cola, con sus bytes, para anotarlos si suben. Un
// archivo que ya no está se omite.
std::vector<CorteSubido> cortes_a_anotar(const std::vector<std::filesystem::path>& archivos);

// Agrega los cortes a la anotación del estudio (la crea si falta) y olvida las de los estudios
// más viejos si pasan de MAX_ESTUDIOS_ANOTADOS. Un fallo se registra como error y no deshace
// nada: sin anotación, el estudio entero cuenta como subido (así era antes).
void anotar_cortes_subidos(const std::filesystem::path& carpeta, const std::string& clave,
                           const std::vector<CorteSubido>& cortes);

// Los cortes anotados del estudio, nombre → bytes (los de la última vez que subió con ese
// nombre); nullopt si no hay anotación o no se puede leer.
std::optional<std::map<std::string, std::uint64_t>> cortes_subidos(
    const std::filesystem::path& carpeta, const std::string& clave);

}  // namespace zure
