// ayudante_instancia CARPETA [quedarse]: intenta reservar la instancia en CARPETA, escribe
// "reservada" u "ocupada" y, con "quedarse", sigue vivo hasta que lo maten.
// ayudante_instancia --pedir-cierre: pide el cierre a la copia en marcha, como el instalador, y
// escribe "pedido" o "nadie escucha".

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "sistema/instalador.hpp"
#include "sistema/sistema.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "uso: ayudante_instancia CARPETA [quedarse]\n";
    return 2;
  }
  if (std::string(argv[1]) == "--pedir-cierre") {
    std::cout << (zure::sistema::pedir_cierre() ? "pedido" : "nadie escucha") << std::endl;
    return 0;
  }
  const bool reservada = zure::sistema::reservar_instancia(argv[1]);
  std::cout << (reservada ? "reservada" : "ocupada") << std::endl;
  if (argc > 2 && std::string(argv[2]) == "quedarse")
    std::this_thread::sleep_for(std::chrono::minutes(2));
  return 0;
}
