#pragma once

// Catálogo fijo de marcas de equipos de rayos X dentales que la ventana ofrece al instalador.
// Datos constantes para toda la vida del programa; solo se leen, sin cerrojos.

#include <array>
#include <span>
#include <string_view>

namespace zure::marcas {

struct Marca {
  std::string_view id;       // ASCII en minúsculas, único; es el valor que se guarda como `marca`
  std::string_view nombre;   // título de la tarjeta y de la pantalla de pasos
  std::string_view modelos;  // resumen bajo el nombre en la tarjeta
  std::span<const std::string_view> modelos_lista;  // vacía: sin selector de modelo
  std::string_view via;                             // "dicom" o "carpeta": la vía recomendada
  std::span<const std::string_view> pasos;          // de 2 a 4, se muestran numerados desde 1
  std::string_view ojo;                             // aviso del recuadro ámbar
  std::string_view nota_version;                    // vacía: no se muestra nada
  std::string_view carpeta;                         // "no" o "export"
  std::string_view carpeta_nota;                    // cuerpo de las tarjetas de carpeta
};

inline constexpr std::size_t CUANTAS_MARCAS = 8;

// En el orden de las tarjetas de la pantalla de marcas; `otra` va última y recoge todo lo demás.
extern const std::array<Marca, CUANTAS_MARCAS> MARCAS;

// La primera fila cuyo `id` es exactamente `ident` (distingue mayúsculas), o nullptr.
const Marca* por_id(std::string_view ident);

// Si tiene sentido ofrecer vigilar una carpeta del propio software de la marca: la fila existe y
// su `carpeta` no es "no".
bool hay_carpeta(std::string_view ident);

}  // namespace zure::marcas
