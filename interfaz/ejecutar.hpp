#pragma once

// Entrada de la forma con ventana. Esta cabecera no expone nada de Qt.

#include <filesystem>

namespace zure::interfaz {

int ejecutar(const std::filesystem::path& base, const std::filesystem::path& ruta_config,
             bool oculto);

}  // namespace zure::interfaz
