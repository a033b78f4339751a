#include "tomodia_zure/carpeta/memoria_de_carpeta.hpp"

#include <algorithm>

namespace zure {

namespace {

// FNV-1a de 64 bits: que dos rutas den el mismo resumen y además el mismo tamaño y la misma hora
// no es de temer.
std::uint64_t resumen(std::string_view ruta) {
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : ruta) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

bool por_ruta(const MemoriaDeCarpeta::Visto& a, const MemoriaDeCarpeta::Visto& b) {
  return a.ruta < b.ruta;
}

}  // namespace

void MemoriaDeCarpeta::empezar_pasada(std::string_view origen, std::uint64_t descartes) {
  if (origen != origen_ || descartes != descartes_) {
    origen_ = origen;
    descartes_ = descartes;
    std::vector<Visto>().swap(tabla_);
  }
  nueva_.clear();
  nueva_.reserve(tabla_.size());
  pendiente_ = false;
}

bool MemoriaDeCarpeta::atendido(std::string_view ruta, std::uint64_t tamano, double modificado) {
  const Visto buscado{resumen(ruta), tamano, modificado};
  auto it = std::lower_bound(tabla_.begin(), tabla_.end(), buscado, por_ruta);
  if (it == tabla_.end() || it->ruta != buscado.ruta || it->tamano != tamano ||
      it->modificado != modificado)
    return false;
  if (nueva_.size() < TOPE) nueva_.push_back(buscado);
  return true;
}

void MemoriaDeCarpeta::anotar(std::string_view ruta, std::uint64_t tamano, double modificado) {
  if (nueva_.size() < TOPE) nueva_.push_back({resumen(ruta), tamano, modificado});
}

void MemoriaDeCarpeta::terminar_pasada(bool entera) {
  if (!entera) {
    pendiente_ = true;
    // Lo visto ahora manda sobre lo de antes con la misma ruta.
    nueva_.insert(nueva_.end(), tabla_.begin(), tabla_.end());
  }
  std::stable_sort(nueva_.begin(), nueva_.end(), por_ruta);
  nueva_.erase(std::unique(nueva_.begin(), nueva_.end(),
                           [](const Visto& a, const Visto& b) { return a.ruta == b.ruta; }),
               nueva_.end());
  if (nueva_.size() > TOPE) nueva_.resize(TOPE);
  tabla_.swap(nueva_);
  std::vector<Visto>().swap(nueva_);
  tabla_.shrink_to_fit();
}

}  // namespace zure
