// Lectura de cabeceras con DCMTK, detrás del recorrido acotado de dicom_recorrido.cpp: DCMTK
// solo lee la lista plana de elementos de primer nivel que el recorrido apartó. Ningún otro
// archivo fuera del receptor incluye DCMTK.

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/oflog/oflog.h>

#include "tomodia_zure/dicom.hpp"
#include "tomodia_zure/dicom_recorrido.hpp"
#include "tomodia_zure/juegos_de_caracteres.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure {

struct Cabecera::Datos {
  DcmDataset ds;
  std::string sintaxis;
  std::string juego;  // Specific Character Set, tal cual
  // Los elementos apartados tal como venían, y cómo están escritos: los UID se leen de aquí.
  std::string crudo;
  dicom::Codigo codigo = dicom::Codigo::explicita_le;
};

namespace {

// Size of each read, and also the most that leer_meta gets to see. Its error message says 64 KB,
// so the two must change together.
constexpr std::size_t TROZO = 64 * 1024;

// Both ways into a read come through here before DCMTK parses anything. The log level is global to
// the process, so this silences DCMTK for its other users too.
void preparar_dcmtk() {
  static std::once_flag una_vez;
  // DCMTK avisa por su cuenta en stderr de cada lectura parcial; esos avisos no le sirven a
  // nadie en la consola de la clínica.
  std::call_once(una_vez, [] { OFLog::configure(OFLogger::OFF_LOG_LEVEL); });
}

// Llena `destino` hasta n bytes salvo fin del flujo.
std::size_t leer_completo(const LectorDeBytes& leer, char* destino, std::size_t n) {
  std::size_t total = 0;
  // The reader may give fewer bytes than asked without being at the end. Looping until 0 makes a
  // total below n mean end of stream, which leer_cabecera relies on.
  while (total < n) {
    std::size_t k = leer(destino + total, n - total);
    if (k == 0) break;
    total += k;
  }
  return total;
}

// La etiqueta de una palabra clave. DCMTK la busca recorriendo el diccionario entero (medio
// milisegundo por búsqueda, y el receptor y la carpeta buscan varias por archivo): se recuerdan
// las ya encontradas.
std::optional<DcmTagKey> etiqueta_de(std::string_view palabra_clave) {
  static std::mutex mx;
  static std::map<std::string, DcmTagKey, std::less<>> vistas;
  {
    // The lock is released before the slow dictionary search, so other threads are not held up by
    // it. Two threads may then search for the same keyword; emplace keeps the first result.
    std::lock_guard g(mx);
    auto it = vistas.find(palabra_clave);
    if (it != vistas.end()) return it->second;
  }
  DcmTag etiqueta;
  std::string nombre(palabra_clave);
  // A keyword that is not found is not remembered, so asking for it again repeats the whole
  // search.
  if (DcmTag::findTagFromName(nombre.c_str(), etiqueta).bad()) return std::nullopt;
  std::lock_guard g(mx);
  vistas.emplace(std::move(nombre), etiqueta.getXTag());
  return etiqueta.getXTag();
}

// Para la sintaxis implícita, que no trae el VR: el del diccionario ("??" si no lo conoce).
std::string_view vr_del_diccionario(std::uint16_t grupo, std::uint16_t elemento) {
  return DcmVR(DcmTag(grupo, elemento).getEVR()).getVRName();
}

// Los VR cuyo texto usa el juego de caracteres declarado (los demás son ASCII por definición).
bool usa_el_juego(DcmEVR vr) {
  return vr == EVR_SH || vr == EVR_LO || vr == EVR_ST || vr == EVR_LT || vr == EVR_PN ||
         vr == EVR_UC || vr == EVR_UT;
}

std::string texto_del_elemento(DcmElement& elemento, const std::string& juego) {
  DcmEVR vr = elemento.ident();
  if (usa_el_juego(vr)) {
    // The raw characters are taken with their length, so conversion to UTF-8 is left to
    // texto_en_utf8 and a null inside the value does not cut it short.
    char* crudo = nullptr;
    Uint32 largo = 0;
    if (elemento.getString(crudo, largo).bad() || crudo == nullptr) return {};
    std::string t = texto_en_utf8(std::string_view(crudo, largo), juego, vr == EVR_PN);
    // El relleno del final no es del valor (un nulo, de los equipos que se equivocan, ya se fue
    // con los caracteres de control).
    while (!t.empty() && (t.back() == ' ')) t.pop_back();
    return t;
  }
  OFString valor;
  // The array form gives all the values joined by "\", and writes binary numbers as text. A failed
  // read gives an empty string, as above.
  if (elemento.getOFStringArray(valor).bad()) return {};
  return utf8_o_latin1(std::string_view(valor.c_str(), valor.length()));
}

// El valor tal como vino del elemento (grupo, elemento) de la lista plana apartada; nullopt si no
// está. DCMTK, al leer un UI, le quita todos los blancos de adentro ("1.2.3 4" sería "1.2.34", el
// UID de otra instancia), y eso solo se apaga para todo el proceso; por eso los UID se leen aquí.
std::optional<std::string_view> valor_crudo(std::string_view b, dicom::Codigo codigo,
                                            std::uint16_t grupo, std::uint16_t elemento) {
  const bool be = codigo == dicom::Codigo::explicita_be;
  auto u16 = [&](std::size_t i) {
    auto a = static_cast<unsigned char>(b[i]), c = static_cast<unsigned char>(b[i + 1]);
    return static_cast<std::uint16_t>(be ? (a << 8) | c : a | (c << 8));
  };
  auto u32 = [&](std::size_t i) {
    return be ? (std::uint32_t{u16(i)} << 16) | u16(i + 2)
              : std::uint32_t{u16(i)} | (std::uint32_t{u16(i + 2)} << 16);
  };
  std::size_t i = 0;
  while (i + 8 <= b.size()) {
    const std::uint16_t g = u16(i), e = u16(i + 2);
    std::size_t cab = 8;
    std::uint32_t largo = 0;
    if (codigo == dicom::Codigo::implicita_le) {
      largo = u32(i + 4);
    } else {
      const std::string_view vr = b.substr(i + 4, 2);
      static constexpr std::string_view LARGO_4[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                                     "SV", "UC", "UN", "UR", "UT", "UV"};
      if (std::find(std::begin(LARGO_4), std::end(LARGO_4), vr) != std::end(LARGO_4)) {
        if (i + 12 > b.size()) return std::nullopt;
        cab = 12;
        largo = u32(i + 8);
      } else {
        largo = u16(i + 6);
      }
    }
    if (largo > b.size() - i - cab) return std::nullopt;
    if (g == grupo && e == elemento) return b.substr(i + cab, largo);
    i += cab + largo;
  }
  return std::nullopt;
}

// Un UID como texto: sin el relleno del final (nulos o blancos) y con todo byte que no es ASCII
// visible, y el propio "%", escrito como "%XX". Así dos UID distintos nunca dan el mismo texto (ni
// el mismo nombre en la cola) y el texto no trae caracteres de control.
std::string texto_de_uid(std::string_view crudo) {
  while (!crudo.empty() && (crudo.back() == '\0' || crudo.back() == ' ')) crudo.remove_suffix(1);
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string r;
  for (char c : crudo) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E || c == '%') {
      r.push_back('%');
      r.push_back(HEX[u >> 4]);
      r.push_back(HEX[u & 0xF]);
    } else {
      r.push_back(c);
    }
  }
  return r;
}

// Cómo está escrito el conjunto de datos en una sintaxis: implícita, big endian o comprimida; el
// resto (las encapsuladas y las que todavía no conocemos) es Explicit VR Little Endian.
struct Escritura {
  dicom::Codigo codigo = dicom::Codigo::explicita_le;
  bool comprimida = false;
};
Escritura escritura_de(std::string_view uid) {
  // Whole UIDs are compared, never prefixes: "1.2.840.10008.1.2" is also the start of most of the
  // others.
  if (uid == "1.2.840.10008.1.2" || uid == "1.2.840.10008.1.20")
    return {dicom::Codigo::implicita_le};
  if (uid == "1.2.840.10008.1.2.2") return {dicom::Codigo::explicita_be};
  if (uid == "1.2.840.10008.1.2.1.99" || uid == "1.2.840.10008.1.2.4.95" ||
      uid == "1.2.840.10008.1.2.4.205")
    return {dicom::Codigo::explicita_le, true};
  // JPEG baseline, "1.2.840.10008.1.2.4.50", ends here: its pixels are compressed but its elements
  // are plain explicit little endian. An empty UID ends here too, which is why leer_cabecera calls
  // adivinar when it has no syntax.
  return {};
}

// There is no deflated case because the bytes are inflated before they reach the walk, so DCMTK is
// only handed uncompressed encodings.
E_TransferSyntax xfer_de(dicom::Codigo c) {
  switch (c) {
    case dicom::Codigo::implicita_le:
      return EXS_LittleEndianImplicit;
    case dicom::Codigo::explicita_be:
      return EXS_BigEndianExplicit;
    case dicom::Codigo::explicita_le:
      break;
  }
  return EXS_LittleEndianExplicit;
}

// DCMTK lee la lista plana que apartó el recorrido: sin secuencias, no hay recursión.
bool leer_lo_apartado(const dicom::Recorrido& r, DcmDataset& ds) {
  // The stream reads straight from this string without copying it, so r must stay alive and
  // unchanged until the read ends.
  const std::string& b = r.apartado();
  // Nothing set aside counts as success with an empty dataset. terminar() turns that into "not
  // DICOM", and leer_meta into an empty syntax.
  if (b.empty()) return true;
  DcmInputBufferStream flujo;
  flujo.setBuffer(b.data(), static_cast<offile_off_t>(b.size()));
  // Without the end mark DCMTK would take the end of the buffer as a pause and report that it is
  // waiting for more data.
  flujo.setEos();
  ds.transferInit();
  OFCondition c = ds.read(flujo, xfer_de(r.codigo()), EGL_noChange, DCM_MaxReadLength);
  ds.transferEnd();
  return c.good();
}

const char* const MOTIVO_NO_DICOM = "no es un archivo DICOM";
const char* const MOTIVO_DANADO = "la cabecera DICOM está dañada";
const char* const MOTIVO_COMPRESION = "la compresión (deflate) está dañada";

// Las dos letras parecen un VR: la meta o el conjunto están en sintaxis explícita.
bool parece_vr(const char* p) {
  // The caller must have two readable bytes at p. In implicit syntax these bytes are the low half
  // of the element length, so a short length is not mistaken for a VR: "UI" would need a low half
  // of 0x4955, that is 18773.
  return p[0] >= 'A' && p[0] <= 'Z' && p[1] >= 'A' && p[1] <= 'Z';
}

}  // namespace

struct ComienzoDeDatos::Estado {
  Estado(dicom::Codigo codigo, bool comprimida, std::string uid,
         Alcance alcance = Alcance::cabecera)
      : recorrido(codigo, dicom::FIN_DE_LA_CABECERA, vr_del_diccionario,
                  alcance == Alcance::todo && !comprimida),
        sintaxis(std::move(uid)) {
    if (comprimida) {
      inflado = std::make_unique<dicom::Inflado>();
      recorrido.contar_todo_para_el_tope();
    }
  }
  dicom::Recorrido recorrido;
  std::unique_ptr<dicom::Inflado> inflado;
  bool compresion_danada = false;
  std::string sintaxis;
  std::optional<LecturaDeCabecera> resultado;
};

ComienzoDeDatos::ComienzoDeDatos(std::string_view sintaxis, Alcance alcance) {
  preparar_dcmtk();
  auto e = escritura_de(sintaxis);
  e_ = std::make_unique<Estado>(e.codigo, e.comprimida, std::string(sintaxis), alcance);
}

// Does not call preparar_dcmtk(): leer_cabecera, which uses this constructor, has already done it.
ComienzoDeDatos::ComienzoDeDatos(std::unique_ptr<Estado> e) : e_(std::move(e)) {}

// These three are defaulted here and not in the header because unique_ptr needs the full Estado to
// destroy it. A moved-from object has a null e_, so it must not be used for agregar() or
// terminar() until it is assigned again.
ComienzoDeDatos::~ComienzoDeDatos() = default;
ComienzoDeDatos::ComienzoDeDatos(ComienzoDeDatos&&) noexcept = default;
ComienzoDeDatos& ComienzoDeDatos::operator=(ComienzoDeDatos&&) noexcept = default;

bool ComienzoDeDatos::agregar(const char* bytes, std::size_t n) {
  auto& r = e_->recorrido;
  if (e_->compresion_danada) return true;
  if (r.quiere_mas()) {
    if (e_->inflado) {
      e_->compresion_danada = !e_->inflado->agregar(bytes, n, r);
    } else {
      r.agregar(bytes, n);
    }
  }
  return r.estado() != dicom::Estado::falta || e_->compresion_danada;
}

FinDelConjunto ComienzoDeDatos::fin_del_conjunto() {
  auto& r = e_->recorrido;
  r.terminar();
  switch (r.final()) {
    case dicom::Final::cortado:
      return {Integridad::cortado, r.motivo_final()};
    case dicom::Final::danado:
      return {Integridad::danado, r.motivo_final()};
    default:
      return {};
  }
}

LecturaDeCabecera ComienzoDeDatos::terminar() {
  if (e_->resultado) return *e_->resultado;
  auto& r = e_->recorrido;
  auto decidir = [&]() -> LecturaDeCabecera {
    if (e_->compresion_danada) return {FalloDeLectura::rechazado, MOTIVO_COMPRESION};
    // Con la cabecera ya decidida no se termina el recorrido: el resto puede seguir llegando.
    if (r.estado() == dicom::Estado::falta) r.terminar();
    if (r.estado() == dicom::Estado::rechazado) return {FalloDeLectura::rechazado, r.motivo()};
    auto datos = std::make_shared<Cabecera::Datos>();
    try {
      if (!leer_lo_apartado(r, datos->ds)) return {FalloDeLectura::rechazado, MOTIVO_DANADO};
    } catch (...) {
      return {FalloDeLectura::rechazado, MOTIVO_DANADO};
    }
    if (datos->ds.card() == 0) return {FalloDeLectura::no_es_dicom, MOTIVO_NO_DICOM};
    OFString juego;
    if (datos->ds.findAndGetOFStringArray(DCM_SpecificCharacterSet, juego).good())
      datos->juego.assign(juego.c_str(), juego.length());
    datos->sintaxis = e_->sintaxis;
    datos->crudo = r.apartado();
    datos->codigo = r.codigo();
    return Cabecera(std::move(datos));
  };
  e_->resultado = decidir();
  if (r.cabecera_cortada()) e_->resultado->marcar_cortada();
  return *e_->resultado;
}

std::optional<std::string> Cabecera::texto(std::string_view palabra_clave) const {
  auto etiqueta = etiqueta_de(palabra_clave);
  if (!etiqueta) return std::nullopt;
  auto& ds = const_cast<DcmDataset&>(datos_->ds);
  DcmElement* elemento = nullptr;
  if (ds.findAndGetElement(*etiqueta, elemento).bad() || elemento == nullptr) return std::nullopt;
  if (elemento->getLength() == 0) return std::string();
  if (elemento->ident() == EVR_UI) {
    if (auto crudo = valor_crudo(datos_->crudo, datos_->codigo, etiqueta->getGroup(),
                                 etiqueta->getElement()))
      return texto_de_uid(*crudo);
  }
  return texto_del_elemento(*elemento, datos_->juego);
}

std::string Cabecera::valor(std::string_view palabra_clave) const {
  auto t = texto(palabra_clave);
  return t ? recortar(*t) : std::string();
}

std::string Cabecera::sintaxis() const {
  // Holds the syntax that was declared, not the encoding that was guessed: for a file without meta
  // information it is empty even though the dataset was read.
  return datos_->sintaxis;
}

namespace {

// La meta información (grupo 0002), que empieza en `p`: la sintaxis de transferencia y cuántos
// bytes ocupa. Tiene que caber en el primer trozo.
struct Meta {
  std::string sintaxis;
  // leer_cabecera adds this to its offset to find where the dataset starts.
  std::size_t largo = 0;
};
// The result is inverted: nullopt means success, with meta filled in, and a value is the failure
// to return. es_todo says that the stream has no bytes beyond these n.
std::optional<LecturaDeCabecera> leer_meta(const char* p, std::size_t n, bool es_todo, Meta& meta) {
  // The first four bytes are the tag, so a VR would sit at offset 4; n must be at least 6 to look
  // at it.
  dicom::Recorrido r(
      n >= 6 && parece_vr(p + 4) ? dicom::Codigo::explicita_le : dicom::Codigo::implicita_le,
      dicom::FIN_DE_LA_META, vr_del_diccionario);
  // Con (0002,0000) explícito, su valor dice dónde termina la meta: lo que sigue puede estar
  // comprimido y parecer por casualidad otro elemento del grupo 0002.
  if (n >= 12 && std::memcmp(p, "\x02\x00\x00\x00UL\x04\x00", 8) == 0) {
    std::uint32_t grupo = 0;
    // Goes from the highest byte down to build a little-endian number: 9C 00 00 00 gives 156, so n
    // becomes 12 + 156 = 168.
    for (int k = 3; k >= 0; --k) grupo = (grupo << 8) | static_cast<unsigned char>(p[8 + k]);
    // n is at least 12, so the subtraction cannot wrap. A length that goes past the available
    // bytes is ignored, and the walk looks for the end of the group itself.
    if (grupo <= n - 12) {
      n = 12 + grupo;
      // The cut-off makes these bytes the whole of the meta, so the walk may be told to finish
      // when it reaches their end.
      es_todo = true;
    }
  }
  r.agregar(p, n);
  // Finishing is only right when nothing follows. Otherwise the walk stays unfinished, and that is
  // reported below as meta information that does not fit.
  if (r.estado() == dicom::Estado::falta && es_todo) r.terminar();
  if (r.estado() == dicom::Estado::rechazado)
    return LecturaDeCabecera(FalloDeLectura::rechazado, r.motivo());
  if (r.estado() == dicom::Estado::falta)
    return LecturaDeCabecera(FalloDeLectura::rechazado, "la meta información no cabe en 64 KB");
  DcmDataset ds;
  if (!leer_lo_apartado(r, ds))
    return LecturaDeCabecera(FalloDeLectura::rechazado, "la meta información está dañada");
  OFString uid;
  // A missing UID is not a failure: the syntax stays empty and the caller guesses the encoding.
  if (ds.findAndGetOFString(DCM_TransferSyntaxUID, uid).good())
    meta.sintaxis = recortar(std::string(uid.c_str(), uid.length()));
  while (!meta.sintaxis.empty() && meta.sintaxis.back() == '\0') meta.sintaxis.pop_back();
  meta.largo = static_cast<std::size_t>(r.usados());
  return std::nullopt;
}

// Sin meta información: cómo está escrito el conjunto, por sus primeros bytes. Todo conjunto de
// datos real empieza por el grupo 0008 (la clase SOP es obligatoria) o, a lo sumo, el 0010.
std::optional<dicom::Codigo> adivinar(const char* p, std::size_t n) {
  // Eight bytes hold the tag and what follows it, a length or a VR with its short length.
  if (n < 8) return std::nullopt;
  // Unsigned, because a char of 0x80 or more could become negative and spoil the group number.
  auto b0 = static_cast<unsigned char>(p[0]), b1 = static_cast<unsigned char>(p[1]);
  auto plausible = [](unsigned g) { return g >= 0x0008 && g <= 0x0010; };
  bool explicita = parece_vr(p + 4);
  // 08 00 05 00 "CS" reads as group 0x0008 with a VR, so explicit little endian. With 00 08 this
  // order gives 0x0800, outside the range, and the big-endian test below gets 8.
  if (plausible(b0 | (b1 << 8)))
    return explicita ? dicom::Codigo::explicita_le : dicom::Codigo::implicita_le;
  // Big endian is accepted only with a VR, since DICOM has no implicit big-endian syntax.
  if (plausible((b0 << 8) | b1) && explicita) return dicom::Codigo::explicita_be;
  return std::nullopt;
}

// Cómo empieza el conjunto de datos en el primer trozo de un archivo: dónde, en qué escritura, o
// por qué no se puede leer.
struct Arranque {
  std::optional<LecturaDeCabecera> fallo;
  Escritura escritura;
  std::string sintaxis;
  std::size_t ini = 0;
};
Arranque arrancar(const char* p, std::size_t n, bool es_todo) {
  Arranque a;
  bool con_meta = false;
  if (n >= 132 && std::memcmp(p + 128, "DICM", 4) == 0) {
    a.ini = 132;
    con_meta = true;
  } else if (n >= 4 && std::memcmp(p, "DICM", 4) == 0) {
    a.ini = 4;  // sin preámbulo
    con_meta = true;
  } else if (n >= 2 && p[0] == 0x02 && p[1] == 0x00) {
    con_meta = true;  // la meta sin "DICM" delante
  }
  Meta meta;
  if (con_meta) {
    if (auto fallo = leer_meta(p + a.ini, n - a.ini, es_todo, meta)) {
      a.fallo = std::move(fallo);
      return a;
    }
    a.ini += meta.largo;
  }
  if (!meta.sintaxis.empty()) {
    a.escritura = escritura_de(meta.sintaxis);
  } else {
    auto codigo = adivinar(p + a.ini, n - a.ini);
    if (!codigo) {
      a.fallo = LecturaDeCabecera(FalloDeLectura::no_es_dicom, MOTIVO_NO_DICOM);
      return a;
    }
    a.escritura.codigo = *codigo;
  }
  a.sintaxis = std::move(meta.sintaxis);
  return a;
}

}  // namespace

LecturaDeCabecera leer_cabecera(const LectorDeBytes& leer, const SaltoDeBytes& saltar) {
  preparar_dcmtk();
  std::vector<char> trozo(TROZO);
  try {
    std::size_t n = leer_completo(leer, trozo.data(), TROZO);
    const char* p = trozo.data();
    auto a = arrancar(p, n, n < TROZO);
    if (a.fallo) return *a.fallo;
    ComienzoDeDatos comienzo(std::make_unique<ComienzoDeDatos::Estado>(
        a.escritura.codigo, a.escritura.comprimida, a.sintaxis));
    bool listo = comienzo.agregar(p + a.ini, n - a.ini);
    while (!listo && n == TROZO) {
      // Un valor grande que no se usa (un bloque privado de varios MB antes del estudio) se pasa
      // de largo sin leerlo: la carpeta lee esta cabecera en cada pasada.
      auto& r = comienzo.e_->recorrido;
      if (const auto k = r.por_saltar(); saltar && k >= TROZO && saltar(k)) r.saltados(k);
      n = leer_completo(leer, trozo.data(), TROZO);
      if (n == 0) break;
      listo = comienzo.agregar(trozo.data(), n);
    }
    return comienzo.terminar();
  } catch (...) {
    return {FalloDeLectura::acceso, "no se pudo leer el archivo"};
  }
}

struct RevisionDeArchivo::Estado {
  std::string inicio;  // el primer trozo, hasta saber dónde empieza el conjunto
  std::optional<ComienzoDeDatos> comienzo;
  std::optional<LecturaDeCabecera> fallo;

  void arrancar_con(bool es_todo) {
    auto a = arrancar(inicio.data(), inicio.size(), es_todo);
    if (a.fallo) {
      fallo = std::move(a.fallo);
    } else {
      comienzo.emplace(ComienzoDeDatos(std::make_unique<ComienzoDeDatos::Estado>(
          a.escritura.codigo, a.escritura.comprimida, a.sintaxis, Alcance::todo)));
      comienzo->agregar(inicio.data() + a.ini, inicio.size() - a.ini);
    }
    inicio.clear();
    inicio.shrink_to_fit();
  }
};

RevisionDeArchivo::RevisionDeArchivo() : e_(std::make_unique<Estado>()) {
  preparar_dcmtk();
}
RevisionDeArchivo::~RevisionDeArchivo() = default;
RevisionDeArchivo::RevisionDeArchivo(RevisionDeArchivo&&) noexcept = default;
RevisionDeArchivo& RevisionDeArchivo::operator=(RevisionDeArchivo&&) noexcept = default;

void RevisionDeArchivo::agregar(const char* bytes, std::size_t n) {
  if (e_->fallo) return;
  if (e_->comienzo) {
    e_->comienzo->agregar(bytes, n);
    return;
  }
  // La meta información tiene que caber en el primer trozo, como al leer solo la cabecera.
  const std::size_t cabe = std::min(n, TROZO - e_->inicio.size());
  e_->inicio.append(bytes, cabe);
  if (e_->inicio.size() < TROZO) return;
  e_->arrancar_con(false);
  if (e_->comienzo && cabe < n) e_->comienzo->agregar(bytes + cabe, n - cabe);
}

RevisionDeArchivo::Resultado RevisionDeArchivo::terminar() {
  if (!e_->comienzo && !e_->fallo) e_->arrancar_con(true);
  if (e_->fallo) return {*e_->fallo, {}};
  auto cabecera = e_->comienzo->terminar();
  if (!cabecera) return {std::move(cabecera), {}};
  auto fin = e_->comienzo->fin_del_conjunto();
  // Un archivo que se está escribiendo puede haberse cortado justo entre dos elementos: una imagen
  // sin sus píxeles es eso, y no una imagen.
  if (fin.integridad == Integridad::entero && e_->comienzo->e_->recorrido.falta_la_imagen())
    fin = {Integridad::cortado, "el archivo termina antes de los datos de la imagen"};
  return {std::move(cabecera), std::move(fin)};
}

LecturaDeCabecera leer_cabecera(const std::filesystem::path& archivo) {
  std::ifstream f(archivo, std::ios::binary);
  if (!f) return {FalloDeLectura::acceso, "no se pudo abrir el archivo"};
  std::error_code ec;
  const std::uint64_t tamano = std::filesystem::file_size(archivo, ec);
  std::uint64_t pos = 0;
  return leer_cabecera(
      [&](char* destino, std::size_t n) -> std::size_t {
        f.read(destino, static_cast<std::streamsize>(n));
        if (f.bad()) throw std::ios_base::failure("lectura");
        pos += static_cast<std::uint64_t>(f.gcount());
        return static_cast<std::size_t>(f.gcount());
      },
      [&](std::uint64_t n) {
        // Nunca más allá del final: un archivo cortado se lee hasta donde llega.
        if (ec || n > tamano - pos || f.eof()) return false;
        f.seekg(static_cast<std::streamoff>(n), std::ios::cur);
        if (!f) {
          f.clear();
          return false;
        }
        pos += n;
        return true;
      });
}

RevisionDeArchivo::Resultado revisar_archivo(const std::filesystem::path& archivo) {
  std::ifstream f(archivo, std::ios::binary);
  if (!f) return {{FalloDeLectura::acceso, "no se pudo abrir el archivo"}, {}};
  RevisionDeArchivo revision;
  std::vector<char> trozo(TROZO);
  while (f) {
    f.read(trozo.data(), static_cast<std::streamsize>(trozo.size()));
    if (f.bad()) return {{FalloDeLectura::acceso, "no se pudo leer el archivo"}, {}};
    revision.agregar(trozo.data(), static_cast<std::size_t>(f.gcount()));
  }
  return revision.terminar();
}

namespace {

struct Sintaxis {
  std::string_view uid;
  std::string_view nombre;
  // Refers to pixels stored in fragments, not to compression in general: the deflated syntax
  // ending in .1.99 is false, while .1.98, encapsulated but uncompressed, is true.
  bool encapsulada;
};

// Nombres registrados de DICOM PS3.6, tabla A-1.
constexpr Sintaxis SINTAXIS[] = {
    {"1.2.840.10008.1.2", "Implicit VR Little Endian", false},
    {"1.2.840.10008.1.2.1", "Explicit VR Little Endian", false},
    {"1.2.840.10008.1.2.1.98", "Encapsulated Uncompressed Explicit VR Little Endian", true},
    {"1.2.840.10008.1.2.1.99", "Deflated Explicit VR Little Endian", false},
    {"1.2.840.10008.1.2.2", "Explicit VR Big Endian", false},
    {"1.2.840.10008.1.2.4.50", "JPEG Baseline (Process 1)", true},
    {"1.2.840.10008.1.2.4.51", "JPEG Extended (Process 2 & 4)", true},
    {"1.2.840.10008.1.2.4.52", "JPEG Extended (Process 3 & 5)", true},
    {"1.2.840.10008.1.2.4.53", "JPEG Spectral Selection, Non-Hierarchical (Process 6 & 8)", true},
    {"1.2.840.10008.1.2.4.54", "JPEG Spectral Selection, Non-Hierarchical (Process 7 & 9)", true},
    {"1.2.840.10008.1.2.4.55", "JPEG Full Progression, Non-Hierarchical (Process 10 & 12)", true},
    {"1.2.840.10008.1.2.4.56", "JPEG Full Progression, Non-Hierarchical (Process 11 & 13)", true},
    {"1.2.840.10008.1.2.4.57", "JPEG Lossless, Non-Hierarchical (Process 14)", true},
    {"1.2.840.10008.1.2.4.58", "JPEG Lossless, Non-Hierarchical (Process 15)", true},
    {"1.2.840.10008.1.2.4.59", "JPEG Extended, Hierarchical (Process 16 & 18)", true},
    {"1.2.840.10008.1.2.4.60", "JPEG Extended, Hierarchical (Process 17 & 19)", true},
    {"1.2.840.10008.1.2.4.61", "JPEG Spectral Selection, Hierarchical (Process 20 & 22)", true},
    {"1.2.840.10008.1.2.4.62", "JPEG Spectral Selection, Hierarchical (Process 21 & 23)", true},
    {"1.2.840.10008.1.2.4.63", "JPEG Full Progression, Hierarchical (Process 24 & 26)", true},
    {"1.2.840.10008.1.2.4.64", "JPEG Full Progression, Hierarchical (Process 25 & 27)", true},
    {"1.2.840.10008.1.2.4.65", "JPEG Lossless, Hierarchical (Process 28)", true},
    {"1.2.840.10008.1.2.4.66", "JPEG Lossless, Hierarchical (Process 29)", true},
    {"1.2.840.10008.1.2.4.70",
     "JPEG Lossless, Non-Hierarchical, First-Order Prediction (Process 14 [Selection Value 1])",
     true},
    {"1.2.840.10008.1.2.4.80", "JPEG-LS Lossless Image Compression", true},
    {"1.2.840.10008.1.2.4.81", "JPEG-LS Lossy (Near-Lossless) Image Compression", true},
    {"1.2.840.10008.1.2.4.90", "JPEG 2000 Image Compression (Lossless Only)", true},
    {"1.2.840.10008.1.2.4.91", "JPEG 2000 Image Compression", true},
    {"1.2.840.10008.1.2.4.92", "JPEG 2000 Part 2 Multi-component Image Compression (Lossless Only)",
     true},
    {"1.2.840.10008.1.2.4.93", "JPEG 2000 Part 2 Multi-component Image Compression", true},
    {"1.2.840.10008.1.2.4.94", "JPIP Referenced", false},
    {"1.2.840.10008.1.2.4.95", "JPIP Referenced Deflate", false},
    {"1.2.840.10008.1.2.4.100", "MPEG2 Main Profile / Main Level", true},
    {"1.2.840.10008.1.2.4.100.1", "Fragmentable MPEG2 Main Profile / Main Level", true},
    {"1.2.840.10008.1.2.4.101", "MPEG2 Main Profile / High Level", true},
    {"1.2.840.10008.1.2.4.101.1", "Fragmentable MPEG2 Main Profile / High Level", true},
    {"1.2.840.10008.1.2.4.102", "MPEG-4 AVC/H.264 High Profile / Level 4.1", true},
    {"1.2.840.10008.1.2.4.102.1", "Fragmentable MPEG-4 AVC/H.264 High Profile / Level 4.1", true},
    {"1.2.840.10008.1.2.4.103", "MPEG-4 AVC/H.264 BD-compatible High Profile / Level 4.1", true},
    {"1.2.840.10008.1.2.4.103.1",
     "Fragmentable MPEG-4 AVC/H.264 BD-compatible High Profile / Level 4.1", true},
    {"1.2.840.10008.1.2.4.104", "MPEG-4 AVC/H.264 High Profile / Level 4.2 For 2D Video", true},
    {"1.2.840.10008.1.2.4.104.1",
     "Fragmentable MPEG-4 AVC/H.264 High Profile / Level 4.2 For 2D Video", true},
    {"1.2.840.10008.1.2.4.105", "MPEG-4 AVC/H.264 High Profile / Level 4.2 For 3D Video", true},
    {"1.2.840.10008.1.2.4.105.1",
     "Fragmentable MPEG-4 AVC/H.264 High Profile / Level 4.2 For 3D Video", true},
    {"1.2.840.10008.1.2.4.106", "MPEG-4 AVC/H.264 Stereo High Profile / Level 4.2", true},
    {"1.2.840.10008.1.2.4.106.1", "Fragmentable MPEG-4 AVC/H.264 Stereo High Profile / Level 4.2",
     true},
    {"1.2.840.10008.1.2.4.107", "HEVC/H.265 Main Profile / Level 5.1", true},
    {"1.2.840.10008.1.2.4.108", "HEVC/H.265 Main 10 Profile / Level 5.1", true},
    {"1.2.840.10008.1.2.4.201", "High-Throughput JPEG 2000 Image Compression (Lossless Only)",
     true},
    {"1.2.840.10008.1.2.4.202",
     "High-Throughput JPEG 2000 with RPCL Options Image Compression (Lossless Only)", true},
    {"1.2.840.10008.1.2.4.203", "High-Throughput JPEG 2000 Image Compression", true},
    {"1.2.840.10008.1.2.4.204", "JPIP HTJ2K Referenced", false},
    {"1.2.840.10008.1.2.4.205", "JPIP HTJ2K Referenced Deflate", false},
    {"1.2.840.10008.1.2.5", "RLE Lossless", true},
    {"1.2.840.10008.1.2.6.1", "RFC 2557 MIME encapsulation", false},
    {"1.2.840.10008.1.2.6.2", "XML Encoding", false},
    {"1.2.840.10008.1.2.7.1", "SMPTE ST 2110-20 Uncompressed Progressive Active Video", true},
    {"1.2.840.10008.1.2.7.2", "SMPTE ST 2110-20 Uncompressed Interlaced Active Video", true},
    {"1.2.840.10008.1.2.7.3", "SMPTE ST 2110-30 PCM Digital Audio", true},
    {"1.2.840.10008.1.2.8.1", "Deflated Image Frame Compression", true},
    {"1.2.840.10008.1.20", "Papyrus 3 Implicit VR Little Endian", false},
};

// Compares the exact text, so the UID must come without padding. The pointer refers to the
// constant table and does not expire; nullptr means not listed.
const Sintaxis* buscar_sintaxis(std::string_view uid) {
  for (const auto& s : SINTAXIS)
    if (s.uid == uid) return &s;
  return nullptr;
}

}  // namespace

std::string nombre_de_sintaxis(std::string_view uid) {
  const Sintaxis* s = buscar_sintaxis(uid);
  return s ? std::string(s->nombre) : std::string();
}

std::string nombre_de_clase_sop(std::string_view uid) {
  const char* nombre = dcmFindNameOfUID(std::string(uid).c_str(), nullptr);
  return nombre ? std::string(nombre) : std::string();
}

bool sintaxis_encapsulada(std::string_view uid) {
  // The table decides first; DCMTK is only asked about UIDs that are not in it.
  if (const Sintaxis* s = buscar_sintaxis(uid)) return s->encapsulada;
  DcmXfer x(std::string(uid).c_str());
  // A UID that DCMTK does not know either gives false.
  return x.getXfer() != EXS_Unknown && x.isEncapsulated();
}

bool diccionario_dicom_cargado() {
  return dcmDataDict.isDictionaryLoaded();
}

// "PEREZ^ANA^MARIA^DRA" gives "PEREZ, ANA MARIA": the first component is the surname, the next two
// are joined, and the rest are dropped. A missing value is treated as an empty one.
std::string nombre_de_paciente(std::optional<std::string_view> valor) {
  std::string_view todo = valor.value_or("");
  // Del primer grupo de componentes que tiene algo más que "^" y blancos.
  std::string_view grupo;
  for (std::size_t ini = 0;;) {
    auto igual = todo.find('=', ini);
    // substr stops at the end of the text when the count is npos, which covers the last group.
    grupo = todo.substr(ini, igual == std::string_view::npos ? igual : igual - ini);
    bool vacio = std::all_of(grupo.begin(), grupo.end(),
                             [](char c) { return c == '^' || c == ' ' || c == '\t'; });
    // In "^^=YAMADA^TARO" the first group is blank, so the search goes on from position 3. If all
    // the groups are blank, the last one is kept and the result is empty.
    if (!vacio || igual == std::string_view::npos) break;
    ini = igual + 1;
  }
  std::vector<std::string> partes;
  for (std::size_t ini = 0;;) {
    auto pos = grupo.find('^', ini);
    // At least one part is added, even when the group is empty.
    partes.push_back(recortar(grupo.substr(ini, pos == std::string_view::npos ? pos : pos - ini)));
    if (pos == std::string_view::npos) break;
    ini = pos + 1;
  }
  std::string apellido = partes.empty() ? std::string() : partes[0];
  std::string nombres;
  for (std::size_t i = 1; i <= 2 && i < partes.size(); ++i) {
    // Empty components are skipped so that no stray blank is left: "PEREZ^^MARIA" gives "PEREZ,
    // MARIA".
    if (partes[i].empty()) continue;
    if (!nombres.empty()) nombres += ' ';
    nombres += partes[i];
  }
  // The comma appears only when both sides have text; otherwise the side that exists is returned
  // alone.
  if (!apellido.empty() && !nombres.empty()) return apellido + ", " + nombres;
  if (!apellido.empty()) return apellido;
  return nombres;
}

}  // namespace zure
