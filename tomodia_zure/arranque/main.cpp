#include <exception>
#include <string>
#include <vector>

#include "sistema/sistema.hpp"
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
    // En Windows argv viene en la página de códigos ANSI ("Łódź" llega como "Lódz"): la línea de
    // órdenes se vuelve a leer en UTF-16 y pasa a UTF-8.
    std::vector<std::string> argumentos = zure::plataforma::argumentos_del_proceso(argc, argv);
    std::vector<char*> punteros;
    for (auto& a : argumentos) punteros.push_back(a.data());
    punteros.push_back(nullptr);
    return zure::arrancar(static_cast<int>(argumentos.size()), punteros.data(), ventana,
                          &zure::sistema::reservar_instancia);
  } catch (const std::exception& e) {
    zure::plataforma::escribir(zure::plataforma::Flujo::error, std::string("✗ ") + e.what() + "\n");
    return 1;
  }
}
