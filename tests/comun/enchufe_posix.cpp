/*
 * Gives the tests IPv4 TCP sockets on POSIX, handed around as bare int descriptors. A caller gets
 * one from conectar, or from escuchar followed by aceptar, waits in esperar, and moves bytes with
 * mandar and recibir. Nothing here keeps track of open sockets, so the caller owns each descriptor
 * and ends it with cerrar.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "comun/enchufe.hpp"

namespace prueba::enchufe {

namespace {

sockaddr_in local(int puerto) {
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dir.sin_port = htons(static_cast<std::uint16_t>(puerto));
  return dir;
}

}  // namespace

int conectar(int puerto, bool sin_demora) {
  // Close-on-exec keeps the socket out of programs the tests launch; an inherited copy would hold
  // the connection open after cerrar.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  auto dir = local(puerto);
  if (::connect(s, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0) {
    ::close(s);
    return -1;
  }
  int uno = 1;
  if (sin_demora) ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
  return s;
}

int escuchar(int& puerto, bool en_todas) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  auto dir = local(0);
  if (en_todas) dir.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t largo = sizeof dir;
  // Binding to port 0 makes the system choose, so getsockname has to follow bind to put the real
  // port in dir.
  if (::bind(s, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0 || ::listen(s, 4) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&dir), &largo) != 0) {
    ::close(s);
    return -1;
  }
  puerto = ntohs(dir.sin_port);
  return s;
}

int aceptar(int escucha) {
  return ::accept4(escucha, nullptr, nullptr, SOCK_CLOEXEC);
}

void cerrar(int s) {
  if (s >= 0) ::close(s);
}

long mandar(int s, const char* datos, std::size_t n) {
  return ::send(s, datos, n, MSG_NOSIGNAL);
}

long recibir(int s, char* destino, std::size_t n) {
  return ::recv(s, destino, n, 0);
}

int esperar(const std::vector<int>& sockets, std::vector<bool>& listos,
            std::chrono::milliseconds limite) {
  std::vector<pollfd> p;
  for (int s : sockets) p.push_back({s, POLLIN, 0});
  int n = ::poll(p.data(), p.size(), static_cast<int>(limite.count()));
  listos.assign(sockets.size(), false);
  // A hangup or an error counts as ready, so the caller goes on to recibir and learns of it there.
  for (std::size_t i = 0; i < p.size(); ++i)
    listos[i] = (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  return n;
}

std::string extremo_local(int s) {
  sockaddr_in dir{};
  socklen_t largo = sizeof dir;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&dir), &largo) != 0) return {};
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &dir.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(dir.sin_port));
}

}  // namespace prueba::enchufe
