// Los sockets del receptor en POSIX: poll, fcntl y las esperas de lectura del socket.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "tomodia_zure/receptor/enchufe.hpp"

namespace zure::enchufe {

namespace {

// Cada cuánto una lectura bloqueada vuelve a mirar su plazo.
constexpr std::chrono::seconds LECTURA_S{1};
constexpr std::chrono::milliseconds LECTURA_MS{LECTURA_S};

void poner_espera_de_lectura(int s, std::chrono::seconds espera) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(espera.count());
  (void)setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// La lectura que acaba de fallar volvió por la espera del socket, sin datos ni error de la red.
bool se_vencio_la_espera() {
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

// "ip:puerto" del otro lado, para los avisos.
std::string extremo_de(const sockaddr_in& dir) {
  const auto* b = reinterpret_cast<const unsigned char*>(&dir.sin_addr);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]) + ":" + std::to_string(ntohs(dir.sin_port));
}

// El acuse de lo leído sale ya, no con la demora de TCP (hasta 40 ms): un equipo con el algoritmo
// de Nagle no manda su siguiente trozo pequeño hasta recibirlo, y con la demora iría a unas
// decenas de imágenes por segundo. Linux vuelve a demorar los acuses por su cuenta: se pide de
// nuevo después de cada lectura.
void acusar_ya(int s) {
#ifdef TCP_QUICKACK
  int uno = 1;
  (void)setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &uno, sizeof uno);
#else
  (void)s;
#endif
}

}  // namespace

// Apagar despierta a quien espera en el puerto (despertar_la_escucha): esto es solo el respaldo.
const std::chrono::milliseconds PUERTA_MS{1000};

int sondear(Sondeo* p, std::size_t n, int ms) {
  // Casi siempre son dos (la conexión y el puerto): sin pedir memoria.
  pollfd pocos[4];
  std::vector<pollfd> muchos;
  pollfd* fds = pocos;
  if (n > std::size(pocos)) {
    muchos.resize(n);
    fds = muchos.data();
  }
  for (std::size_t i = 0; i < n; ++i) fds[i] = pollfd{p[i].s, POLLIN, 0};
  int r = ::poll(fds, static_cast<nfds_t>(n), ms);
  for (std::size_t i = 0; i < n; ++i) p[i].listo = r >= 0 && fds[i].revents != 0;
  return r;
}

void cerrar_socket(int s) {
  (void)::close(s);
}

bool poner_sin_bloqueo(int s, bool sin) {
  int f = ::fcntl(s, F_GETFL);
  if (f < 0) return false;
  return ::fcntl(s, F_SETFL, sin ? (f | O_NONBLOCK) : (f & ~O_NONBLOCK)) == 0;
}

void poner_sin_demora(int s) {
  int uno = 1;
  (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
}

bool lee_sin_esperar() {
  return true;
}

bool leer_ya(int s, void* buf, std::size_t n, ssize_t& k) {
  // Casi siempre ya llegó lo que se lee: entonces no hace falta esperar a nadie.
  k = ::recv(s, buf, n, MSG_DONTWAIT);
  if (k > 0) acusar_ya(s);
  return k >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

long recibir(int s, char* buf, std::size_t n, bool sin_esperar) {
  auto k = ::recv(s, buf, n, sin_esperar ? MSG_DONTWAIT : 0);
  if (k > 0) acusar_ya(s);
  return static_cast<long>(k);
}

bool no_habia_nada() {
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

int aceptar_socket(int escucha, std::string& extremo) {
  sockaddr_in dir{};
  socklen_t largo = sizeof dir;
  auto* d = reinterpret_cast<sockaddr*>(&dir);
#ifdef __linux__
  int s = ::accept4(escucha, d, &largo, SOCK_CLOEXEC);
#else
  int s = ::accept(escucha, d, &largo);
#endif
  if (s == DCMNET_INVALID_SOCKET) return s;
#ifndef __linux__
  // Fuera de Linux la conexión hereda el modo sin bloqueo del puerto.
  (void)poner_sin_bloqueo(s, false);
  (void)::fcntl(s, F_SETFD, FD_CLOEXEC);
#endif
  extremo = extremo_de(dir);
  return s;
}

bool fallo_de_la_conexion() {
  return no_habia_nada() || errno == ECONNABORTED || errno == EPROTO;
}

// Todavía se puede escribir: sale el A-ABORT.
void cortar_lectura(int s) {
  (void)::shutdown(s, SHUT_RD);
}

void cortar(int s) {
  (void)::shutdown(s, SHUT_RDWR);
}

void despertar_la_escucha(int escucha) {
  (void)::shutdown(escucha, SHUT_RDWR);
}

// La espera del socket es corta y fija (LECTURA_S): el plazo lo mira cada lectura al volver.
// Cortar el socket despierta la lectura bloqueada: `cortada` no hace falta.
ssize_t leer_con_espera(DcmTCPConnection& c, int s, void* buf, std::size_t n,
                        std::chrono::steady_clock::time_point plazo, int& puesta,
                        const std::atomic<bool>&) {
  // DCMTK pone su propia espera después de crear la conexión: la nuestra va en la primera lectura.
  if (puesta < 0) {
    poner_espera_de_lectura(s, LECTURA_S);
    puesta = static_cast<int>(LECTURA_S.count());
  }
  for (;;) {
    ssize_t k = c.DcmTCPConnection::read(buf, n);
    if (k > 0) acusar_ya(s);
    if (k >= 0 || !se_vencio_la_espera() || std::chrono::steady_clock::now() >= plazo) return k;
  }
}

// Sin esperar en send: un send que bloquea espera a que quepa todo, y no se sabría si avanzó.
ssize_t escribir_con_plazo(DcmTCPConnection&, int s, const void* buf, std::size_t n,
                           std::chrono::milliseconds sin_avance, const std::atomic<bool>& cortada,
                           bool& vencida) {
  const auto* p = static_cast<const char*>(buf);
  std::size_t hecho = 0;
  auto avance = std::chrono::steady_clock::now();
  while (hecho < n) {
    ssize_t k = ::send(s, p + hecho, n - hecho, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (k > 0) {
      hecho += static_cast<std::size_t>(k);
      avance = std::chrono::steady_clock::now();
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k == 0 || !se_vencio_la_espera() || cortada.load()) return -1;
    auto falta = std::chrono::ceil<std::chrono::milliseconds>(avance + sin_avance -
                                                              std::chrono::steady_clock::now());
    if (falta.count() <= 0) {
      vencida = true;
      errno = ETIMEDOUT;
      return -1;
    }
    // A lo sumo LECTURA_S por vez: así se ve a tiempo la marca de corte.
    pollfd f{s, POLLOUT, 0};
    auto ms = std::min<std::int64_t>(falta.count(), LECTURA_MS.count());
    if (::poll(&f, 1, static_cast<int>(ms)) < 0 && errno != EINTR) return -1;
  }
  return static_cast<ssize_t>(n);
}

}  // namespace zure::enchufe
