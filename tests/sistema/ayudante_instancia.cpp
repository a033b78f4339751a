// ayudante_instancia CARPETA [quedarse]: intenta reservar la instancia en CARPETA, escribe
// "reservada" u "ocupada" y, con "quedarse", sigue vivo hasta que lo maten.

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "sistema/sistema.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "uso: ayudante_instancia CARPETA [quedarse]\n";
    return 2;
  }
  const bool reservada = zure::sistema::reservar_instancia(argv[1]);
  std::cout << (reservada ? "reservada" : "ocupada") << std::endl;
  if (argc > 2 && std::string(argv[2]) == "quedarse")
    std::this_thread::sleep_for(std::chrono::minutes(2));
  return 0;
}
