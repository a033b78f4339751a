#include "interfaz/ejecutar.hpp"

#include <cstdio>

#include <QtGlobal>

namespace zure::interfaz {

int ejecutar(const std::filesystem::path&, const std::filesystem::path&, bool) {
  std::fputs("La forma con ventana todavía no está construida; usa --consola.\n", stderr);
  return 1;
}

}  // namespace zure::interfaz
