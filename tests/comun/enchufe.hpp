#pragma once

// Sockets TCP de las pruebas sobre 127.0.0.1, iguales en POSIX y en Winsock (enchufe_posix.cpp,
// enchufe_windows.cpp): lo que necesitan los emisores escritos a mano y el intermediario. Un
// socket es un int; -1 si no hay. En Winsock el SOCKET del sistema cabe en un int.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace prueba::enchufe {

// Conecta a 127.0.0.1:puerto; -1 si no se pudo. `sin_demora` apaga Nagle.
int conectar(int puerto, bool sin_demora = false);
// Escucha en 127.0.0.1 (con `en_todas`, en todas las direcciones) en un puerto que elige el
// sistema, que queda en `puerto`; -1 si no.
int escuchar(int& puerto, bool en_todas = false);
int aceptar(int escucha);
void cerrar(int s);
// Como send y recv; mandar nunca levanta SIGPIPE. -1 si falló, 0 si el otro cerró.
long mandar(int s, const char* datos, std::size_t n);
long recibir(int s, char* destino, std::size_t n);
// Espera hasta `limite` que alguno tenga algo para leer, se haya cerrado o tenga un error; en
// `listos` queda cuáles. Devuelve cuántos están listos (0 si venció el plazo, -1 si falló).
int esperar(const std::vector<int>& sockets, std::vector<bool>& listos,
            std::chrono::milliseconds limite);
inline bool esperar(int s, std::chrono::milliseconds limite) {
  std::vector<bool> listos;
  return esperar({s}, listos, limite) > 0;
}
// "ip:puerto" del lado local; vacío si no se sabe.
std::string extremo_local(int s);

}  // namespace prueba::enchufe
