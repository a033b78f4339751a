#pragma once

// Un emisor DICOM escrito a mano, sin DCMTK: arma los PDU de la asociación y del C-STORE y manda
// el conjunto de datos tal cual, sin leerlo. storescu no sirve para lo hostil: lee el archivo
// entero antes de mandarlo (y con un anidado hondo se cae él mismo).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace prueba {

struct EnvioCrudo {
  std::string clase = "1.2.840.10008.5.1.4.1.1.2";  // CT Image Storage
  std::string instancia;
  std::string sintaxis = "1.2.840.10008.1.2.1";
  std::string conjunto;  // los bytes del conjunto de datos, ya en esa sintaxis
  std::string ae_llamante = "CRUDO";
  std::string ae_llamado = "TOMODIA";
  std::chrono::seconds espera{60};  // para cada respuesta
};

struct ResultadoCrudo {
  bool asociado = false;                // la asociación se aceptó con el contexto propuesto
  std::optional<std::uint16_t> estado;  // estado DIMSE de la respuesta al C-STORE
  std::chrono::milliseconds demora{0};  // desde el primer byte del C-STORE hasta la respuesta
  std::string error;                    // qué falló, si algo
};

// Abre una asociación con el oyente de 127.0.0.1:puerto, manda la instancia y la libera.
ResultadoCrudo enviar_crudo(int puerto, const EnvioCrudo& envio);

}  // namespace prueba
