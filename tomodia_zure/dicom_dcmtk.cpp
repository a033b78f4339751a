// Lectura de cabeceras con DCMTK. Ningún otro archivo fuera del receptor incluye DCMTK.

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/oflog/oflog.h>

#include "tomodia_zure/dicom.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure {

struct Cabecera::Datos {
  DcmFileFormat archivo;
};

namespace {

constexpr std::size_t TROZO = 64 * 1024;

void preparar_dcmtk() {
  static std::once_flag una_vez;
  // DCMTK avisa por su cuenta en stderr de cada lectura parcial; esos avisos no le sirven a
  // nadie en la consola de la clínica.
  std::call_once(una_vez, [] { OFLog::configure(OFLogger::OFF_LOG_LEVEL); });
}

// Llena `destino` hasta n bytes salvo fin del flujo.
std::size_t leer_completo(const LectorDeBytes& leer, char* destino, std::size_t n) {
  std::size_t total = 0;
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
    std::lock_guard g(mx);
    auto it = vistas.find(palabra_clave);
    if (it != vistas.end()) return it->second;
  }
  DcmTag etiqueta;
  std::string nombre(palabra_clave);
  if (DcmTag::findTagFromName(nombre.c_str(), etiqueta).bad()) return std::nullopt;
  std::lock_guard g(mx);
  vistas.emplace(std::move(nombre), etiqueta.getXTag());
  return etiqueta.getXTag();
}

}  // namespace

std::optional<std::string> Cabecera::texto(std::string_view palabra_clave) const {
  auto etiqueta = etiqueta_de(palabra_clave);
  if (!etiqueta) return std::nullopt;
  auto& archivo = const_cast<DcmFileFormat&>(datos_->archivo);
  DcmDataset* ds = archivo.getDataset();
  if (ds == nullptr) return std::nullopt;
  OFString valor;
  DcmElement* elemento = nullptr;
  if (ds->findAndGetElement(*etiqueta, elemento).bad() || elemento == nullptr) return std::nullopt;
  if (elemento->getLength() == 0) return std::string();
  if (elemento->getOFStringArray(valor).bad()) return std::nullopt;
  return std::string(valor.c_str(), valor.length());
}

std::string Cabecera::valor(std::string_view palabra_clave) const {
  auto t = texto(palabra_clave);
  return t ? recortar(*t) : std::string();
}

std::string Cabecera::sintaxis() const {
  auto& archivo = const_cast<DcmFileFormat&>(datos_->archivo);
  DcmMetaInfo* meta = archivo.getMetaInfo();
  if (meta == nullptr) return {};
  OFString uid;
  if (meta->findAndGetOFString(DCM_TransferSyntaxUID, uid).bad()) return {};
  return recortar(std::string(uid.c_str(), uid.length()));
}

std::optional<Cabecera> leer_cabecera(const LectorDeBytes& leer) {
  preparar_dcmtk();
  auto datos = std::make_shared<Cabecera::Datos>();
  DcmInputBufferStream flujo;
  std::vector<char> trozo(TROZO + 128);
  try {
    // El primer trozo tiene que traer la meta información entera.
    std::size_t n = leer_completo(leer, trozo.data(), TROZO);
    if (n == 0) return std::nullopt;
    char* inicio = trozo.data();
    if (n >= 4 && std::memcmp(trozo.data(), "DICM", 4) == 0) {
      // Sin preámbulo DCMTK no reconoce "DICM": se antepone uno de ceros.
      std::memmove(trozo.data() + 128, trozo.data(), n);
      std::memset(trozo.data(), 0, 128);
      n += 128;
    }
    DcmFileFormat& archivo = datos->archivo;
    archivo.transferInit();
    OFCondition estado = EC_Normal;
    bool fin = false;
    for (;;) {
      if (n % 2 == 1) {
        // DCMTK pide trozos de largo par.
        std::size_t extra = leer_completo(leer, inicio + n, 1);
        if (extra == 0) {
          --n;
          fin = true;
        } else {
          ++n;
        }
      }
      if (n > 0) flujo.setBuffer(inicio, static_cast<offile_off_t>(n));
      if (fin || n == 0) flujo.setEos();
      estado = archivo.readUntilTag(flujo, EXS_Unknown, EGL_noChange, DCM_MaxReadLength,
                                    DCM_PixelData);
      if (estado != EC_StreamNotifyClient || fin || n == 0) break;
      flujo.releaseBuffer();
      inicio = trozo.data();
      n = leer_completo(leer, inicio, TROZO);
      if (n == 0) fin = true;
    }
    archivo.transferEnd();
    if (estado.bad() && estado != EC_StreamNotifyClient) return std::nullopt;
    DcmDataset* ds = archivo.getDataset();
    if (ds == nullptr || ds->card() == 0) return std::nullopt;
    // Los nombres pueden venir en otro juego de caracteres; si no se puede convertir, se
    // muestran como vinieron.
    OFString juego;
    if (ds->findAndGetOFString(DCM_SpecificCharacterSet, juego).good() && !juego.empty())
      (void)archivo.convertToUTF8();
  } catch (...) {
    return std::nullopt;
  }
  return Cabecera(std::move(datos));
}

std::optional<Cabecera> leer_cabecera(const std::filesystem::path& archivo) {
  std::ifstream f(archivo, std::ios::binary);
  if (!f) return std::nullopt;
  return leer_cabecera([&f](char* destino, std::size_t n) -> std::size_t {
    f.read(destino, static_cast<std::streamsize>(n));
    if (f.bad()) throw std::ios_base::failure("lectura");
    return static_cast<std::size_t>(f.gcount());
  });
}

namespace {

struct Sintaxis {
  std::string_view uid;
  std::string_view nombre;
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

bool sintaxis_encapsulada(std::string_view uid) {
  if (const Sintaxis* s = buscar_sintaxis(uid)) return s->encapsulada;
  DcmXfer x(std::string(uid).c_str());
  return x.getXfer() != EXS_Unknown && x.isEncapsulated();
}

bool diccionario_dicom_cargado() { return dcmDataDict.isDictionaryLoaded(); }

std::string nombre_de_paciente(std::optional<std::string_view> valor) {
  std::string texto(valor.value_or(""));
  std::vector<std::string> partes;
  std::size_t ini = 0;
  for (;;) {
    auto pos = texto.find('^', ini);
    partes.push_back(recortar(std::string_view(texto).substr(ini, pos == std::string::npos ? std::string::npos : pos - ini)));
    if (pos == std::string::npos) break;
    ini = pos + 1;
  }
  std::string apellido = partes.empty() ? std::string() : partes[0];
  std::string nombres;
  for (std::size_t i = 1; i <= 2 && i < partes.size(); ++i) {
    if (partes[i].empty()) continue;
    if (!nombres.empty()) nombres += ' ';
    nombres += partes[i];
  }
  if (!apellido.empty() && !nombres.empty()) return apellido + ", " + nombres;
  if (!apellido.empty()) return apellido;
  return nombres;
}

}  // namespace zure
