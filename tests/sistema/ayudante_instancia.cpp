// ayudante_instancia CARPETA [quedarse]: intenta reservar la instancia en CARPETA, escribe
// "reservada" u "ocupada" y, con "quedarse", sigue vivo hasta que lo maten.
// ayudante_instancia --pedir-cierre: pide el cierre a la copia en marcha, como el instalador, y
// escribe "pedido" o "nadie escucha".
// ayudante_instancia --hay-copia: en Windows, mira como el instalador (sin crearlo) si el mutex
// existe, con su nombre o en Global\, y escribe "hay copia" o "no hay copia", con ", escucha"
// cuando ya espera el pedido de cierre.

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "sistema/instalador.hpp"
#include "sistema/sistema.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "uso: ayudante_instancia CARPETA [quedarse]\n";
    return 2;
  }
#ifdef _WIN32
  if (std::string(argv[1]) == "--hay-copia") {
    bool hay = false;
    for (std::string nombre :
         {std::string(zure::sistema::MUTEX), "Global\\" + std::string(zure::sistema::MUTEX)}) {
      const std::wstring ancho(nombre.begin(), nombre.end());
      if (HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, ancho.c_str())) {
        CloseHandle(h);
        hay = true;
      }
    }
    // Y si ya escucha el pedido de cierre (se arma después del mutex, con la ventana).
    const std::string evento(zure::sistema::EVENTO_CIERRE);
    const std::wstring evento_ancho(evento.begin(), evento.end());
    bool escucha = false;
    if (HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, evento_ancho.c_str())) {
      CloseHandle(h);
      escucha = true;
    }
    std::cout << (hay ? "hay copia" : "no hay copia") << (escucha ? ", escucha" : "") << std::endl;
    return 0;
  }
#endif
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
