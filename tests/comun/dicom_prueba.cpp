#include "comun/dicom_prueba.hpp"

#include <atomic>
#include <cstdio>
#include <functional>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include "comun/utilidades.hpp"

namespace prueba {

namespace {

struct Atributo {
  const char* etiqueta;
  const char* vr;
};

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

void exigir(const std::vector<std::string>& args) {
  auto r = correr(args);
  if (r.estado != 0)
    throw std::runtime_error(args[0] + " falló (" + std::to_string(r.estado) + "): " + r.error);
}

}  // namespace

std::string uid_nuevo() {
  static std::atomic<unsigned> n{0};
  static const unsigned semilla = std::random_device{}() % 100000;
  // Raíz de ejemplo de DCMTK para UIDs de prueba.
  return "1.2.826.0.1.3680043.9.7133." + std::to_string(::getpid()) + "." +
         std::to_string(semilla) + "." + std::to_string(++n);
}

std::filesystem::path crear_dicom(const std::filesystem::path& destino, const Instancia& i) {
  namespace fs = std::filesystem;
  if (destino.has_parent_path()) fs::create_directories(destino.parent_path());
  CarpetaTemporal trabajo("dicom");

  // Píxeles de 16 bits con algo de estructura, para que los compresores tengan qué hacer.
  std::string pixeles(static_cast<std::size_t>(i.filas * i.columnas * 2), '\0');
  std::mt19937 azar(static_cast<unsigned>(std::hash<std::string>{}(i.instancia)));
  for (int k = 0; k < i.filas * i.columnas; ++k) {
    auto v = static_cast<std::uint16_t>((k % i.columnas) * 16 + (azar() % 64));
    pixeles[static_cast<std::size_t>(2 * k)] = static_cast<char>(v & 0xFF);
    pixeles[static_cast<std::size_t>(2 * k + 1)] = static_cast<char>(v >> 8);
  }
  escribir(trabajo / "px.raw", pixeles);

  std::ostringstream d;
  d << "(0008,0016) UI [" << i.clase << "]\n";
  if (!i.instancia.empty()) d << "(0008,0018) UI [" << i.instancia << "]\n";
  if (!i.estudio.empty()) d << "(0020,000d) UI [" << i.estudio << "]\n";
  if (!i.paciente.empty()) d << "(0010,0010) PN [" << i.paciente << "]\n";
  for (const auto& [clave, valor] : i.extra) {
    auto it = atributos().find(clave);
    if (it == atributos().end()) throw std::runtime_error("atributo sin tabla: " + clave);
    d << it->second.etiqueta << ' ' << it->second.vr << " [" << valor << "]\n";
  }
  d << "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n"
    << "(0028,0010) US " << i.filas << "\n(0028,0011) US " << i.columnas << "\n"
    << "(0028,0100) US 16\n(0028,0101) US 16\n(0028,0102) US 15\n(0028,0103) US 0\n"
    << "(7fe0,0010) OW =" << (trabajo / "px.raw").string() << "\n";
  escribir(trabajo / "a.dump", d.str());

  auto base = trabajo / "base.dcm";
  exigir({"dump2dcm", "-q", "+te", (trabajo / "a.dump").string(), base.string()});

  fs::path resultado = trabajo / "final.dcm";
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
  if (!i.meta) {
    auto sin_meta = trabajo / "sinmeta.dcm";
    exigir({"dcmconv", "-q", "-F", resultado.string(), sin_meta.string()});
    resultado = sin_meta;
  }
  std::string bytes = leer(resultado);
  if (i.meta && !i.preambulo) bytes = bytes.substr(128);
  escribir(destino, bytes);
  return destino;
}

Estudio crear_estudio(const std::filesystem::path& carpeta, int n, Instancia base) {
  Estudio e{base.estudio.empty() ? uid_nuevo() : base.estudio, carpeta};
  base.estudio = e.uid;
  for (int k = 1; k <= n; ++k) {
    Instancia i = base;
    i.instancia = uid_nuevo();
    i.extra["InstanceNumber"] = std::to_string(k);
    char nombre[16];
    std::snprintf(nombre, sizeof nombre, "%04d.dcm", k);
    crear_dicom(carpeta / nombre, i);
  }
  return e;
}

std::string datos_sin_meta(const std::filesystem::path& archivo) {
  std::string b = leer(archivo);
  if (b.size() < 144 || b.compare(128, 4, "DICM") != 0)
    throw std::runtime_error("no es PS3.10: " + archivo.string());
  // (0002,0000) UL: etiqueta 4, VR 2, largo 2, valor 4 → el largo del grupo 2 que sigue.
  std::uint32_t largo_grupo = 0;
  std::memcpy(&largo_grupo, b.data() + 132 + 8, 4);
  return b.substr(132 + 12 + largo_grupo);
}

}  // namespace prueba
