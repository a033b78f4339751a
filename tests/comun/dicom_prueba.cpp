#include "comun/dicom_prueba.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>

#include <unistd.h>
#include <zlib.h>

#include "comun/utilidades.hpp"
#include "tomodia_zure/dicom.hpp"

namespace prueba {

namespace {

// Tag and VR as dump2dcm expects them in its text input, so crear_dicom can paste both straight
// into a line.
struct Atributo {
  const char* etiqueta;
  const char* vr;
};

// Maps the names allowed in Instancia::extra to their tag and VR. It is built on first use. A name
// that is absent here makes crear_dicom throw, so a new attribute needs its row first.
const std::map<std::string, Atributo>& atributos() {
  static const std::map<std::string, Atributo> t = {
      {"AccessionNumber", {"(0008,0050)", "SH"}},
      {"Columns", {"(0028,0011)", "US"}},
      {"InstanceNumber", {"(0020,0013)", "IS"}},
      {"KVP", {"(0018,0060)", "DS"}},
      {"Manufacturer", {"(0008,0070)", "LO"}},
      {"ManufacturerModelName", {"(0008,1090)", "LO"}},
      {"Modality", {"(0008,0060)", "CS"}},
      {"PatientBirthDate", {"(0010,0030)", "DA"}},
      {"PatientID", {"(0010,0020)", "LO"}},
      {"PatientName", {"(0010,0010)", "PN"}},
      {"PixelSpacing", {"(0028,0030)", "DS"}},
      {"Rows", {"(0028,0010)", "US"}},
      {"SeriesInstanceUID", {"(0020,000e)", "UI"}},
      {"SliceThickness", {"(0018,0050)", "DS"}},
      {"SoftwareVersions", {"(0018,1020)", "LO"}},
      {"SpecificCharacterSet", {"(0008,0005)", "CS"}},
      {"StudyDate", {"(0008,0020)", "DA"}},
      {"StudyDescription", {"(0008,1030)", "LO"}},
      {"StudyID", {"(0020,0010)", "SH"}},
      {"XRayTubeCurrent", {"(0018,1151)", "IS"}},
  };
  return t;
}

// Runs a tool and turns a non-zero exit into an exception carrying its error output, so a broken
// step stops the test data there instead of passing a bad file on to the next tool.
void exigir(const std::vector<std::string>& args) {
  auto r = correr(args);
  if (r.estado != 0)
    throw std::runtime_error(args[0] + " falló (" + std::to_string(r.estado) + "): " + r.error);
}

}  // namespace

// The process id and random seed separate parallel test processes, and the atomic counter
// separates calls and threads within one. Numbers are written without leading zeros, which UID
// components forbid, and the total stays under the 64 character limit.
std::string uid_nuevo() {
  static std::atomic<unsigned> n{0};
  static const unsigned semilla = std::random_device{}() % 100000;
  // Raíz de ejemplo de DCMTK para UIDs de prueba.
  return "1.2.826.0.1.3680043.9.7133." + std::to_string(::getpid()) + "." +
         std::to_string(semilla) + "." + std::to_string(++n);
}

// Writes a dump, turns it into an explicit little endian base file, converts that to the requested
// syntax, and finally strips header parts. The destination file is written last, so a tool that
// fails throws before touching it.
std::filesystem::path crear_dicom(const std::filesystem::path& destino, const Instancia& i) {
  namespace fs = std::filesystem;
  if (destino.has_parent_path()) fs::create_directories(destino.parent_path());
  CarpetaTemporal trabajo("dicom");

  // Píxeles de 16 bits con algo de estructura, para que los compresores tengan qué hacer.
  std::string pixeles(static_cast<std::size_t>(i.filas * i.columnas * 2), '\0');
  // Seeding from the instance UID gives different images different noise, while the same UID
  // repeats the same pixels within a run.
  std::mt19937 azar(static_cast<unsigned>(std::hash<std::string>{}(i.instancia)));
  for (int k = 0; k < i.filas * i.columnas; ++k) {
    // A ramp along the row plus noise from 0 to 63: column 10 gives 160 to 223. From column 4093
    // on the sum can pass 65535 and wraps in the 16 bits.
    auto v = static_cast<std::uint16_t>((k % i.columnas) * 16 + (azar() % 64));
    // Low byte first whatever the host order, so 0x0123 is stored as 23 01.
    pixeles[static_cast<std::size_t>(2 * k)] = static_cast<char>(v & 0xFF);
    pixeles[static_cast<std::size_t>(2 * k + 1)] = static_cast<char>(v >> 8);
  }
  escribir(trabajo / "px.raw", pixeles);

  std::ostringstream d;
  d << "(0008,0016) UI [" << i.clase << "]\n";
  // An empty field omits the element altogether, which is how a test gets a file lacking that
  // attribute, rather than one with an empty value.
  if (!i.instancia.empty()) d << "(0008,0018) UI [" << i.instancia << "]\n";
  if (!i.estudio.empty()) d << "(0020,000d) UI [" << i.estudio << "]\n";
  if (!i.paciente.empty()) d << "(0010,0010) PN [" << i.paciente << "]\n";
  for (const auto& [clave, valor] : i.extra) {
    auto it = atributos().find(clave);
    // Failing here keeps a misspelled name from silently producing a file without the attribute
    // the test wanted.
    if (it == atributos().end()) throw std::runtime_error("atributo sin tabla: " + clave);
    d << it->second.etiqueta << ' ' << it->second.vr << " [" << valor << "]\n";
  }
  // One unsigned 16 bit sample per pixel. Rows and columns must agree with the size of px.raw,
  // rows * columns * 2 bytes. The equals sign tells dump2dcm to read the pixel value from that
  // file.
  d << "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n"
    << "(0028,0010) US " << i.filas << "\n(0028,0011) US " << i.columnas << "\n"
    << "(0028,0100) US 16\n(0028,0101) US 16\n(0028,0102) US 15\n(0028,0103) US 0\n"
    << "(7fe0,0010) OW =" << ruta_para_linux(trabajo / "px.raw") << "\n";
  escribir(trabajo / "a.dump", d.str());

  auto base = trabajo / "base.dcm";
  exigir({"dump2dcm", "-q", "+te", (trabajo / "a.dump").string(), base.string()});

  fs::path resultado = trabajo / "final.dcm";
  // Each case derives its result from the same explicit little endian base, so the variants differ
  // in encoding and not in the source attributes.
  switch (i.sintaxis) {
    case Sintaxis::explicita:
      fs::copy_file(base, resultado);
      break;
    case Sintaxis::implicita:
      exigir({"dcmconv", "-q", "+ti", base.string(), resultado.string()});
      break;
    case Sintaxis::big_endian:
      exigir({"dcmconv", "-q", "+tb", base.string(), resultado.string()});
      break;
    case Sintaxis::deflate:
      exigir({"dcmconv", "-q", "+td", base.string(), resultado.string()});
      break;
    case Sintaxis::jpeg_ls:
      exigir({"dcmcjpls", "-q", base.string(), resultado.string()});
      break;
    case Sintaxis::rle:
      exigir({"dcmcrle", "-q", base.string(), resultado.string()});
      break;
    case Sintaxis::jpeg2000:
      exigir({"gdcmconv", "--j2k", base.string(), resultado.string()});
      break;
  }
  // Done after the conversion, because -F writes only the data set: once the meta header is gone,
  // nothing in the file tells which syntax it uses.
  if (!i.meta) {
    auto sin_meta = trabajo / "sinmeta.dcm";
    exigir({"dcmconv", "-q", "-F", resultado.string(), sin_meta.string()});
    resultado = sin_meta;
  }
  std::string bytes = leer(resultado);
  // Drops the 128 byte preamble, so the file starts directly with DICM. Without a meta header
  // there is no preamble left to cut, hence the check on i.meta.
  if (i.meta && !i.preambulo) bytes = bytes.substr(128);
  escribir(destino, bytes);
  return destino;
}

// Makes n instances that share one study UID, in files 0001.dcm, 0002.dcm and so on. With n at
// zero it returns the study without creating anything on disk.
Estudio crear_estudio(const std::filesystem::path& carpeta, int n, Instancia base) {
  Estudio e{base.estudio.empty() ? uid_nuevo() : base.estudio, carpeta};
  // The chosen UID goes back into the template, so every copy made in the loop carries it even
  // when it was generated here.
  base.estudio = e.uid;
  for (int k = 1; k <= n; ++k) {
    Instancia i = base;
    // Instance UID and number replace whatever the template had; otherwise all the files would
    // claim to be the same instance.
    i.instancia = uid_nuevo();
    i.extra["InstanceNumber"] = std::to_string(k);
    char nombre[16];
    std::snprintf(nombre, sizeof nombre, "%04d.dcm", k);
    crear_dicom(carpeta / nombre, i);
  }
  return e;
}

namespace {

// Para xml2dcm: el texto de un valor dentro de un elemento XML.
std::string en_xml(const std::string& v) {
  // Multibyte UTF-8 text passes through intact, since its bytes never equal these three ASCII
  // characters. Quotes are left alone, so the result suits element text but not attribute values.
  std::string r;
  for (char c : v) {
    if (c == '<')
      r += "&lt;";
    else if (c == '>')
      r += "&gt;";
    else if (c == '&')
      r += "&amp;";
    else
      r += c;
  }
  return r;
}

// Un informe de dosis con un árbol de contenido como el de un tomógrafo: contenedor, dosis
// acumulada, un valor numérico con su unidad (cinco niveles de secuencias).
std::string xml_de_dosis(const Instancia& i) {
  // Only the value is escaped; tag and VR go in as given.
  auto el = [](const char* tag, const char* vr, const std::string& v) {
    return std::string("<element tag=\"") + tag + "\" vr=\"" + vr + "\">" + en_xml(v) +
           "</element>\n";
  };
  // A coded concept is a sequence with a single item holding the code value, its scheme and its
  // readable meaning.
  auto codigo = [&](const char* tag, const char* valor, const char* esquema, const char* texto) {
    return std::string("<sequence tag=\"") + tag + "\" vr=\"SQ\"><item>\n" +
           el("0008,0100", "SH", valor) + el("0008,0102", "SH", esquema) +
           el("0008,0104", "LO", texto) + "</item></sequence>\n";
  };
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<file-format>\n"
      "<meta-header xfer=\"1.2.840.10008.1.2.1\" name=\"Little Endian Explicit\">\n"
      "</meta-header>\n<data-set xfer=\"1.2.840.10008.1.2.1\" name=\"Little Endian "
      "Explicit\">\n";
  // The character set is the one entry of extra that a dose report uses; the rest is ignored. It
  // goes first because elements are written in ascending tag order.
  for (const auto& [clave, valor] : i.extra)
    if (clave == "SpecificCharacterSet") x += el("0008,0005", "CS", valor);
  // The class is fixed by the document type, so i.clase has no effect here.
  x += el("0008,0016", "UI", clase_de(SinPixeles::informe_de_dosis));
  if (!i.instancia.empty()) x += el("0008,0018", "UI", i.instancia);
  x += el("0008,0060", "CS", "SR");
  if (!i.paciente.empty()) x += el("0010,0010", "PN", i.paciente);
  if (!i.estudio.empty()) x += el("0020,000d", "UI", i.estudio);
  x += el("0020,000e", "UI", uid_nuevo());
  x += el("0040,a040", "CS", "CONTAINER");
  x += codigo("0040,a043", "113701", "DCM", "X-Ray Radiation Dose Report");
  x += el("0040,a050", "CS", "SEPARATE");
  x += "<sequence tag=\"0040,a730\" vr=\"SQ\"><item>\n";
  x += el("0040,a010", "CS", "CONTAINS") + el("0040,a040", "CS", "CONTAINER");
  x += codigo("0040,a043", "113811", "DCM", "CT Accumulated Dose Data");
  x += el("0040,a050", "CS", "SEPARATE");
  x += "<sequence tag=\"0040,a730\" vr=\"SQ\"><item>\n";
  x += el("0040,a010", "CS", "CONTAINS") + el("0040,a040", "CS", "NUM");
  x += codigo("0040,a043", "113813", "DCM", "CT Dose Length Product Total");
  x += "<sequence tag=\"0040,a300\" vr=\"SQ\"><item>\n";
  x += codigo("0040,08ea", "mGy.cm", "UCUM", "mGy.cm");
  x += el("0040,a30a", "DS", "312.5");
  // Closes from the inside out: the measured value (0040,a300), the numeric content item and the
  // container that holds it.
  x += "</item></sequence>\n</item></sequence>\n</item></sequence>\n</data-set>\n</file-format>\n";
  return x;
}

// Un PDF mínimo pero bien formado (pdf2dcm solo mira que empiece con %PDF).
const char* PDF_MINIMO =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\n"
    "trailer<</Root 1 0 R>>\n%%EOF\n";

// El estudio y el paciente de la Instancia en un archivo de apoyo, para las herramientas que los
// toman de otro archivo (pdf2dcm +st).
std::filesystem::path apoyo_de_estudio(const std::filesystem::path& carpeta, const Instancia& i) {
  // The support file gets its own instance UID, so it never shares one with the document being
  // built. Patient, study and the remaining options are kept from the original.
  Instancia a = i;
  a.instancia = uid_nuevo();
  return crear_dicom(carpeta / "apoyo.dcm", a);
}

}  // namespace

namespace {

struct TipoSinPixeles {
  SinPixeles tipo;
  const char* nombre;
  const char* clase;
};
// Single source for the name and class of each type. A new SinPixeles value needs a row here, or
// datos_de throws.
constexpr TipoSinPixeles TIPOS_SIN_PIXELES[] = {
    {SinPixeles::informe_de_dosis, "informe de dosis", "1.2.840.10008.5.1.4.1.1.88.67"},
    {SinPixeles::pdf, "PDF", "1.2.840.10008.5.1.4.1.1.104.1"},
    {SinPixeles::informe_de_texto, "informe de texto", "1.2.840.10008.5.1.4.1.1.88.11"},
    {SinPixeles::estado_de_presentacion, "estado de presentación", "1.2.840.10008.5.1.4.1.1.11.1"},
};

const TipoSinPixeles& datos_de(SinPixeles tipo) {
  for (const auto& t : TIPOS_SIN_PIXELES)
    if (t.tipo == tipo) return t;
  throw std::logic_error("tipo sin tabla");
}

}  // namespace

const char* nombre(SinPixeles tipo) {
  return datos_de(tipo).nombre;
}

std::string clase_de(SinPixeles tipo) {
  return datos_de(tipo).clase;
}

// Each case leaves its document in hecho, by XML, by dump or by a tool that starts from a support
// file. Only then is it copied to the destination, so a failed tool leaves no new file there.
std::filesystem::path crear_sin_pixeles(const std::filesystem::path& destino, SinPixeles tipo,
                                        const Instancia& i) {
  namespace fs = std::filesystem;
  if (destino.has_parent_path()) fs::create_directories(destino.parent_path());
  CarpetaTemporal trabajo("sinpixeles");
  fs::path hecho = trabajo / "hecho.dcm";
  // Las herramientas que inventan la instancia la reciben después, con dcmodify.
  bool fijar_instancia = false;
  switch (tipo) {
    case SinPixeles::informe_de_dosis:
      escribir(trabajo / "dosis.xml", xml_de_dosis(i));
      exigir({"xml2dcm", "-q", (trabajo / "dosis.xml").string(), hecho.string()});
      break;
    case SinPixeles::pdf: {
      escribir(trabajo / "informe.pdf", PDF_MINIMO);
      auto apoyo = apoyo_de_estudio(trabajo.ruta(), i);
      exigir({"pdf2dcm", "-q", "+t", "Informe", "+st", apoyo.string(),
              (trabajo / "informe.pdf").string(), hecho.string()});
      // pdf2dcm takes study and patient from the support file but generates the instance UID
      // itself, so the requested one has to be set afterwards.
      fijar_instancia = true;
      break;
    }
    case SinPixeles::informe_de_texto: {
      std::ostringstream d;
      for (const auto& [clave, valor] : i.extra)
        if (clave == "SpecificCharacterSet") d << "(0008,0005) CS [" << valor << "]\n";
      d << "(0008,0016) UI [" << clase_de(tipo) << "]\n";
      if (!i.instancia.empty()) d << "(0008,0018) UI [" << i.instancia << "]\n";
      d << "(0008,0060) CS [SR]\n";
      if (!i.paciente.empty()) d << "(0010,0010) PN [" << i.paciente << "]\n";
      if (!i.estudio.empty()) d << "(0020,000d) UI [" << i.estudio << "]\n";
      // The smallest useful tree: a container whose content sequence has one text item. The
      // (fffe,...) lines open the item and close the item and then the sequence.
      d << "(0020,000e) UI [" << uid_nuevo() << "]\n(0040,a040) CS [CONTAINER]\n"
        << "(0040,a730) SQ\n(fffe,e000) na\n(0040,a010) CS [CONTAINS]\n"
        << "(0040,a040) CS [TEXT]\n(0040,a160) UT [Sin hallazgos.]\n"
        << "(fffe,e00d) na\n(fffe,e0dd) na\n";
      escribir(trabajo / "texto.dump", d.str());
      exigir({"dump2dcm", "-q", "+te", (trabajo / "texto.dump").string(), hecho.string()});
      break;
    }
    case SinPixeles::estado_de_presentacion: {
      auto imagen = apoyo_de_estudio(trabajo.ruta(), i);
      exigir({"dcmpsmk", "-q", imagen.string(), hecho.string()});
      fijar_instancia = true;
      break;
    }
  }
  // With an empty instance the UID invented by the tool stays. Option -i inserts or overwrites, so
  // it works on an element already present, and -nb avoids a backup file.
  if (fijar_instancia && !i.instancia.empty())
    exigir({"dcmodify", "-q", "-nb", "-i", "(0008,0018)=" + i.instancia, hecho.string()});
  escribir(destino, leer(hecho));
  return destino;
}

// ---- Conjuntos de datos hostiles ----

namespace {

// Little endian by shifting, independent of the host: 0x0028 becomes 28 00.
void poner_u16(std::string& b, std::uint16_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>(v >> 8);
}
void poner_u32(std::string& b, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b += static_cast<char>((v >> (8 * k)) & 0xFF);
}
// Group and element are swapped separately, not as one 32 bit number: (FFFE,E000) becomes FE FF 00
// E0.
void poner_etiqueta(std::string& b, std::uint16_t g, std::uint16_t e) {
  poner_u16(b, g);
  poner_u16(b, e);
}

// The reserved length meaning that the content runs until a delimiter. Whoever writes it must
// later call delimitar.
constexpr std::uint32_t INDEFINIDO = 0xFFFFFFFF;

// La cabecera de un elemento con largo de cuatro bytes (SQ, UN, OB): en explícita con su VR y
// los dos bytes reservados.
void abrir_largo(std::string& b, std::uint16_t g, std::uint16_t e, std::string_view vr,
                 std::uint32_t largo, bool explicita = true) {
  // Writes the header only: 12 bytes in explicit, 8 in implicit. The caller must then append
  // exactly the announced bytes, or close with a delimiter if the length is INDEFINIDO.
  poner_etiqueta(b, g, e);
  if (explicita) {
    b += vr;
    poner_u16(b, 0);
  }
  poner_u32(b, largo);
}
// Items and delimiters have no VR even in explicit syntax, so their header is always 8 bytes.
void poner_item(std::string& b, std::uint32_t largo) {
  poner_etiqueta(b, 0xFFFE, 0xE000);
  poner_u32(b, largo);
}
// (FFFE,E00D) cierra un ítem de largo indefinido; (FFFE,E0DD), una secuencia.
void delimitar(std::string& b, std::uint16_t e) {
  poner_etiqueta(b, 0xFFFE, e);
  poner_u32(b, 0);
}

}  // namespace

std::string elemento(std::uint16_t grupo, std::uint16_t numero, std::string_view vr,
                     std::string valor, bool explicita) {
  // DICOM values have even length. The UID 1.2.840.10008.1.2.1 has 19 characters and gets a zero
  // byte to reach 20; text is padded with a space. This must precede the length fields, which
  // count the padding.
  if (valor.size() % 2 == 1) valor += (vr == "UI" || vr == "OB") ? '\0' : ' ';
  std::string b;
  poner_etiqueta(b, grupo, numero);
  if (!explicita) {
    poner_u32(b, static_cast<std::uint32_t>(valor.size()));
  } else if (vr == "OB" || vr == "OW" || vr == "SQ" || vr == "UN" || vr == "UT") {
    b += vr;
    poner_u16(b, 0);
    poner_u32(b, static_cast<std::uint32_t>(valor.size()));
  } else {
    // The short explicit form has only two bytes for the length, so values that reach this branch
    // must stay below 65536 bytes.
    b += vr;
    poner_u16(b, static_cast<std::uint16_t>(valor.size()));
  }
  return b + valor;
}

// Elements go in ascending tag order, with medio placed between (0008,0018) and (0010,0010).
// Whatever is passed there should have tags within that gap, such as (0008,1140) or group 0009.
std::string conjunto_con(const Instancia& i, std::string_view medio, bool explicita) {
  std::string b;
  for (const auto& [clave, valor] : i.extra)
    if (clave == "SpecificCharacterSet") b += elemento(0x0008, 0x0005, "CS", valor, explicita);
  b += elemento(0x0008, 0x0016, "UI", i.clase, explicita);
  if (!i.instancia.empty()) b += elemento(0x0008, 0x0018, "UI", i.instancia, explicita);
  b += medio;
  if (!i.paciente.empty()) b += elemento(0x0010, 0x0010, "PN", i.paciente, explicita);
  if (!i.estudio.empty()) b += elemento(0x0020, 0x000D, "UI", i.estudio, explicita);
  return b;
}

std::string secuencias_anidadas(int niveles, bool explicita, bool largo_escrito) {
  // Referenced Image Sequence (0008,1140), dentro de su propio ítem una y otra vez.
  std::string b;
  // Bytes that each level adds before its content: the sequence header, 12 or 8, plus 8 for the
  // item header.
  const std::uint32_t por_nivel = explicita ? 20 : 16;
  for (int k = niveles; k >= 1; --k) {
    // De afuera hacia adentro: lo que hay dentro del nivel k (contando desde adentro) mide
    // (k - 1) niveles.
    auto adentro = static_cast<std::uint32_t>(k - 1) * por_nivel;
    // The sequence length counts its item header, hence the extra 8. With three explicit levels
    // the outermost has 40 bytes inside, so it writes 48 and 40; the next writes 28 and 20; the
    // innermost 8 and 0.
    abrir_largo(b, 0x0008, 0x1140, "SQ", largo_escrito ? adentro + 8 : INDEFINIDO, explicita);
    poner_item(b, largo_escrito ? adentro : INDEFINIDO);
  }
  if (largo_escrito) return b;
  // Each undefined level needs its item closed before its sequence. The pairs are identical, so
  // repeating them closes from the innermost level outwards.
  for (int k = 0; k < niveles; ++k) {
    delimitar(b, 0xE00D);
    delimitar(b, 0xE0DD);
  }
  return b;
}

std::string conjunto_anidado(const Instancia& i, int niveles, const FormaDeAnidado& forma) {
  auto b = conjunto_con(i, secuencias_anidadas(niveles, forma.explicita), forma.explicita);
  // Only the data set is compressed; the group 2 header, added separately by archivo_ps10, must
  // stay readable to announce the syntax.
  return forma.comprimida ? comprimir_deflate(b) : b;
}

// A private sequence labelled UN with undefined length. (0009,0010) reserves the block that
// (0009,1001) belongs to. The standard reads such content as implicit VR, so the inner element is
// written without VR although the surroundings are explicit.
std::string secuencia_como_un() {
  std::string b = elemento(0x0009, 0x0010, "LO", "TOMODIA PRUEBA");
  abrir_largo(b, 0x0009, 0x1001, "UN", INDEFINIDO);
  poner_item(b, INDEFINIDO);
  b += elemento(0x0008, 0x0104, "LO", "adentro en implicita", false);
  delimitar(b, 0xE00D);
  delimitar(b, 0xE0DD);
  return b;
}

std::string referencia_con_icono() {
  std::string icono = elemento(0x0028, 0x0010, "US", std::string("\x02\0", 2)) +
                      elemento(0x0028, 0x0011, "US", std::string("\x02\0", 2));
  // Encapsulated pixels: a list of fragments ended by a sequence delimiter alone. The second
  // fragment holds the bytes of an item tag, so a reader has to skip it by length instead of
  // searching for tags.
  abrir_largo(icono, 0x7FE0, 0x0010, "OB", INDEFINIDO);
  // El primer fragmento vacío (la tabla de desplazamientos); el otro parece un ítem.
  for (std::string fragmento : {std::string(), std::string("\xFE\xFF\x00\xE0", 4)}) {
    poner_item(icono, static_cast<std::uint32_t>(fragmento.size()));
    icono += fragmento;
  }
  delimitar(icono, 0xE0DD);
  std::string r;
  abrir_largo(r, 0x0008, 0x1140, "SQ", INDEFINIDO);
  poner_item(r, INDEFINIDO);
  abrir_largo(r, 0x0088, 0x0200, "SQ", INDEFINIDO);
  // This item declares its length, 60 bytes here, so it has no item delimiter; the next delimiter
  // closes the icon sequence directly. The outer item and sequence are undefined and need both.
  poner_item(r, static_cast<std::uint32_t>(icono.size()));
  r += icono;
  delimitar(r, 0xE0DD);
  delimitar(r, 0xE00D);
  delimitar(r, 0xE0DD);
  return r;
}

std::string elemento_de_ceros(std::uint32_t ceros) {
  std::string b = elemento(0x0009, 0x0010, "LO", "TOMODIA PRUEBA");
  // The zeros really exist in memory here, and the count is written without padding, so pass an
  // even number.
  abrir_largo(b, 0x0009, 0x1000, "OB", ceros);
  b.append(ceros, '\0');
  return b;
}

std::string comprimir_deflate(std::string_view datos) {
  z_stream z{};
  // Negative window bits give raw deflate without the zlib header or checksum, as the deflated
  // DICOM syntax requires.
  if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflateBound guarantees room for the whole result, which lets a single call with Z_FINISH
  // complete the stream.
  std::string r(deflateBound(&z, static_cast<uLong>(datos.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(datos.data()));
  z.avail_in = static_cast<uInt>(datos.size());
  z.next_out = reinterpret_cast<Bytef*>(r.data());
  z.avail_out = static_cast<uInt>(r.size());
  int e = deflate(&z, Z_FINISH);
  r.resize(z.total_out);
  // Released before checking the result, so the exception does not leak the compressor state.
  deflateEnd(&z);
  if (e != Z_STREAM_END) throw std::runtime_error("deflate");
  if (r.size() % 2 == 1) r += '\0';  // DICOM pide largo par (PS3.5, A.5)
  return r;
}

std::string bomba_comprimida(const Instancia& i, std::uint64_t ceros, bool en_un_elemento) {
  // El conjunto con un marcador en el medio, que se cambia por los ceros al comprimir.
  const std::string marca = "\x01MEDIO\x01";
  std::string entero = conjunto_con(i, marca);
  // The marker contains control bytes that normal attribute values lack, so the first match is the
  // insertion point.
  auto donde = entero.find(marca);
  std::string antes = entero.substr(0, donde), despues = entero.substr(donde + marca.size());
  // With the flag set, the zeros become the value of one private element; otherwise they sit bare
  // between the elements. The length field has 32 bits and its top value means undefined, so ceros
  // must be below 0xFFFFFFFF in this mode.
  if (en_un_elemento) {
    antes += elemento(0x0009, 0x0010, "LO", "TOMODIA PRUEBA");
    abrir_largo(antes, 0x0009, 0x1000, "OB", static_cast<std::uint32_t>(ceros));
  }
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string salida(1 << 16, '\0');
  // Every call continues the same stream in z, so the returned pieces must be joined in order. A
  // completely filled buffer may mean that output is still pending, which is why the loop repeats
  // until some space remains.
  auto pasar = [&](const std::string& p, int vaciado) {
    std::string r;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data()));
    z.avail_in = static_cast<uInt>(p.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(salida.data());
      z.avail_out = static_cast<uInt>(salida.size());
      deflate(&z, vaciado);
      r.append(salida.data(), salida.size() - z.avail_out);
    } while (z.avail_out == 0);
    return r;
  };
  // Después de Z_FULL_FLUSH el compresor vuelve a empezar y la salida queda alineada: el MB de
  // ceros comprimido se puede repetir tal cual, sin comprimir nunca los gigabytes.
  std::string r = pasar(antes, Z_FULL_FLUSH);
  const std::uint64_t MB = 1 << 20;
  const std::string unidad = pasar(std::string(MB, '\0'), Z_FULL_FLUSH);
  // For 2.5 MB this adds the unit twice and compresses the remaining 524288 zeros below. Below 1
  // MB the unit goes unused, which is harmless: after a full flush later output does not refer
  // back to it, and raw deflate carries no checksum.
  for (std::uint64_t hechos = 0; hechos + MB <= ceros; hechos += MB) r += unidad;
  if (ceros % MB != 0) r += pasar(std::string(ceros % MB, '\0'), Z_FULL_FLUSH);
  // Z_FINISH writes the final block, so this piece must come last.
  r += pasar(despues, Z_FINISH);
  deflateEnd(&z);
  if (r.size() % 2 == 1) r += '\0';
  return r;
}

std::string archivo_ps10(const Instancia& i, std::string_view sintaxis, std::string_view conjunto) {
  // The meta group is explicit little endian whatever syntax the data set uses, so elemento keeps
  // its explicit form here.
  std::string meta = elemento(0x0002, 0x0001, "OB", std::string("\0\1", 2)) +
                     elemento(0x0002, 0x0002, "UI", i.clase) +
                     elemento(0x0002, 0x0003, "UI", i.instancia) +
                     elemento(0x0002, 0x0010, "UI", std::string(sintaxis));
  std::string largo;
  // The group length counts the bytes after its own element, so meta must be complete before it is
  // measured.
  poner_u32(largo, static_cast<std::uint32_t>(meta.size()));
  std::string r(128, '\0');
  r.append("DICM").append(elemento(0x0002, 0x0000, "UL", largo)).append(meta).append(conjunto);
  return r;
}

std::string datos_sin_meta(const std::filesystem::path& archivo) {
  std::string b = leer(archivo);
  // 144 is the 128 byte preamble, the 4 of DICM and the 12 of the group length element, which is
  // assumed to come first.
  if (b.size() < 144 || b.compare(128, 4, "DICM") != 0)
    throw std::runtime_error("no es PS3.10: " + archivo.string());
  // (0002,0000) UL: etiqueta 4, VR 2, largo 2, valor 4 → el largo del grupo 2 que sigue.
  std::uint32_t largo_grupo = 0;
  // The value starts 8 bytes into that element and is copied in host order, so this relies on a
  // little endian machine. A group length of 100 makes the data set start at byte 244; one that
  // points past the end makes substr throw.
  std::memcpy(&largo_grupo, b.data() + 132 + 8, 4);
  return b.substr(132 + 12 + largo_grupo);
}

std::string instancia_de(const std::filesystem::path& archivo) {
  auto cabecera = zure::leer_cabecera(archivo);
  if (!cabecera) throw std::runtime_error("no se lee: " + archivo.string());
  auto uid = cabecera->valor("SOPInstanceUID");
  if (uid.empty()) throw std::runtime_error("sin SOPInstanceUID: " + archivo.string());
  return uid;
}

std::string otra_instancia(const std::filesystem::path& archivo) {
  const std::string viejo = instancia_de(archivo);
  // La última cifra del penúltimo componente: uid_nuevo solo cambia el último.
  std::string nuevo = viejo;
  auto k = nuevo.rfind('.');
  if (k == std::string::npos || k == 0) throw std::runtime_error("UID raro: " + viejo);
  char& c = nuevo[k - 1];
  c = c == '9' ? '8' : static_cast<char>(c + 1);
  std::string datos = leer(archivo);
  for (auto i = datos.find(viejo); i != std::string::npos; i = datos.find(viejo, i + 1))
    datos.replace(i, viejo.size(), nuevo);
  escribir(archivo, datos);
  return nuevo;
}

}  // namespace prueba
