/*
 * Passes the command line to arrancar with the window function, or null in builds without a
 * window; an escaping std::exception becomes a line on standard error and exit status 1.
 */
#include <exception>
#include <string>

#include "tomodia_zure/arranque/arranque.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"

#ifdef TOMODIA_CON_VENTANA
#include "interfaz/ejecutar.hpp"
#endif

int main(int argc, char** argv) {
#ifdef TOMODIA_CON_VENTANA
  constexpr zure::FormaConVentana ventana = &zure::interfaz::ejecutar;
#else
  constexpr zure::FormaConVentana ventana = nullptr;
#endif
  try {
    return zure::arrancar(argc, argv, ventana);
  } catch (const std::exception& e) {
    zure::plataforma::escribir(zure::plataforma::Flujo::error, std::string("✗ ") + e.what() + "\n");
    return 1;
  }
}
