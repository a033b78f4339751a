// Fuera de Windows no hay instalador que pida el cierre: nada que escuchar ni que anotar, y el
// instalador descargado se entrega al shell como cualquier archivo.

#include "sistema/instalador.hpp"

#include "sistema/sistema.hpp"

namespace zure::sistema {

struct EscuchaDeCierre::Impl {};

EscuchaDeCierre::EscuchaDeCierre(std::function<void()>) {}

EscuchaDeCierre::~EscuchaDeCierre() = default;

bool EscuchaDeCierre::escuchando() const {
  return false;
}

bool pedir_cierre() {
  return false;
}

bool anotar_cierre(bool) {
  return false;
}

std::optional<bool> cierre_anotado() {
  return std::nullopt;
}

bool abrir_instalador(const std::filesystem::path& ruta) {
  return abrir_archivo(ruta);
}

}  // namespace zure::sistema
