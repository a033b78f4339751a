/*
 * Plays the sending side of one DICOM C-STORE by building the bytes of each PDU by hand. The small
 * helpers nest from the inside out: values go into items or command elements, those into a PDU,
 * and Conexion sends it whole. enviar_crudo runs the fixed sequence of association, command, data
 * set, response and release, and each step needs the one before, since the acceptance gives the
 * fragment size for what follows. Failures inside travel as exceptions and end up as text in the
 * result. PDU fields are big endian, but the command elements inside them are little endian.
 */
#include "comun/envio_crudo.hpp"

#include <algorithm>
#include <stdexcept>

#include "comun/enchufe.hpp"

namespace prueba {

namespace {

using Reloj = std::chrono::steady_clock;

void u16_be(std::string& b, std::uint16_t v) {
  b += static_cast<char>(v >> 8);
  b += static_cast<char>(v & 0xFF);
}
void u32_be(std::string& b, std::uint32_t v) {
  // Highest byte first: 65536 comes out as 00 01 00 00.
  for (int k = 3; k >= 0; --k) b += static_cast<char>((v >> (8 * k)) & 0xFF);
}
std::uint32_t leer_u32_be(const std::string& b, std::size_t i) {
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(b[i + k]);
  return v;
}

// AE titles take exactly 16 characters in the request, so a longer one is cut and a shorter one
// filled with spaces: CRUDO gets 11.
std::string ae(const std::string& t) {
  std::string r = t.substr(0, 16);
  r.resize(16, ' ');
  return r;
}

// Tipo, un byte reservado y el largo: en dos bytes para los ítems de la asociación, en cuatro
// para los PDU.
std::string con_cabecera(std::uint8_t tipo, const std::string& contenido, bool largo_de_4) {
  std::string b;
  b += static_cast<char>(tipo);
  b += '\0';
  if (largo_de_4)
    u32_be(b, static_cast<std::uint32_t>(contenido.size()));
  else
    u16_be(b, static_cast<std::uint16_t>(contenido.size()));
  return b + contenido;
}
std::string item(std::uint8_t tipo, const std::string& c) {
  return con_cabecera(tipo, c, false);
}
std::string pdu(std::uint8_t tipo, const std::string& c) {
  return con_cabecera(tipo, c, true);
}

// Un elemento del grupo de orden (siempre Implicit VR Little Endian).
std::string orden(std::uint16_t e, const std::string& valor) {
  std::string v = valor;
  // DICOM values have even length. The 25 characters of the CT class UID become 26 with the NUL,
  // and the length written below counts it.
  if (v.size() % 2) v += '\0';
  std::string b;
  b += '\0';
  b += '\0';
  b += static_cast<char>(e & 0xFF);
  b += static_cast<char>(e >> 8);
  std::uint32_t n = static_cast<std::uint32_t>(v.size());
  for (int k = 0; k < 4; ++k) b += static_cast<char>((n >> (8 * k)) & 0xFF);
  return b + v;
}
std::string u16_le(std::uint16_t v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

// Owns the socket for one association and closes it on destruction, also when an exception cuts
// the exchange short. Pass it by reference, as mandar_mensaje takes it, so that a single object
// does the closing.
class Conexion {
 public:
  explicit Conexion(int puerto) {
    // Sin Nagle: la demora medida es la del oyente, no la del ACK demorado.
    fd_ = enchufe::conectar(puerto, true);
    if (fd_ < 0) throw std::runtime_error("no se pudo conectar");
  }
  ~Conexion() { enchufe::cerrar(fd_); }

  void mandar(const std::string& b) {
    std::size_t hecho = 0;
    while (hecho < b.size()) {
      // One send may take only part of the buffer, so the loop goes on from the first byte not yet
      // taken.
      auto n = enchufe::mandar(fd_, b.data() + hecho, b.size() - hecho);
      if (n <= 0) throw std::runtime_error("el oyente cerró la conexión al mandar");
      hecho += static_cast<std::size_t>(n);
    }
  }

  // Un PDU entero: tipo y contenido.
  std::pair<std::uint8_t, std::string> recibir(std::chrono::seconds espera) {
    // The PDU header is 6 bytes: type, a reserved byte and the length from offset 2. Header and
    // content are read with a separate deadline each, so one PDU can take up to twice `espera`.
    std::string cab = leer(6, espera);
    std::uint32_t largo = leer_u32_be(cab, 2);
    // The length comes from the other side and sizes the buffer in leer, so it is capped at 64 MiB
    // before allocating.
    if (largo > (64u << 20)) throw std::runtime_error("PDU demasiado grande");
    return {static_cast<std::uint8_t>(cab[0]), leer(largo, espera)};
  }

 private:
  std::string leer(std::size_t n, std::chrono::seconds espera) {
    std::string r(n, '\0');
    std::size_t hecho = 0;
    // The deadline is fixed once for all n bytes; data arriving in small pieces does not extend
    // it.
    auto fin = Reloj::now() + espera;
    while (hecho < n) {
      auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(fin - Reloj::now());
      if (falta.count() <= 0) throw std::runtime_error("sin respuesta del oyente");
      // False covers both an expired wait and a failed one; either way the check above decides
      // whether time is left.
      if (!enchufe::esperar(fd_, falta)) continue;
      auto k = enchufe::recibir(fd_, r.data() + hecho, n - hecho);
      if (k <= 0) throw std::runtime_error("el oyente cerró la conexión");
      hecho += static_cast<std::size_t>(k);
    }
    return r;
  }

  int fd_ = -1;
};

// Presentation context identifiers are odd numbers. The same one has to appear in the proposal, in
// the check of the acceptance and in each PDV sent.
constexpr std::uint8_t CONTEXTO = 1;

std::string pedido_de_asociacion(const EnvioCrudo& e) {
  std::string c;
  u16_be(c, 1);  // versión del protocolo
  c += std::string(2, '\0');
  c += ae(e.ae_llamado) + ae(e.ae_llamante);
  c += std::string(32, '\0');
  c += item(0x10, "1.2.840.10008.3.1.1.1");
  std::string pc;
  pc += static_cast<char>(CONTEXTO);
  pc += std::string(3, '\0');
  // One abstract syntax with a single transfer syntax, so an accepted context can only mean the
  // syntax the data set is already encoded in.
  pc += item(0x30, e.clase) + item(0x40, e.sintaxis);
  c += item(0x20, pc);
  std::string largo_max;
  u32_be(largo_max, 65536);
  c += item(0x50, item(0x51, largo_max) + item(0x52, "1.2.826.0.1.3680043.9.7133.1"));
  return pdu(0x01, c);
}

// Del A-ASSOCIATE-AC: si el contexto se aceptó y el PDU más grande que recibe el oyente.
std::pair<bool, std::uint32_t> leer_aceptacion(const std::string& c) {
  bool aceptado = false;
  std::uint32_t maximo = 16384;
  // The items start after 68 fixed bytes: version 2, reserved 2, two AE titles of 16 and reserved
  // 32. Each has a 4-byte header, with the length in its last two bytes.
  for (std::size_t i = 68; i + 4 <= c.size();) {
    auto tipo = static_cast<std::uint8_t>(c[i]);
    std::size_t largo =
        (static_cast<unsigned char>(c[i + 2]) << 8) | static_cast<unsigned char>(c[i + 3]);
    // In the context item the identifier is the first byte of the content and the result the
    // third; 0 means accepted.
    if (tipo == 0x21 && largo >= 4)
      aceptado = c[i + 4] == static_cast<char>(CONTEXTO) && c[i + 6] == 0;
    if (tipo == 0x50) {
      for (std::size_t j = i + 4; j + 4 <= i + 4 + largo && j + 4 <= c.size();) {
        std::size_t l2 =
            (static_cast<unsigned char>(c[j + 2]) << 8) | static_cast<unsigned char>(c[j + 3]);
        if (static_cast<std::uint8_t>(c[j]) == 0x51 && l2 == 4) maximo = leer_u32_be(c, j + 4);
        j += 4 + l2;
      }
    }
    i += 4 + largo;
  }
  // A maximum of 0 means the listener sets no limit, so 65536 is used as a working size. If the
  // item is absent, 16384 stays.
  return {aceptado, maximo == 0 ? 65536 : maximo};
}

std::string orden_de_guardar(const EnvioCrudo& e) {
  // Elements go in ascending order. A data set type (0000,0800) other than 0x0101 announces that a
  // data set follows.
  std::string cuerpo = orden(0x0002, e.clase) + orden(0x0100, u16_le(0x0001)) +
                       orden(0x0110, u16_le(1)) + orden(0x0700, u16_le(0)) +
                       orden(0x0800, u16_le(0x0000)) + orden(0x1000, e.instancia);
  std::string largo;
  std::uint32_t n = static_cast<std::uint32_t>(cuerpo.size());
  for (int k = 0; k < 4; ++k) largo += static_cast<char>((n >> (8 * k)) & 0xFF);
  // The group length counts the bytes after its own element, so the body is built first.
  return orden(0x0000, largo) + cuerpo;
}

// P-DATA-TF con los fragmentos de un mensaje; `control` 1 para la orden, 0 para los datos.
void mandar_mensaje(Conexion& c, const std::string& m, std::uint8_t control, std::uint32_t maximo) {
  // Each PDV spends 6 bytes of the maximum: 4 of length, the context and the control byte. With
  // 16384, a message of 20000 bytes goes as 16378 and 3622.
  std::size_t trozo = std::max<std::size_t>(maximo, 1024) - 6;
  // An empty message still sends one PDV, marked as last, so the listener sees the message end.
  for (std::size_t i = 0; i < m.size() || (i == 0 && m.empty()); i += trozo) {
    std::size_t n = std::min(trozo, m.size() - i);
    bool ultimo = i + n >= m.size();
    std::string pdv;
    u32_be(pdv, static_cast<std::uint32_t>(n + 2));
    pdv += static_cast<char>(CONTEXTO);
    // Bit 1 marks the last fragment: a command ends with 3 and a data set with 2.
    pdv += static_cast<char>(control | (ultimo ? 2 : 0));
    pdv += m.substr(i, n);
    c.mandar(pdu(0x04, pdv));
    if (m.empty()) break;
  }
}

// El estado (0000,0900) de una orden recibida.
std::optional<std::uint16_t> estado_de(const std::string& orden_recibida) {
  for (std::size_t i = 0; i + 8 <= orden_recibida.size();) {
    auto u = [&](std::size_t k) { return static_cast<unsigned char>(orden_recibida[k]); };
    std::uint16_t g = u(i) | (u(i + 1) << 8), el = u(i + 2) | (u(i + 3) << 8);
    std::uint32_t largo = u(i + 4) | (u(i + 5) << 8) | (u(i + 6) << 16) | (u(i + 7) << 24);
    if (g == 0 && el == 0x0900 && largo == 2 && i + 10 <= orden_recibida.size())
      return static_cast<std::uint16_t>(u(i + 8) | (u(i + 9) << 8));
    i += 8 + largo;
  }
  return std::nullopt;
}

}  // namespace

ResultadoCrudo enviar_crudo(int puerto, const EnvioCrudo& e) {
  ResultadoCrudo r;
  try {
    Conexion c(puerto);
    c.mandar(pedido_de_asociacion(e));
    auto [tipo, cuerpo] = c.recibir(e.espera);
    if (tipo != 0x02)
      throw std::runtime_error("asociación no aceptada (PDU " + std::to_string(tipo) + ")");
    auto [aceptado, maximo] = leer_aceptacion(cuerpo);
    if (!aceptado) throw std::runtime_error("contexto no aceptado");
    r.asociado = true;
    auto t0 = Reloj::now();
    mandar_mensaje(c, orden_de_guardar(e), 1, maximo);
    mandar_mensaje(c, e.conjunto, 0, maximo);
    // La respuesta puede venir en varios PDV; basta la orden.
    std::string respuesta;
    for (bool completa = false; !completa;) {
      auto [t, p] = c.recibir(e.espera);
      if (t != 0x04)
        throw std::runtime_error("respuesta inesperada (PDU " + std::to_string(t) + ")");
      // The PDV length counts the context and control bytes, so the fragment is largo - 2 bytes
      // from i + 6, and the next PDV starts at i + 4 + largo.
      for (std::size_t i = 0; i + 6 <= p.size() && !completa;) {
        std::uint32_t largo = leer_u32_be(p, i);
        respuesta += p.substr(i + 6, largo - 2);
        completa = (p[i + 5] & 2) != 0;
        i += 4 + largo;
      }
    }
    r.demora = std::chrono::duration_cast<std::chrono::milliseconds>(Reloj::now() - t0);
    r.estado = estado_de(respuesta);
    // State and delay are stored before the release, so if the release fails the result holds them
    // together with the error.
    c.mandar(pdu(0x05, std::string(4, '\0')));
    (void)c.recibir(e.espera);
  } catch (const std::exception& ex) {
    r.error = ex.what();
  }
  return r;
}

}  // namespace prueba
