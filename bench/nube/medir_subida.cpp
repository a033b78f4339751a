// Herramienta de bench/nube/medir.sh:
//   medir-subida estudio CARPETA ARCHIVOS BYTES   escribe un estudio DICOM de ARCHIVOS archivos
//   medir-subida subir API CLAVE CA CARPETA       sube el estudio con `subir` y mide cada fase
//   medir-subida url-firmada API CLAVE CA BYTES   crea un examen y escribe su URL firmada
// Imprime "nombre=valor" por línea.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <nlohmann/json.hpp>

#include "tomodia_zure/http.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/nube/nube.hpp"

namespace fs = std::filesystem;
using Reloj = std::chrono::steady_clock;

namespace {

// ---- Un archivo DICOM explícito little endian escrito a mano ----

void elemento(std::string& d, std::uint16_t g, std::uint16_t e, const char* vr, std::string valor) {
  // DICOM values must have even length, so an odd one gets one pad byte: NUL for UI and OB, a
  // space for the rest. The 25-character CT class UID below is stored as 26 bytes. Padding comes
  // first because the length written further down must include it.
  if (valor.size() % 2 != 0)
    valor += (std::string(vr) == "UI" || std::string(vr) == "OB") ? '\0' : ' ';
  auto u16 = [&](std::uint16_t v) {
    d += static_cast<char>(v & 0xff);
    d += static_cast<char>(v >> 8);
  };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) d += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  u16(g);
  u16(e);
  d += vr;
  std::string largo(vr);
  // In explicit VR these types carry two reserved bytes and a 32-bit length, a 12-byte header; the
  // others have a 16-bit length and an 8-byte header. Pixel data needs the long form, since it can
  // exceed 65535 bytes.
  if (largo == "OB" || largo == "OW" || largo == "UN" || largo == "SQ") {
    u16(0);
    u32(static_cast<std::uint32_t>(valor.size()));
  } else {
    u16(static_cast<std::uint16_t>(valor.size()));
  }
  d += valor;
}

// Low byte first, as the declared transfer syntax requires: us(512) gives the bytes 00 02.
std::string us(std::uint16_t v) {
  return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}

std::string ul(std::uint32_t v) {
  std::string r;
  for (int i = 0; i < 4; ++i) r += static_cast<char>((v >> (8 * i)) & 0xff);
  return r;
}

// Needs archivos to be at least 1, because it divides bytes. The total on disk is only close to
// bytes: rows are rounded down and headers come on top.
int estudio(const fs::path& carpeta, int archivos, std::uint64_t bytes) {
  fs::create_directories(carpeta);
  const std::string raiz = "1.2.826.0.1.3680043.9.7133.77.";
  // The random suffix gives separate runs different study UIDs in most cases, while the pixels
  // stay the same.
  const std::string uid_estudio = raiz + std::to_string(std::random_device{}() % 1000000);
  const std::uint64_t por_archivo = bytes / static_cast<std::uint64_t>(archivos);
  const std::uint16_t columnas = 512;
  // Each row takes 1024 bytes (512 columns of 2 bytes). With 100 files and 52428800 bytes, each
  // file gets 524288 bytes, hence 512 rows. The count must fit in 16 bits, so the share per file
  // has to stay below 64 MiB.
  const auto filas =
      static_cast<std::uint16_t>(std::max<std::uint64_t>(1, por_archivo / (2 * columnas)));
  // The fixed seed repeats the same noise on every run, and noise hardly compresses, so the
  // package stays about as large as the study. The generator is not reseeded per file, so the
  // images differ from each other.
  std::mt19937_64 azar(42);
  std::string pixeles(static_cast<std::size_t>(filas) * columnas * 2, '\0');
  for (int k = 1; k <= archivos; ++k) {
    auto* p = reinterpret_cast<std::uint64_t*>(pixeles.data());
    // The buffer is a multiple of 1024 bytes, so filling it in 8-byte words leaves no tail.
    for (std::size_t i = 0; i < pixeles.size() / 8; ++i) p[i] = azar();
    std::string inst = uid_estudio + ".1." + std::to_string(k);
    std::string meta;
    // The explicit length 2 keeps the leading NUL; built from a plain literal, the string would be
    // empty.
    elemento(meta, 0x0002, 0x0001, "OB", std::string("\0\1", 2));
    elemento(meta, 0x0002, 0x0002, "UI", "1.2.840.10008.5.1.4.1.1.2");
    elemento(meta, 0x0002, 0x0003, "UI", inst);
    elemento(meta, 0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1");
    std::string grupo;
    // The group length counts the bytes that follow this element within group 0002, which is why
    // meta is built first.
    elemento(grupo, 0x0002, 0x0000, "UL", ul(static_cast<std::uint32_t>(meta.size())));
    std::string d(128, '\0');
    d += "DICM";
    d += grupo + meta;
    elemento(d, 0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.2");
    elemento(d, 0x0008, 0x0018, "UI", inst);
    elemento(d, 0x0008, 0x0020, "DA", "20240105");
    elemento(d, 0x0008, 0x0060, "CS", "CT");
    elemento(d, 0x0008, 0x1030, "LO", "Medicion");
    elemento(d, 0x0010, 0x0010, "PN", "PRUEBA^MEDICION");
    elemento(d, 0x0010, 0x0020, "LO", "0");
    elemento(d, 0x0020, 0x000d, "UI", uid_estudio);
    elemento(d, 0x0020, 0x000e, "UI", uid_estudio + ".1");
    elemento(d, 0x0020, 0x0013, "IS", std::to_string(k));
    elemento(d, 0x0028, 0x0002, "US", us(1));
    elemento(d, 0x0028, 0x0004, "CS", "MONOCHROME2");
    elemento(d, 0x0028, 0x0010, "US", us(filas));
    elemento(d, 0x0028, 0x0011, "US", us(columnas));
    elemento(d, 0x0028, 0x0100, "US", us(16));
    elemento(d, 0x0028, 0x0101, "US", us(16));
    elemento(d, 0x0028, 0x0102, "US", us(15));
    elemento(d, 0x0028, 0x0103, "US", us(0));
    elemento(d, 0x7fe0, 0x0010, "OW", pixeles);
    char nombre[32];
    // Zero padding makes the name sort in subir follow the instance number up to 99999.
    std::snprintf(nombre, sizeof nombre, "%05d.dcm", k);
    std::ofstream f(carpeta / nombre, std::ios::binary | std::ios::trunc);
    f.write(d.data(), static_cast<std::streamsize>(d.size()));
    if (!f) {
      std::fprintf(stderr, "no se pudo escribir %s\n", nombre);
      return 1;
    }
  }
  std::printf("uid=%s\n", uid_estudio.c_str());
  return 0;
}

// ---- La subida, con la hora de cada línea del registro ----

class Horas : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::map<std::string, Reloj::time_point> primera;

 protected:
  // base_sink calls this with its mutex held, so the map needs no lock of its own here. Phases are
  // recognised by text inside the message, and only the first match sets the time; rewording those
  // log lines breaks the measurement.
  void sink_it_(const spdlog::details::log_msg& m) override {
    std::string texto(m.payload.data(), m.payload.size());
    for (const char* clave : {"comprimiendo", "creando examen", "subiendo", "procesando"})
      if (texto.find(clave) != std::string::npos && !primera.count(clave))
        primera[clave] = Reloj::now();
  }
  void flush_() override {}
};

double segundos(Reloj::time_point a, Reloj::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// On Linux ru_maxrss is in kilobytes and is the peak of the whole process, not of the upload
// alone.
long rss_pico_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

int subir(const std::string& api, const std::string& clave, const fs::path& ca,
          const fs::path& carpeta) {
  zure::http::poner_ca_extra(ca);
  std::vector<fs::path> archivos;
  for (const auto& e : fs::directory_iterator(carpeta))
    if (e.path().extension() == ".dcm") archivos.push_back(e.path());
  // Directory iteration has no defined order; sorting makes runs comparable.
  std::sort(archivos.begin(), archivos.end());
  auto horas = std::make_shared<Horas>();
  zure::agregar_destino(horas);
  auto inicio = Reloj::now();
  auto r = zure::subir(carpeta, archivos, clave, api);
  auto fin = Reloj::now();
  zure::quitar_destino(horas);
  // The phase figures mean something only if all four phrases were logged, since operator[]
  // creates a missing entry with a zero time.
  auto& h = horas->primera;
  std::printf("archivos=%zu\n", archivos.size());
  std::printf("empaquetar_s=%.3f\n", segundos(h["comprimiendo"], h["creando examen"]));
  // The time between "creando examen" and "subiendo" belongs to no phase, so the phases add up to
  // less than total_s.
  std::printf("enviar_s=%.3f\n", segundos(h["subiendo"], h["procesando"]));
  std::printf("procesar_s=%.3f\n", segundos(h["procesando"], fin));
  std::printf("total_s=%.3f\n", segundos(inicio, fin));
  std::printf("extraidos=%lld\n", r.files_extracted.value_or(-1));
  std::printf("duplicado=%s\n", r.duplicado ? "si" : "no");
  std::printf("rss_pico_kb=%ld\n", rss_pico_kb());
  return 0;
}

int url_firmada(const std::string& api, const std::string& clave, const fs::path& ca,
                std::uint64_t bytes) {
  zure::http::Peticion p;
  p.metodo = "POST";
  p.url = api + "/exams";
  p.cabeceras = {"Authorization: Bearer " + clave, "Content-Type: application/json"};
  p.ca = ca;
  nlohmann::json registro{{"name", "curl"},   {"exam_type", "cbct"},  {"patient_name", ""},
                          {"patient_id", ""}, {"upload_mode", "zip"}, {"zip_size_bytes", bytes}};
  p.cuerpo = registro.dump();
  auto r = zure::http::pedir(p);
  auto j = nlohmann::json::parse(r.cuerpo);
  // Prints the bare URL, without a name. A reply that lacks upload_url makes get throw, and main
  // turns that into exit code 1.
  std::printf("%s\n", j["upload_url"].get<std::string>().c_str());
  return 0;
}

}  // namespace

// Exit code 1 means the command failed, including a number that does not parse; 2 means an unknown
// command or the wrong number of arguments.
int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  try {
    if (a.size() == 4 && a[0] == "estudio")
      return estudio(a[1], std::stoi(a[2]), std::stoull(a[3]));
    if (a.size() == 5 && a[0] == "subir") return subir(a[1], a[2], a[3], a[4]);
    if (a.size() == 5 && a[0] == "url-firmada")
      return url_firmada(a[1], a[2], a[3], std::stoull(a[4]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "medir-subida: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "uso: ver el comentario de bench/nube/medir_subida.cpp\n");
  return 2;
}
