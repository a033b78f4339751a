/*
 * Turns clock readings into seconds and back, and reads, replaces and appends to files. Both
 * whole-file writers go through reemplazar, which fills a temporary beside the destination, syncs
 * it and renames it into place. Appending writes straight into the target. The writers throw on
 * failure, while the rename helper hands back an error code.
 */
#include "tomodia_zure/archivos.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "tomodia_zure/log.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure {

namespace fs = std::filesystem;

namespace {

// Las secuencias de C++ no dan el motivo; errno sí, cuando lo dejó la última llamada.
std::error_code error_del_sistema() {
  int e = errno;
  // Zero means no call left a reason; a generic I/O error stands in, because code 0 would read as
  // success.
  return e != 0 ? std::error_code(e, std::generic_category())
                : std::make_error_code(std::errc::io_error);
}

}  // namespace

double ahora_epoch() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double ahora_monotono() {
  using namespace std::chrono;
  // The starting point is arbitrary, so only differences between two readings mean anything.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double segundos_epoch(fs::file_time_type t) {
  using namespace std::chrono;
  // The file clock may count from another epoch; converting first makes the result comparable with
  // ahora_epoch.
  return duration<double>(file_clock::to_sys(t).time_since_epoch()).count();
}

fs::file_time_type hora_de_archivo(double segundos) {
  using namespace std::chrono;
  auto sys =
      system_clock::time_point(duration_cast<system_clock::duration>(duration<double>(segundos)));
  return file_clock::from_sys(sys);
}

std::optional<std::string> leer_archivo(const fs::path& ruta) {
  return plataforma::leer_entero(ruta);
}

fs::path nombre_temporal(const fs::path& destino) {
  static std::atomic<unsigned long long> contador{0};
  // The counter separates threads and the process id separates running copies: for cola.txt in
  // process 812, the first call gives .cola.txt.812-0.tmp.
  auto n = contador.fetch_add(1);
  auto nombre = "." + destino.filename().string() + "." +
                std::to_string(plataforma::id_de_proceso()) + "-" + std::to_string(n) + ".tmp";
  return destino.parent_path() / nombre;
}

std::error_code renombrar_con_reintentos(const fs::path& desde, const fs::path& hacia) {
  const auto r = plataforma::renombrar_reemplazando(desde, hacia);
  if (r.reintentos > 0)
    log().debug("  " + utf8_de_ruta(hacia.filename()) + ": " + std::to_string(r.reintentos) +
                " reintentos del renombrado, otro programa lo tenía abierto" +
                (r.error ? " (no se pudo: " + r.error.message() + ")" : std::string()));
  return r.error;
}

namespace {

void reemplazar(const fs::path& destino, std::string_view contenido, bool privado) {
  auto temporal = nombre_temporal(destino);
  // Successful calls need not reset errno, so an older failure could otherwise be reported as the
  // reason.
  errno = 0;
  auto fallo = [&](const char* que) {
    std::error_code ec;
    fs::remove(temporal, ec);
    throw fs::filesystem_error(que, destino, error_del_sistema());
  };
  {
    std::ofstream f(temporal, std::ios::binary | std::ios::trunc);
    if (!f) throw fs::filesystem_error("no se pudo crear", temporal, error_del_sistema());
    if (privado) plataforma::solo_para_el_dueno(temporal);
    f.write(contenido.data(), static_cast<std::streamsize>(contenido.size()));
    // The stream buffers, so a full disk may only show up here; the destructor would swallow that
    // error.
    f.flush();
    if (!f) fallo("no se pudo escribir");
  }
  // Must come before the rename, or a power cut could leave the final name on content that never
  // reached the disk.
  if (!plataforma::sincronizar_archivo(temporal)) fallo("no se pudo volcar a disco");
  const auto r = renombrar_con_reintentos(temporal, destino);
  if (r) {
    std::error_code ec;
    fs::remove(temporal, ec);
    throw fs::filesystem_error("no se pudo renombrar", temporal, destino, r);
  }
  // The rename lives in the folder's entry, so that is synced too; a bare name such as subidos.txt
  // has an empty parent and uses the current folder.
  plataforma::sincronizar_carpeta(destino.parent_path().empty() ? fs::path(".")
                                                                : destino.parent_path());
}

}  // namespace

void escribir_de_una_vez(const fs::path& destino, std::string_view contenido) {
  reemplazar(destino, contenido, false);
}

void escribir_privado_de_una_vez(const fs::path& destino, std::string_view contenido) {
  reemplazar(destino, contenido, true);
}

void agregar_al_final(const fs::path& ruta, std::string_view contenido) {
  errno = 0;
  std::ofstream f(ruta, std::ios::binary | std::ios::app);
  if (!f) throw fs::filesystem_error("no se pudo abrir", ruta, error_del_sistema());
  f.write(contenido.data(), static_cast<std::streamsize>(contenido.size()));
  f.flush();
  if (!f) throw fs::filesystem_error("no se pudo escribir", ruta, error_del_sistema());
}

}  // namespace zure
