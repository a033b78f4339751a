#pragma once

// ZIP escritos a mano, para lo que libzip no deja escribir: una entrada cuyo tamaño sin
// comprimir declarado (en los campos comunes o en los de ZIP64) no es el de verdad, o una que
// infla gigas de ceros sin tenerlos en memoria. Sin dependencias de las pruebas: las mediciones
// de bench/ lo compilan también.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace prueba {

// Una entrada comprimida con deflate: `comienzo` y después `ceros` bytes en cero.
struct EntradaCruda {
  EntradaCruda(std::string n, std::string c, std::uint64_t z = 0,
               std::optional<std::uint64_t> d = std::nullopt, bool z64 = false)
      : nombre(std::move(n)), comienzo(std::move(c)), ceros(z), declarado(d), zip64(z64) {}
  std::string nombre;
  std::string comienzo;                    // los primeros bytes sin comprimir
  std::uint64_t ceros;                     // y después, tantos ceros
  std::optional<std::uint64_t> declarado;  // sin valor: el de verdad
  bool zip64;
};

// deflate crudo (sin cabecera zlib) de `comienzo` seguido de `ceros` bytes en cero, sin tenerlos
// en memoria; `crc` recibe el CRC-32 de todo lo que infla.
std::string deflate_crudo(const std::string& comienzo, std::uint64_t ceros, std::uint32_t& crc);

// Escribe el ZIP y devuelve sus bytes. Lanza std::runtime_error si zlib falla o no se puede
// escribir.
std::string zip_a_mano(const std::filesystem::path& destino,
                       const std::vector<EntradaCruda>& entradas);

}  // namespace prueba
