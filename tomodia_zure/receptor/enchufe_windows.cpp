// Los sockets del receptor en Windows: winsock, WSAPoll y ioctlsocket.

#include <winsock2.h>  // antes que <windows.h>, que traen las cabeceras de DCMTK
#include <ws2tcpip.h>
// Después de winsock2: usa sus tipos.
#include <mstcpip.h>

#include <algorithm>
#include <vector>

#include "tomodia_zure/receptor/enchufe.hpp"

namespace zure::enchufe {

namespace {

// Cada cuánto una lectura que espera mira si la cortaron (leer_con_espera): bien por debajo de lo
// que apagar espera a los hilos.
constexpr std::chrono::milliseconds MIRAR_CORTE_MS{100};

// "ip:puerto" del otro lado, para los avisos.
std::string extremo_de(const sockaddr_in& dir) {
  const auto* b = reinterpret_cast<const unsigned char*>(&dir.sin_addr);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]) + ":" + std::to_string(ntohs(dir.sin_port));
}

}  // namespace

// Apagar no despierta a quien espera en el puerto (ver despertar_la_escucha): se mira más
// seguido si se apaga.
const std::chrono::milliseconds PUERTA_MS{250};

int sondear(Sondeo* p, std::size_t n, int ms) {
  // Casi siempre son dos (la conexión y el puerto): sin pedir memoria.
  WSAPOLLFD pocos[4];
  std::vector<WSAPOLLFD> muchos;
  WSAPOLLFD* fds = pocos;
  if (n > std::size(pocos)) {
    muchos.resize(n);
    fds = muchos.data();
  }
  for (std::size_t i = 0; i < n; ++i) fds[i] = WSAPOLLFD{p[i].s, POLLIN, 0};
  int r = WSAPoll(fds, static_cast<ULONG>(n), ms);
  for (std::size_t i = 0; i < n; ++i) p[i].listo = r >= 0 && fds[i].revents != 0;
  return r;
}

void cerrar_socket(DcmNativeSocketType s) {
  (void)::closesocket(s);
}

bool poner_sin_bloqueo(DcmNativeSocketType s, bool sin) {
  u_long v = sin ? 1 : 0;
  return ::ioctlsocket(s, FIONBIO, &v) == 0;
}

void poner_sin_demora(DcmNativeSocketType s) {
  int uno = 1;
  (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&uno), sizeof uno);
}

// Windows no tiene MSG_DONTWAIT.
bool lee_sin_esperar() {
  return false;
}

bool leer_ya(DcmNativeSocketType, void*, std::size_t, ssize_t&) {
  return false;
}

// Sin esperar solo se lee después de que el sondeo dijo que hay algo: `sin_esperar` no se usa.
long recibir(DcmNativeSocketType s, char* buf, std::size_t n, bool) {
  return ::recv(s, buf, static_cast<int>(n), 0);
}

bool no_habia_nada() {
  int e = WSAGetLastError();
  return e == WSAEWOULDBLOCK || e == WSAEINTR;
}

DcmNativeSocketType aceptar_socket(DcmNativeSocketType escucha, std::string& extremo) {
  sockaddr_in dir{};
  int largo = sizeof dir;
  DcmNativeSocketType s = ::accept(escucha, reinterpret_cast<sockaddr*>(&dir), &largo);
  if (s == DCMNET_INVALID_SOCKET) return s;
  // La conexión hereda el modo sin bloqueo del puerto. Aquí no hay FD_CLOEXEC que poner.
  (void)poner_sin_bloqueo(s, false);
  // Un acuse por segmento, sin la demora de TCP: un equipo con el algoritmo de Nagle no manda su
  // siguiente trozo pequeño hasta recibirlo. En Windows queda puesto para toda la conexión.
  DWORD frecuencia = 1;
  DWORD devueltos = 0;
  (void)::WSAIoctl(s, SIO_TCP_SET_ACK_FREQUENCY, &frecuencia, sizeof frecuencia, nullptr, 0,
                   &devueltos, nullptr, nullptr);
  extremo = extremo_de(dir);
  return s;
}

bool fallo_de_la_conexion() {
  return no_habia_nada() || WSAGetLastError() == WSAECONNRESET;
}

// Cerrar solo la recepción no despierta nada en Windows: se cierra todo, y no sale el A-ABORT. A
// quien ya espera lo despierta a lo sumo la marca de corte (leer_con_espera).
void cortar_lectura(DcmNativeSocketType s) {
  (void)::shutdown(s, SD_BOTH);
}

void cortar(DcmNativeSocketType s) {
  (void)::shutdown(s, SD_BOTH);
}

// En Windows el puerto no se corta: quien espera en él ve que se apaga a lo sumo en PUERTA_MS.
void despertar_la_escucha(DcmNativeSocketType) {}

// Winsock no promete que shutdown ni closesocket despierten un recv que ya espera en otro hilo
// (shutdown solo niega las lecturas que vengan), y un recv que vence su SO_RCVTIMEO deja la
// conexión en un estado indefinido. Por eso la espera no es de recv: se sondea de a poco hasta el
// plazo, mirando entre tanto la marca de corte, y se lee solo cuando hay algo.
ssize_t leer_con_espera(DcmTCPConnection& c, DcmNativeSocketType s, void* buf, std::size_t n,
                        std::chrono::steady_clock::time_point plazo, int&,
                        const std::atomic<bool>& cortada) {
  for (;;) {
    // Como la lectura de un socket cortado en POSIX: el fin de la conexión.
    if (cortada.load()) return 0;
    auto falta =
        std::chrono::ceil<std::chrono::milliseconds>(plazo - std::chrono::steady_clock::now());
    if (falta.count() <= 0) {
      // Como la espera vencida del socket: un error que DCMTK no reintenta.
      WSASetLastError(WSAETIMEDOUT);
      return -1;
    }
    Sondeo p{s};
    if (sondear(&p, 1, static_cast<int>(std::min(falta, MIRAR_CORTE_MS).count())) < 0) return -1;
    if (p.listo) return c.DcmTCPConnection::read(buf, n);
  }
}

// Se espera a que se pueda escribir, de a poco como al leer, y recién entonces se manda lo que
// falta. Un send que bloquea solo espera si lo que ya está en camino pasa del búfer del socket:
// lo que se manda aquí son respuestas de unos cientos de bytes.
ssize_t escribir_con_plazo(DcmTCPConnection& c, DcmNativeSocketType s, const void* buf,
                           std::size_t n, std::chrono::milliseconds sin_avance,
                           const std::atomic<bool>& cortada, bool& vencida) {
  auto* p = static_cast<char*>(const_cast<void*>(buf));
  std::size_t hecho = 0;
  auto avance = std::chrono::steady_clock::now();
  while (hecho < n) {
    if (cortada.load()) return -1;
    auto falta = std::chrono::ceil<std::chrono::milliseconds>(avance + sin_avance -
                                                              std::chrono::steady_clock::now());
    if (falta.count() <= 0) {
      vencida = true;
      WSASetLastError(WSAETIMEDOUT);
      return -1;
    }
    WSAPOLLFD f{s, POLLWRNORM, 0};
    int r = WSAPoll(&f, 1, static_cast<int>(std::min(falta, MIRAR_CORTE_MS).count()));
    if (r < 0) return -1;
    if (r == 0) continue;
    ssize_t k = c.DcmTCPConnection::write(p + hecho, n - hecho);
    if (k <= 0) return -1;
    hecho += static_cast<std::size_t>(k);
    avance = std::chrono::steady_clock::now();
  }
  return static_cast<ssize_t>(n);
}

}  // namespace zure::enchufe
