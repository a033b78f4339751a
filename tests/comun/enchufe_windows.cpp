/*
 * Gives the tests the same int-based TCP sockets on Winsock. Each new socket passes through nuevo,
 * which starts Winsock first, and como_int and como_socket translate between the system's handle
 * and the int the callers hold. Failed socket calls are turned into -1 or an empty string, while a
 * failed Winsock start throws. The caller owns each socket and ends it with cerrar.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>

#include "comun/enchufe.hpp"

namespace prueba::enchufe {

namespace {

sockaddr_in local(int puerto) {
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_port = htons(static_cast<u_short>(puerto));
  ::inet_pton(AF_INET, "127.0.0.1", &dir.sin_addr);
  return dir;
}

// Winsock se inicia una vez por proceso, antes del primer socket.
SOCKET nuevo() {
  // The initializer of a local static runs once even if several threads arrive together, and its
  // result is kept, so after a failed start later calls throw as well.
  static const bool lista = [] {
    WSADATA datos;
    return WSAStartup(MAKEWORD(2, 2), &datos) == 0;
  }();
  if (!lista) throw std::runtime_error("WSAStartup");
  return ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
}

int como_int(SOCKET s) {
  // INVALID_SOCKET is an unsigned value, so it is mapped by hand to the -1 that callers test for
  // with s < 0.
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
SOCKET como_socket(int s) {
  return static_cast<SOCKET>(s);
}

}  // namespace

int conectar(int puerto, bool sin_demora) {
  SOCKET s = nuevo();
  if (s == INVALID_SOCKET) return -1;
  auto dir = local(puerto);
  if (::connect(s, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0) {
    ::closesocket(s);
    return -1;
  }
  BOOL uno = TRUE;
  if (sin_demora)
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&uno), sizeof uno);
  return como_int(s);
}

int escuchar(int& puerto, bool en_todas) {
  SOCKET s = nuevo();
  if (s == INVALID_SOCKET) return -1;
  auto dir = local(0);
  if (en_todas) dir.sin_addr.s_addr = htonl(INADDR_ANY);
  int largo = sizeof dir;
  // The order matters: port 0 is resolved by bind, and only then can getsockname report the number
  // that goes into puerto.
  if (::bind(s, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0 || ::listen(s, 4) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&dir), &largo) != 0) {
    ::closesocket(s);
    return -1;
  }
  puerto = ntohs(dir.sin_port);
  return como_int(s);
}

int aceptar(int escucha) {
  return como_int(::accept(como_socket(escucha), nullptr, nullptr));
}

void cerrar(int s) {
  if (s >= 0) ::closesocket(como_socket(s));
}

long mandar(int s, const char* datos, std::size_t n) {
  return ::send(como_socket(s), datos, static_cast<int>(n), 0);
}

long recibir(int s, char* destino, std::size_t n) {
  return ::recv(como_socket(s), destino, static_cast<int>(n), 0);
}

int esperar(const std::vector<int>& sockets, std::vector<bool>& listos,
            std::chrono::milliseconds limite) {
  std::vector<WSAPOLLFD> p;
  for (int s : sockets) p.push_back({como_socket(s), POLLRDNORM, 0});
  int n = ::WSAPoll(p.data(), static_cast<ULONG>(p.size()), static_cast<INT>(limite.count()));
  listos.assign(sockets.size(), false);
  for (std::size_t i = 0; i < p.size(); ++i)
    listos[i] = (p[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
  return n == SOCKET_ERROR ? -1 : n;
}

std::string extremo_local(int s) {
  sockaddr_storage dir{};
  int largo = sizeof dir;
  char ip[NI_MAXHOST] = {}, puerto[NI_MAXSERV] = {};
  if (::getsockname(como_socket(s), reinterpret_cast<sockaddr*>(&dir), &largo) != 0 ||
      ::getnameinfo(reinterpret_cast<sockaddr*>(&dir), largo, ip, sizeof ip, puerto, sizeof puerto,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return {};
  return std::string(ip) + ":" + puerto;
}

}  // namespace prueba::enchufe
