#pragma once

// Lo que la subida deja anotado en la carpeta de cada estudio para no perder ni repetir nada
// entre intentos y entre corridas. No es parte de la interfaz de la nube.
//
// - envio.txt: el ZIP de ahora ya llegó entero al almacenamiento (el PUT contestó 2xx) y falta
//   procesarlo. Con él, el intento siguiente va directo al procesado, sin volver a crear el
//   examen ni mandar el ZIP. Lleva la URL de procesado, que sin la credencial no sirve de nada.
// - entregados.txt: cada archivo que Tomodia ya reconoció (procesado, o "ya lo tengo" de un ZIP
//   que este equipo le mandó), con su tamaño, su CRC-32 y su hora. Crece con las instancias del
//   estudio y nada más.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tomodia_zure/cola/zip.hpp"

namespace zure::_nube {

inline constexpr std::string_view ENVIO = "envio.txt";
inline constexpr std::string_view ENTREGADOS = "entregados.txt";

struct Envio {
  std::string process_url;
  std::string viewer_url;
  std::string huella;  // la de las entradas del ZIP que se mandó
};

// Resumen de las entradas de un ZIP (nombre, tamaño y CRC de cada una): dos ZIP con la misma
// huella tienen el mismo contenido.
std::string huella_de(const std::vector<EntradaDeZip>& entradas);

// nullopt si no hay o no se entiende.
std::optional<Envio> leer_envio(const std::filesystem::path& carpeta);
// Lanza std::filesystem::filesystem_error si no se puede escribir.
void escribir_envio(const std::filesystem::path& carpeta, const Envio& envio);
void borrar_envio(const std::filesystem::path& carpeta);

// Vacío si no hay; las líneas que no se entienden se saltan.
std::vector<EntradaDeZip> leer_entregados(const std::filesystem::path& carpeta);
// Suma estas entradas a las anotadas (sin repetir). Lanza filesystem_error si no se puede.
void anotar_entregados(const std::filesystem::path& carpeta,
                       const std::vector<EntradaDeZip>& entradas);

// La entrada del archivo como la anotaría el ZIP, sin su CRC (que pide leerlo entero);
// nullopt si ya no está.
std::optional<EntradaDeZip> entrada_de_archivo(const std::filesystem::path& archivo);
// El archivo es el que se empaquetó en esa entrada: mismo nombre, tamaño y hora.
bool es_el_mismo(const EntradaDeZip& archivo, const EntradaDeZip& entrada);
// La entrada tiene el mismo contenido que una anotada: nombre, tamaño y CRC.
bool ya_entregada(const EntradaDeZip& entrada, const std::vector<EntradaDeZip>& entregados);

}  // namespace zure::_nube
