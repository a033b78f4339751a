/*
 * Builds DICOM upper-layer messages as byte strings and exchanges them over a plain TCP socket.
 * The builders nest: command elements are gathered behind a group length and wrapped by pdata,
 * while the association request assembles its own items, and both end in pdu, which adds the
 * six-byte header. Reading goes the other way, with leer_pdu splitting the stream into whole PDUs
 * and estado_de finding the status inside a command set. Asociacion ties both halves to one socket
 * and needs an accepted association before it sends anything further.
 */
#include "receptor/crudo.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cstring>

#include "comun/enchufe.hpp"

namespace crudo {

namespace {

using Reloj = std::chrono::steady_clock;

// PDU and item lengths travel big endian, while command set elements use the _le versions; 16384
// is 00 00 40 00 here and 00 40 00 00 there.
void poner16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v & 0xFF);
}
void poner32(std::string& s, std::uint32_t v) {
  poner16(s, static_cast<std::uint16_t>(v >> 16));
  poner16(s, static_cast<std::uint16_t>(v & 0xFFFF));
}
void poner16_le(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void poner32_le(std::string& s, std::uint32_t v) {
  poner16_le(s, static_cast<std::uint16_t>(v & 0xFFFF));
  poner16_le(s, static_cast<std::uint16_t>(v >> 16));
}

std::string ae(const std::string& titulo) {
  // AE title fields have a fixed width, so longer titles are cut and shorter ones padded: HOSTIL
  // gets ten spaces. Any other width would shift every field after it.
  std::string r = titulo.substr(0, 16);
  r.resize(16, ' ');
  return r;
}

// Un ítem de las PDU de asociación: tipo, reservado, largo de 16 bits y contenido.
std::string item(std::uint8_t tipo, const std::string& contenido) {
  std::string r(1, static_cast<char>(tipo));
  r += '\0';
  poner16(r, static_cast<std::uint16_t>(contenido.size()));
  return r + contenido;
}

std::string pdu(std::uint8_t tipo, const std::string& cuerpo) {
  std::string r(1, static_cast<char>(tipo));
  r += '\0';
  poner32(r, static_cast<std::uint32_t>(cuerpo.size()));
  return r + cuerpo;
}

// Un elemento de un conjunto de comando en Implicit VR Little Endian.
std::string elemento(std::uint16_t e, const std::string& valor) {
  std::string r;
  poner16_le(r, 0x0000);
  poner16_le(r, e);
  poner32_le(r, static_cast<std::uint32_t>(valor.size()));
  return r + valor;
}
std::string us(std::uint16_t e, std::uint16_t v) {
  std::string valor;
  poner16_le(valor, v);
  return elemento(e, valor);
}
std::string ui(std::uint16_t e, std::string uid) {
  // DICOM values need an even length, and UIDs are padded with a NUL: the 17 characters of
  // VERIFICACION become 18, and the element length counts the padding.
  if (uid.size() % 2) uid += '\0';
  return elemento(e, uid);
}
// El grupo 0000 con su largo delante.
std::string comando(const std::string& resto) {
  // The group length counts only the bytes after its own element, so the 12 bytes that element
  // takes are left out.
  std::string largo;
  poner32_le(largo, static_cast<std::uint32_t>(resto.size()));
  return elemento(0x0000, largo) + resto;
}

// Lee exactamente n bytes antes de `fin`.
bool leer_todo(int fd, char* destino, std::size_t n, Reloj::time_point fin) {
  // TCP may deliver fewer bytes than requested, so this loops against one fixed deadline instead
  // of restarting the wait for each piece. Zero bytes succeed at once, as for a PDU with an empty
  // body.
  while (n > 0) {
    auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(fin - Reloj::now());
    if (falta.count() <= 0) return false;
    if (!prueba::enchufe::esperar(fd, falta)) return false;
    auto k = prueba::enchufe::recibir(fd, destino, n);
    if (k <= 0) return false;
    destino += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// El estado (0000,0900) de un conjunto de comando; -1 si no está.
int estado_de(const std::string& cmd) {
  std::size_t i = 0;
  while (i + 8 <= cmd.size()) {
    // Without the unsigned cast, a byte above 0x7F could sign-extend and spoil the combined value.
    auto u8 = [&](std::size_t k) { return static_cast<unsigned char>(cmd[k]); };
    std::uint16_t e = static_cast<std::uint16_t>(u8(i + 2) | u8(i + 3) << 8);
    std::uint32_t largo =
        u8(i + 4) | u8(i + 5) << 8 | u8(i + 6) << 16 | static_cast<std::uint32_t>(u8(i + 7)) << 24;
    // The value is little endian: bytes 00 A7 give 0xA700. The bound on i + 10 keeps a truncated
    // element from being read past the end.
    if (e == 0x0900 && largo == 2 && i + 10 <= cmd.size()) return u8(i + 8) | u8(i + 9) << 8;
    i += 8 + largo;
  }
  return -1;
}

}  // namespace

std::string pedido_de_asociacion(const Pedido& p) {
  std::string cuerpo;
  poner16(cuerpo, 1);  // versión del protocolo
  poner16(cuerpo, 0);
  cuerpo += ae(p.llamado) + ae(p.llamante);
  cuerpo += std::string(32, '\0');
  cuerpo += item(0x10, p.contexto_aplicacion);
  for (const auto& c : p.contextos) {
    // A context is its id, three reserved bytes, one abstract syntax and then its transfer
    // syntaxes. Nothing is validated, so a test can propose malformed contexts.
    std::string contenido(1, static_cast<char>(c.id));
    contenido += std::string(3, '\0');
    contenido += item(0x30, c.clase);
    for (const auto& s : c.sintaxis) contenido += item(0x40, s);
    cuerpo += item(0x20, contenido);
  }
  std::string largo_maximo;
  // The largest PDU body this side says it will accept from the peer.
  poner32(largo_maximo, 16384);
  cuerpo += item(0x50, item(0x51, largo_maximo) + item(0x52, "1.2.826.0.1.3680043.10.1"));
  return pdu(0x01, cuerpo);
}

std::string liberacion() {
  return pdu(0x05, std::string(4, '\0'));
}

std::string pdata(std::uint8_t contexto, const std::string& datos, bool es_comando, bool ultimo) {
  std::string pdv;
  // The PDV length covers the context id and control byte but not itself: 100 data bytes give a
  // PDV length of 102 and a PDU length of 106.
  poner32(pdv, static_cast<std::uint32_t>(datos.size() + 2));
  pdv += static_cast<char>(contexto);
  // Bit 0 marks a command and bit 1 the last fragment: a complete command carries 3, a middle data
  // fragment 0 and the final one 2.
  pdv += static_cast<char>((es_comando ? 1 : 0) | (ultimo ? 2 : 0));
  return pdu(0x04, pdv + datos);
}

std::string comando_eco(std::uint16_t mensaje) {
  // The value 0x0101 in 0000,0800 says that no data set follows; elements go in ascending tag
  // order.
  return comando(ui(0x0002, VERIFICACION) + us(0x0100, 0x0030) + us(0x0110, mensaje) +
                 us(0x0800, 0x0101));
}

std::string comando_guardar(std::uint16_t mensaje, const std::string& clase,
                            const std::string& instancia) {
  // Here 0000,0800 differs from 0x0101, so the receiver expects data fragments after this command.
  return comando(ui(0x0002, clase) + us(0x0100, 0x0001) + us(0x0110, mensaje) + us(0x0700, 0x0000) +
                 us(0x0800, 0x0000) + ui(0x1000, instancia));
}

std::string comando_desconocido(std::uint16_t mensaje) {
  return comando(ui(0x0002, VERIFICACION) + us(0x0100, 0x0FF0) + us(0x0110, mensaje) +
                 us(0x0800, 0x0101));
}

std::string cabecera_explicita(std::uint16_t grupo, std::uint16_t elemento, const char* vr,
                               std::uint32_t largo) {
  std::string r;
  poner16_le(r, grupo);
  poner16_le(r, elemento);
  // With a VR the header takes 12 bytes, including two reserved ones before the length; without
  // it, 8.
  if (vr) {
    r += vr;
    r += std::string(2, '\0');
  }
  poner32_le(r, largo);
  return r;
}

int conectar(int puerto) {
  return prueba::enchufe::conectar(puerto);
}

int conectar_sin_bufer(int puerto) {
#ifdef _WIN32
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
#else
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
#endif
  // Antes de conectar: la ventana que se anuncia al otro lado sale de este búfer.
  int chico = 1;
  (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&chico), sizeof chico);
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dir.sin_port = htons(static_cast<std::uint16_t>(puerto));
  // The socket is closed here on failure because the caller only gets -1 and could not release it.
  if (::connect(s, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0) {
    cerrar(static_cast<int>(s));
    return -1;
  }
  return static_cast<int>(s);
}

void cortar(int fd) {
#ifdef _WIN32
  (void)::shutdown(static_cast<SOCKET>(fd), SD_BOTH);
#else
  (void)::shutdown(fd, SHUT_RDWR);
#endif
}

void cerrar(int fd) {
  prueba::enchufe::cerrar(fd);
}

bool mandar(int fd, const std::string& bytes) {
  std::size_t hecho = 0;
  while (hecho < bytes.size()) {
    auto n = prueba::enchufe::mandar(fd, bytes.data() + hecho, bytes.size() - hecho);
    if (n <= 0) return false;
    hecho += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<Pdu> leer_pdu(int fd, std::chrono::milliseconds limite) {
  // Header and body share this deadline, so a slow header leaves less time for the body.
  auto fin = Reloj::now() + limite;
  char cabecera[6];
  if (!leer_todo(fd, cabecera, sizeof cabecera, fin)) return std::nullopt;
  std::uint32_t largo = 0;
  for (int i = 2; i < 6; ++i) largo = largo << 8 | static_cast<unsigned char>(cabecera[i]);
  Pdu r;
  r.tipo = static_cast<std::uint8_t>(cabecera[0]);
  r.cuerpo.resize(largo);
  if (!leer_todo(fd, r.cuerpo.data(), largo, fin)) return std::nullopt;
  return r;
}

bool cerro_el_otro(int fd, std::chrono::milliseconds limite) {
  auto fin = Reloj::now() + limite;
  char buf[4096];
  for (;;) {
    auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(fin - Reloj::now());
    if (falta.count() <= 0) return false;
    if (!prueba::enchufe::esperar(fd, falta)) return false;
    auto k = prueba::enchufe::recibir(fd, buf, sizeof buf);
    // Zero or a negative result both count as closed; only running out of time gives false.
    if (k <= 0) return true;
  }
}

std::string extremo_local(int fd) {
  return prueba::enchufe::extremo_local(fd);
}

Asociacion::Asociacion(int puerto, const Pedido& pedido, std::chrono::milliseconds limite,
                       bool sin_bufer)
    : fd_(sin_bufer ? conectar_sin_bufer(puerto) : conectar(puerto)) {
  // Failures don't throw: aceptada_ stays false and respuesta_ keeps type 0. A rejection is stored
  // in respuesta_ too.
  if (fd_ < 0 || !mandar(fd_, pedido_de_asociacion(pedido))) return;
  auto r = leer_pdu(fd_, limite);
  if (!r) return;
  respuesta_ = *r;
  aceptada_ = r->tipo == 0x02;
}

Asociacion::~Asociacion() {
  cerrar(fd_);
}

bool Asociacion::eco(std::chrono::milliseconds limite) {
  // Context 1 is fixed, so the request must have proposed verification there with implicit VR. The
  // message number advances only on an accepted association.
  if (!aceptada_ || !mandar(fd_, pdata(1, comando_eco(mensaje_++), true, true))) return false;
  auto r = leer_pdu(fd_, limite);
  // PDV: largo (4), contexto (1), control (1) y el comando.
  return r && r->tipo == 0x04 && r->cuerpo.size() > 6 && estado_de(r->cuerpo.substr(6)) == 0;
}

bool Asociacion::mandar_instancia(std::uint8_t contexto, const std::string& clase,
                                  const std::string& instancia, const std::string& datos) {
  if (!aceptada_ ||
      !mandar(fd_, pdata(contexto, comando_guardar(mensaje_++, clase, instancia), true, true)))
    return false;
  constexpr std::size_t TROZO_B = 16 * 1024;
  for (std::size_t i = 0; i < datos.size(); i += TROZO_B) {
    // 40000 bytes go out as 16384, 16384 and 7232, with only the third marked last. An exact
    // multiple ends on a full fragment, and empty data sends none.
    bool ultimo = i + TROZO_B >= datos.size();
    if (!mandar(fd_, pdata(contexto, datos.substr(i, TROZO_B), false, ultimo))) return false;
  }
  return true;
}

int Asociacion::respuesta_de_guardar(std::chrono::milliseconds limite) {
  // Takes exactly one PDU, so replies must be read in order; an abort or a timeout gives -1.
  auto r = leer_pdu(fd_, limite);
  if (!r || r->tipo != 0x04 || r->cuerpo.size() <= 6) return -1;
  return estado_de(r->cuerpo.substr(6));
}

bool Asociacion::liberar(std::chrono::milliseconds limite) {
  if (!aceptada_ || !mandar(fd_, liberacion())) return false;
  // Read pending store replies first, or one of them would be taken for the release reply and give
  // false.
  auto r = leer_pdu(fd_, limite);
  return r && r->tipo == 0x06;
}

}  // namespace crudo
