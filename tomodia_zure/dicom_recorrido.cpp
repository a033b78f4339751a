#include "tomodia_zure/dicom_recorrido.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace zure::dicom {

namespace {

constexpr std::uint32_t ITEM = etiqueta(0xFFFE, 0xE000);
constexpr std::uint32_t FIN_DE_ITEM = etiqueta(0xFFFE, 0xE00D);
constexpr std::uint32_t FIN_DE_SECUENCIA = etiqueta(0xFFFE, 0xE0DD);
constexpr std::uint32_t PIXELES = etiqueta(0x7FE0, 0x0010);
constexpr std::uint32_t LARGO_INDEFINIDO = 0xFFFFFFFF;

// VR con el largo en cuatro bytes (y dos reservados antes) en la sintaxis explícita.
constexpr std::string_view VR_DE_LARGO_4[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                              "SV", "UC", "UN", "UR", "UT", "UV"};
// VR de texto o de números: lo único que se aparta para DCMTK.
constexpr std::string_view VR_APARTABLES[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL",
                                              "IS", "LO", "LT", "PN", "SH", "SL", "SS", "ST", "SV",
                                              "TM", "UC", "UI", "UL", "UR", "US", "UT", "UV"};

template <std::size_t N>
bool esta_en(std::string_view vr, const std::string_view (&lista)[N]) {
  return std::find(std::begin(lista), std::end(lista), vr) != std::end(lista);
}

bool es_letra(char c) {
  return c >= 'A' && c <= 'Z';
}

// Un VR que no está en la tabla pero tiene forma de VR es uno nuevo: DICOM le da el largo de
// cuatro bytes.
bool largo_de_4(std::string_view vr) {
  static constexpr std::string_view DE_2[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT",
                                              "FD", "FL", "IS", "LO", "LT", "PN", "SH",
                                              "SL", "SS", "ST", "TM", "UI", "UL", "US"};
  return esta_en(vr, VR_DE_LARGO_4) || !esta_en(vr, DE_2);
}

std::uint16_t u16(const std::string& b, std::size_t i, bool be) {
  auto x = static_cast<unsigned char>(b[i]), y = static_cast<unsigned char>(b[i + 1]);
  return static_cast<std::uint16_t>(be ? (x << 8) | y : (y << 8) | x);
}
std::uint32_t u32(const std::string& b, std::size_t i, bool be) {
  std::uint32_t a = u16(b, i, be), c = u16(b, i + 2, be);
  return be ? (a << 16) | c : (c << 16) | a;
}

const std::string MOTIVO_ANIDADO =
    "tiene secuencias anidadas a más de " + std::to_string(MAX_NIVELES) + " niveles";
const std::string MOTIVO_TOPE = "la cabecera pasa de " + std::to_string(TOPE_B >> 20) +
                                " MB sin llegar a los datos del estudio";
const std::string MOTIVO_APARTADOS =
    "la cabecera tiene más de " + std::to_string(MAX_APARTADOS) + " atributos";
const std::string MOTIVO_DANADO = "la cabecera DICOM está dañada";
const std::string MOTIVO_CORTADO = "el archivo termina a mitad de una secuencia";
const std::string MOTIVO_DANADO_DESPUES = "el archivo está dañado más allá de la cabecera";
const std::string MOTIVO_INCOMPLETO = "el archivo termina antes que su último elemento";

}  // namespace

Recorrido::Recorrido(Codigo codigo, std::uint32_t fin, Diccionario diccionario, bool hasta_el_final)
    : codigo_(codigo), fin_(fin), diccionario_(diccionario), hasta_el_final_(hasta_el_final) {}

// Antes del final de la cabecera, un rechazo; después, el resto del conjunto está dañado.
void Recorrido::rechazar(std::string motivo) {
  if (estado_ == Estado::falta) {
    estado_ = Estado::rechazado;
    motivo_ = std::move(motivo);
  } else if (quiere_mas() && vio_pixeles_ && pila_.empty()) {
    // Basura después de los píxeles (relleno de algunos equipos): lo que se lee de la instancia ya
    // estaba entero, y nadie lee lo que sigue.
    final_ = Final::entero;
  } else if (quiere_mas()) {
    final_ = Final::danado;
    motivo_final_ = motivo == MOTIVO_DANADO ? MOTIVO_DANADO_DESPUES : std::move(motivo);
  }
}

bool Recorrido::implicito() const {
  return codigo_ == Codigo::implicita_le || (!pila_.empty() && pila_.back().implicito);
}

// Un elemento nuevo no puede pasar del final de ningún contenedor de largo conocido.
std::uint64_t Recorrido::limite() const {
  return pila_.empty() ? INDEFINIDO : pila_.back().limite;
}

bool Recorrido::abrir(Contenedor c) {
  c.implicito = c.implicito || (!pila_.empty() && pila_.back().implicito);
  c.limite = std::min(c.fin, limite());
  if (c.fin != INDEFINIDO && c.fin > limite()) {
    rechazar(MOTIVO_DANADO);
    return false;
  }
  if (!c.item && ++niveles_ > MAX_NIVELES) {
    rechazar(MOTIVO_ANIDADO);
    return false;
  }
  pila_.push_back(c);
  return true;
}

void Recorrido::cerrar() {
  if (!pila_.back().item) --niveles_;
  pila_.pop_back();
}

bool Recorrido::cerrar_los_terminados() {
  while (!pila_.empty() && pos_ >= pila_.back().limite) {
    // Terminó un contenedor de más afuera con uno de largo indefinido todavía abierto adentro.
    if (pos_ > pila_.back().limite || pila_.back().fin == INDEFINIDO) {
      rechazar(MOTIVO_DANADO);
      return false;
    }
    cerrar();
  }
  return true;
}

std::size_t Recorrido::largo_de_cabecera() const {
  if (cabecera_.size() < 6) return 8;
  bool be = codigo_ == Codigo::explicita_be && !implicito();
  if (u16(cabecera_, 0, be) == 0xFFFE || implicito()) return 8;
  return largo_de_4(std::string_view(cabecera_).substr(4, 2)) ? 12 : 8;
}

void Recorrido::agregar(const char* bytes, std::size_t n) {
  std::size_t i = 0;
  while (i < n && quiere_mas()) {
    if (estado_ == Estado::falta && para_el_tope() > TOPE_B) {
      rechazar(MOTIVO_TOPE);
      break;
    }
    if (saltar_ > 0 || por_apartar_ > 0) {
      std::uint64_t& resta = saltar_ > 0 ? saltar_ : por_apartar_;
      auto k = static_cast<std::size_t>(std::min<std::uint64_t>(resta, n - i));
      if (&resta == &por_apartar_) {
        apartado_.append(bytes + i, k);
        analizados_ += k;
      }
      resta -= k;
      pos_ += k;
      i += k;
      continue;
    }
    if (cabecera_.empty() && !cerrar_los_terminados()) break;
    std::size_t falta = largo_de_cabecera() - cabecera_.size();
    auto k = std::min(falta, n - i);
    cabecera_.append(bytes + i, k);
    pos_ += k;
    analizados_ += k;
    i += k;
    if (cabecera_.size() == largo_de_cabecera()) procesar_cabecera();
  }
  if (estado_ == Estado::falta && para_el_tope() > TOPE_B) rechazar(MOTIVO_TOPE);
}

void Recorrido::procesar_cabecera() {
  std::string cab = std::move(cabecera_);
  cabecera_.clear();
  const bool imp = implicito();
  const bool be = codigo_ == Codigo::explicita_be && !imp;
  const std::uint16_t g = u16(cab, 0, be), e = u16(cab, 2, be);
  const std::uint32_t t = etiqueta(g, e);
  const bool explicito = !imp && g != 0xFFFE;
  std::string_view vr = explicito ? std::string_view(cab).substr(4, 2) : std::string_view();
  const std::uint32_t largo =
      !explicito || cab.size() == 12 ? u32(cab, cab.size() - 4, be) : u16(cab, 6, be);
  Contenedor* arriba = pila_.empty() ? nullptr : &pila_.back();

  // Dentro de una secuencia solo hay ítems y su delimitador.
  if (arriba && !arriba->item) {
    if (t == ITEM && arriba->fragmentos) {
      if (largo == LARGO_INDEFINIDO || pos_ + largo > limite()) return rechazar(MOTIVO_DANADO);
      saltar_ = largo;
    } else if (t == ITEM) {
      Contenedor c;
      c.item = true;
      c.fin = largo == LARGO_INDEFINIDO ? INDEFINIDO : pos_ + largo;
      abrir(c);
    } else if (t == FIN_DE_SECUENCIA && arriba->fin == INDEFINIDO) {
      cerrar();
    } else {
      rechazar(MOTIVO_DANADO);
    }
    return;
  }
  if (t == FIN_DE_ITEM) {
    if (!arriba || arriba->fin != INDEFINIDO) return rechazar(MOTIVO_DANADO);
    cerrar();
    return;
  }
  if (g == 0xFFFE) return rechazar(MOTIVO_DANADO);
  if (!arriba && t > fin_ && estado_ == Estado::falta) {
    // Aquí termina la cabecera; lo que sigue es de otro (o de nadie), salvo que se recorra hasta
    // el final: entonces este elemento se sigue mirando, sin apartar nada.
    estado_ = Estado::listo;
    if (!hasta_el_final_) {
      pos_ -= cab.size();
      return;
    }
    decidido_en_ = pos_ - cab.size();
  }
  if (explicito && !(es_letra(vr[0]) && es_letra(vr[1]))) return rechazar(MOTIVO_DANADO);
  if (!arriba) {
    vio_filas_ = vio_filas_ || t == etiqueta(0x0028, 0x0010);
    vio_pixeles_ = vio_pixeles_ || (g == 0x7FE0 && (e == 0x0008 || e == 0x0009 || e == 0x0010));
  }

  if (largo == LARGO_INDEFINIDO) {
    Contenedor c;
    c.fin = INDEFINIDO;
    if (!explicito) {
      c.fragmentos = t == PIXELES;
    } else if (vr == "UN") {
      c.implicito = true;  // una secuencia escrita como UN va en implícita (DICOM PS3.5, 6.2.2)
    } else if (vr == "OB" || vr == "OW") {
      c.fragmentos = true;
    } else if (vr != "SQ") {
      return rechazar(MOTIVO_DANADO);
    }
    abrir(c);
    return;
  }
  const std::string_view tipo = explicito ? vr : diccionario_(g, e);
  if (pos_ + largo > limite()) return rechazar(MOTIVO_DANADO);
  if (tipo == "SQ") {
    Contenedor c;
    c.fin = pos_ + largo;
    abrir(c);
    return;
  }
  // Solo lo de primer nivel, del estándar (grupo par) y corto: ahí está todo lo que se usa.
  if (!arriba && estado_ == Estado::falta && esta_en(tipo, VR_APARTABLES) && g % 2 == 0 &&
      largo <= MAX_VALOR_APARTADO_B) {
    if (++apartados_ > MAX_APARTADOS) return rechazar(MOTIVO_APARTADOS);
    if (apartado_.size() + cab.size() + largo > TOPE_APARTADO_B) return rechazar(MOTIVO_TOPE);
    inicio_apartado_ = apartado_.size();
    apartado_ += cab;
    por_apartar_ = largo;
    return;
  }
  saltar_ = largo;
}

void Recorrido::terminar() {
  if (estado_ == Estado::listo) return terminar_el_resto();
  if (estado_ != Estado::falta) return;
  if (saltar_ == 0 && por_apartar_ == 0 && cabecera_.empty() && !cerrar_los_terminados()) return;
  const bool cortado = saltar_ > 0 || por_apartar_ > 0 || !cabecera_.empty() || !pila_.empty();
  cabecera_cortada_ = cortado;
  // Hasta el final, un conjunto cortado en cualquier lugar es uno incompleto, no uno ilegible: lo
  // leído de la cabecera vale, y quien lo pidió decide si espera el resto.
  if (!pila_.empty() && !hasta_el_final_) return rechazar(MOTIVO_CORTADO);
  // Un último elemento cortado en el primer nivel se deja afuera: lo anterior está entero.
  if (por_apartar_ > 0) apartado_.resize(inicio_apartado_);
  estado_ = Estado::listo;
  decidido_en_ = pos_;
  if (!hasta_el_final_) return;
  final_ = cortado ? Final::cortado : Final::entero;
  if (cortado) motivo_final_ = pila_.empty() ? MOTIVO_INCOMPLETO : MOTIVO_CORTADO;
}

// El conjunto terminó con la cabecera ya leída: entero si terminó justo después de un elemento y
// con todo lo abierto cerrado.
void Recorrido::terminar_el_resto() {
  if (!quiere_mas()) return;
  // Unos bytes sueltos después de los píxeles son relleno, como arriba.
  if (saltar_ == 0 && por_apartar_ == 0 && !cabecera_.empty() && vio_pixeles_ && pila_.empty()) {
    final_ = Final::entero;
    return;
  }
  if (saltar_ > 0 || por_apartar_ > 0 || !cabecera_.empty()) {
    final_ = Final::cortado;
    motivo_final_ = MOTIVO_INCOMPLETO;
    return;
  }
  if (!cerrar_los_terminados()) return;  // dañado
  if (!pila_.empty()) {
    final_ = Final::cortado;
    motivo_final_ = MOTIVO_CORTADO;
    return;
  }
  final_ = Final::entero;
}

// ---- Inflado ----

struct Inflado::Z {
  z_stream z{};
  bool iniciado = false;
  ~Z() {
    if (iniciado) inflateEnd(&z);
  }
};

Inflado::Inflado() : z_(std::make_unique<Z>()) {
  // DICOM comprime sin la cabecera de zlib (deflate crudo).
  z_->iniciado = inflateInit2(&z_->z, -MAX_WBITS) == Z_OK;
}

Inflado::~Inflado() = default;

bool Inflado::agregar(const char* bytes, std::size_t n, Recorrido& recorrido) {
  if (!z_->iniciado) return false;
  if (terminado_) return true;  // lo que sigue al final del flujo no es del conjunto
  std::array<char, 16 * 1024> salida;
  z_stream& z = z_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
  z.avail_in = static_cast<uInt>(n);
  while (recorrido.estado() == Estado::falta) {
    z.next_out = reinterpret_cast<Bytef*>(salida.data());
    z.avail_out = static_cast<uInt>(salida.size());
    int r = inflate(&z, Z_NO_FLUSH);
    std::size_t hechos = salida.size() - z.avail_out;
    if (hechos > 0) recorrido.agregar(salida.data(), hechos);
    if (r == Z_STREAM_END) {
      terminado_ = true;
      return true;
    }
    if (r != Z_OK && r != Z_BUF_ERROR) return false;
    // Sin más entrada y sin salida pendiente: espera los bytes que siguen.
    if (z.avail_in == 0 && z.avail_out != 0) break;
    if (r == Z_BUF_ERROR) break;
  }
  return true;
}

}  // namespace zure::dicom
