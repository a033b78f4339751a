#pragma once

// Los sockets del receptor: lo poco que cambia entre POSIX y Windows, para que la capa de red
// (receptor_dcmtk.cpp) sea una sola para los dos. Cada sistema lo hace con sus propias llamadas
// (enchufe_posix.cpp, enchufe_windows.cpp); CMake elige uno, así la compilación para Windows
// compila cada línea del suyo. Solo lo usa el receptor: por eso habla con el tipo de socket de
// DCMTK.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include <dcmtk/config/osconfig.h>

// Las cabeceras de sockets de cada sistema, como las incluye DCMTK (en Windows, winsock2 antes
// que <windows.h>): antes que las demás de DCMTK.
#include <dcmtk/ofstd/ofsockad.h>

#include <dcmtk/dcmnet/dcmtrans.h>

namespace zure::enchufe {

// Lo más que espera el que tiene el turno en el puerto antes de volver a mirar si se apaga. En
// POSIX apagar lo despierta antes (despertar_la_escucha); en Windows no, y se mira más seguido.
extern const std::chrono::milliseconds PUERTA_MS;

// Un socket que se sondea, y si quedó algo para leer en él (datos, fin o error).
struct Sondeo {
  DcmNativeSocketType s = DCMNET_INVALID_SOCKET;
  bool listo = false;
};
// Espera hasta `ms` a que haya algo en alguno; negativo si el sondeo falló.
int sondear(Sondeo* p, std::size_t n, int ms);

void cerrar_socket(DcmNativeSocketType s);
bool poner_sin_bloqueo(DcmNativeSocketType s, bool sin);
// Las respuestas salen apenas se escriben (TCP_NODELAY).
void poner_sin_demora(DcmNativeSocketType s);

// Si el sistema sabe leer sin esperar en un socket que bloquea (MSG_DONTWAIT). Sin eso, solo se
// lee después de que el sondeo dijo que hay algo.
bool lee_sin_esperar();
// Con el turno, antes de esperar: lee lo que ya llegó, sin esperar. true si eso resolvió la
// lectura (`k`: lo leído, o el error); false si hay que esperar, y siempre donde no se puede.
bool leer_ya(DcmNativeSocketType s, void* buf, std::size_t n, ssize_t& k);
// Lee lo que haya; con `sin_esperar`, y si lee_sin_esperar(), sin esperar a que llegue.
long recibir(DcmNativeSocketType s, char* buf, std::size_t n, bool sin_esperar);
// La lectura o la aceptación que acaba de fallar puede reintentarse: no había nada todavía.
bool no_habia_nada();

// Acepta una conexión del puerto (que no bloquea) y anota en `extremo` "ip:puerto" del otro
// lado; DCMNET_INVALID_SOCKET si no había o falló. La conexión sí bloquea, como la quiere DCMTK,
// y no la heredan los procesos que se lancen.
DcmNativeSocketType aceptar_socket(DcmNativeSocketType escucha, std::string& extremo);
// La aceptación falló por esa conexión, no por el puerto ni por el sistema.
bool fallo_de_la_conexion();

// Despierta a quien espera leer en `s` con un fin de conexión. Donde el sistema no promete
// despertar una lectura ya bloqueada, lo hace la marca de corte (ver leer_con_espera).
void cortar_lectura(DcmNativeSocketType s);
// Corta el socket en los dos sentidos: el hilo que espera en él se despierta con un error.
void cortar(DcmNativeSocketType s);
// Al apagar: despierta ya a quien espera en el puerto, donde el sistema lo permite.
void despertar_la_escucha(DcmNativeSocketType escucha);

// Las lecturas de la conexión de DCMTK con el plazo que ella anuncia. `puesta` es la espera que
// ya tiene el socket, en segundos (-1: la que puso DCMTK); la guarda la conexión.
// Lee de `c` (con la lectura de DCMTK) hasta que llegue algo, se corte o venza `plazo`. `cortada`
// la pone otro hilo después de cortar el socket: donde cortarlo no despierta a quien ya espera,
// la lectura la mira cada tanto y da el fin de la conexión.
ssize_t leer_con_espera(DcmTCPConnection& c, DcmNativeSocketType s, void* buf, std::size_t n,
                        std::chrono::steady_clock::time_point plazo, int& puesta,
                        const std::atomic<bool>& cortada);

// Escribe los n bytes en `s`, el socket de `c`, sin quedarse esperando para siempre a un equipo
// que no lee: falla (-1) si pasa `sin_avance` sin que salga ningún byte, o si otro hilo cortó la
// conexión (`cortada`) y no sale nada. `vencida` queda en true si falló por el plazo.
ssize_t escribir_con_plazo(DcmTCPConnection& c, DcmNativeSocketType s, const void* buf,
                           std::size_t n, std::chrono::milliseconds sin_avance,
                           const std::atomic<bool>& cortada, bool& vencida);

}  // namespace zure::enchufe
