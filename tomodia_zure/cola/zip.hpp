#pragma once

// El ZIP de un estudio: se escribe en zip.cpp, sin compresión, y se lee con libzip. Esta cabecera
// solo usa la biblioteca estándar.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zure {

// Arma el ZIP sin compresión: una entrada por archivo, en orden de nombre, con su nombre sin
// carpeta y su hora de modificación, ZIP64 donde haga falta. Se escribe con un nombre temporal,
// se vuelca a disco y solo entonces toma su nombre: nunca queda con su nombre un archivo a
// medias. Lanza si falla; Interrumpido con la bandera (y no deja nada).
void armar_zip(const std::vector<std::filesystem::path>& archivos,
               const std::filesystem::path& destino);
// Lo mismo con otro límite de 32 bits; solo para las pruebas, que así prueban ZIP64 sin escribir
// 4 GiB.
void armar_zip_con_limite(const std::vector<std::filesystem::path>& archivos,
                          const std::filesystem::path& destino, std::uint64_t limite_32);
// Nombres de las entradas de un ZIP. Lanza si no se puede leer.
std::vector<std::string> entradas_de_zip(const std::filesystem::path& zip);

// Una entrada como la anota el directorio central: lo que dice qué archivo se empaquetó.
struct EntradaDeZip {
  std::string nombre;
  std::uint64_t tamano = 0;
  std::uint32_t crc = 0;
  std::int64_t hora = 0;  // modificación, en segundos desde la época (la del campo "UT")

  bool operator==(const EntradaDeZip&) const = default;
};
// El CRC-32 del contenido del archivo, el mismo que anota el ZIP. Lanza si no se puede leer.
std::uint32_t crc_de_archivo(const std::filesystem::path& archivo);

// Las entradas con su tamaño, su CRC-32 y su hora, en el orden del ZIP. Solo lee el directorio
// central. Lanza si no se puede leer.
std::vector<EntradaDeZip> datos_de_entradas(const std::filesystem::path& zip);

}  // namespace zure
