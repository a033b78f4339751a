#pragma once

// Lectura de cabeceras DICOM sin datos de píxel. La implementación (dicom_dcmtk.cpp) es el único
// lugar del núcleo, junto con el receptor, que ve las cabeceras de DCMTK.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zure {

class Cabecera {
 public:
  // Valor de un atributo por su palabra clave del diccionario ("StudyInstanceUID",
  // "PatientName", …) como lo presenta el lector: varios valores separados por "\", un nombre
  // de persona con sus "^". nullopt si el atributo no está.
  std::optional<std::string> texto(std::string_view palabra_clave) const;

  // El valor recortado, o vacío si falta.
  std::string valor(std::string_view palabra_clave) const;

  // Sintaxis de transferencia de la meta información; vacía si el archivo no la trae.
  std::string sintaxis() const;

  struct Datos;
  explicit Cabecera(std::shared_ptr<const Datos> datos) : datos_(std::move(datos)) {}

 private:
  std::shared_ptr<const Datos> datos_;
};

// Lee la cabecera de un archivo, también sin preámbulo o sin meta información. nullopt si no es
// DICOM o no se puede leer.
std::optional<Cabecera> leer_cabecera(const std::filesystem::path& archivo);

// Lo mismo desde un flujo (una entrada de ZIP): `leer` llena hasta n bytes y devuelve cuántos
// dio, 0 al final; lanza si el flujo falla. Se lee solo hasta los datos de píxel.
using LectorDeBytes = std::function<std::size_t(char* destino, std::size_t n)>;
std::optional<Cabecera> leer_cabecera(const LectorDeBytes& leer);

// Nombre registrado de una sintaxis de transferencia (DICOM PS3.6); vacío si no la conocemos.
std::string nombre_de_sintaxis(std::string_view uid);
// La sintaxis lleva los píxeles encapsulados (comprimidos).
bool sintaxis_encapsulada(std::string_view uid);

// El diccionario de datos está cargado; sin él no se lee ni se escribe nada.
bool diccionario_dicom_cargado();

// Nombre de persona DICOM en el orden de la clínica: "Apellido, Nombres".
std::string nombre_de_paciente(std::optional<std::string_view> valor);

}  // namespace zure
