// El ZIP de un estudio, con libzip.

#include <zip.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <system_error>

#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/interrupcion.hpp"
#include "tomodia_zure/nube.hpp"
#include "tomodia_zure/plataforma.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure {

namespace fs = std::filesystem;

namespace {

// libzip toma rutas en UTF-8 también en Windows.
std::string ruta_zip(const fs::path& p) { return utf8_de_ruta(p); }

// Copied into a string because the text belongs to the archive and is gone after zip_discard.
std::string error_de_zip(zip_t* za) { return zip_strerror(za); }

// A nonzero result makes zip_close give up with ZIP_ER_CANCELLED. Relaxed order is enough because
// no other data is read on the strength of the flag.
int al_cancelar(zip_t*, void*) { return interrupcion().load(std::memory_order_relaxed) ? 1 : 0; }

// Restos de intentos cortados por un apagón: el temporal propio (".<clave>.zip.<pid>-<n>.tmp") y
// el que libzip arma a su lado. Ningún otro proceso arma el ZIP de este estudio a la vez.
void borrar_temporales_viejos(const fs::path& destino) {
  // For "E1.zip" this matches ".E1.zip.412-1.tmp" and also ".E1.zip.412-1.tmp.x", because ".tmp"
  // may be anywhere in the name. "E1.zip" itself and ".E10.zip.412-1.tmp" are left alone.
  std::string prefijo = "." + utf8_de_ruta(destino.filename()) + ".";
  std::error_code ec;
  for (fs::directory_iterator it(destino.parent_path(), ec), fin; !ec && it != fin; it.increment(ec)) {
    std::string nombre = utf8_de_ruta(it->path().filename());
    if (nombre.rfind(prefijo, 0) == 0 && nombre.find(".tmp") != std::string::npos) {
      // A separate error code keeps one file that cannot be removed from ending the loop, which
      // stops on ec.
      std::error_code e2;
      fs::remove(it->path(), e2);
    }
  }
}

}  // namespace

fs::path archivo_del_estudio(const fs::path& carpeta) {
  // "cola/E1/" has no filename, so its parent "cola/E1" is used; both spellings give
  // "cola/E1.zip", beside the folder.
  fs::path c = carpeta.has_filename() ? carpeta : carpeta.parent_path();
  fs::path nombre = c.filename();
  // Appended rather than set as an extension, so a folder called "1.2.840" gives "1.2.840.zip" and
  // loses nothing after its last dot.
  nombre += ".zip";
  return c.parent_path() / nombre;
}

void armar_zip(const std::vector<fs::path>& archivos, const fs::path& destino) {
  comprobar_interrupcion();
  std::vector<fs::path> ordenados = archivos;
  // Entries follow the file name, not the order in which the caller listed them.
  std::stable_sort(ordenados.begin(), ordenados.end(),
                   [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });

  borrar_temporales_viejos(destino);
  const fs::path temporal = nombre_temporal(destino);
  auto quitar_temporal = [&] {
    std::error_code ec;
    fs::remove(temporal, ec);
  };

  int codigo = 0;
  zip_t* za = zip_open(ruta_zip(temporal).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &codigo);
  // There is no archive to ask for the error here, so the bare code is turned into text through a
  // zip_error_t.
  if (za == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, codigo);
    std::string texto = zip_error_strerror(&e);
    zip_error_fini(&e);
    throw std::runtime_error("no se pudo crear el ZIP " + utf8_de_ruta(destino.filename()) + ": " +
                             texto);
  }
  // Always throws, so callers need no return after it. The message is built before zip_discard,
  // which frees za, and the temporary goes last.
  auto fallar = [&](const std::string& que) {
    std::string texto = que + ": " + error_de_zip(za);
    zip_discard(za);
    quitar_temporal();
    throw std::runtime_error("no se pudo armar el ZIP " + utf8_de_ruta(destino.filename()) + " (" +
                             texto + ")");
  };
  zip_register_cancel_callback_with_state(za, al_cancelar, nullptr, nullptr);

  for (const auto& archivo : ordenados) {
    // Solo se abre al cerrar el ZIP, y de a uno: nada queda entero en memoria.
    zip_source_t* fuente = zip_source_file(za, ruta_zip(archivo).c_str(), 0, 0);
    if (fuente == nullptr) fallar(utf8_de_ruta(archivo.filename()));
    std::string nombre = utf8_de_ruta(archivo.filename());
    // Entries carry only the file name, and without an overwrite flag a repeated name is refused:
    // two files called "1.dcm" from different folders abort the whole ZIP.
    zip_int64_t i = zip_file_add(za, nombre.c_str(), fuente, ZIP_FL_ENC_UTF_8);
    if (i < 0) {
      // The archive owns the source only after a successful add; on failure it is still ours to
      // free.
      zip_source_free(fuente);
      fallar(nombre);
    }
    auto indice = static_cast<zip_uint64_t>(i);
    std::error_code ec;
    auto hora = fs::last_write_time(archivo, ec);
    if (ec) fallar(nombre);
    auto segundos = static_cast<std::time_t>(segundos_epoch(hora));
    // Stored uncompressed, so the ZIP takes about the sum of its files. The entry's time comes
    // from the file, not from the moment of packing.
    if (zip_set_file_compression(za, indice, ZIP_CM_STORE, 0) != 0 ||
        zip_file_set_mtime(za, indice, segundos, 0) != 0)
      fallar(nombre);
  }

  // The files are read and the ZIP is written here, so this is where cancelling takes effect.
  // Success frees za; failure leaves it alive and it must be discarded.
  if (zip_close(za) != 0) {
    bool cancelado = zip_error_code_zip(zip_get_error(za)) == ZIP_ER_CANCELLED;
    if (cancelado) {
      zip_discard(za);
      quitar_temporal();
      // Cancelling has its own exception type so that callers can tell it from a ZIP that could
      // not be built.
      throw Interrumpido{};
    }
    fallar("al escribir");
  }

  // Volcado antes del nombre final: un apagón nunca deja con ese nombre un ZIP con bloques sin
  // escribir, que el próximo intento tomaría por bueno.
  if (!plataforma::sincronizar_archivo(temporal)) {
    quitar_temporal();
    throw std::runtime_error("no se pudo volcar a disco el ZIP " + utf8_de_ruta(destino.filename()));
  }
  std::error_code ec;
  // Replaces a ZIP already there under the final name, so readers of that name find a complete
  // file.
  fs::rename(temporal, destino, ec);
  if (ec) {
    quitar_temporal();
    throw std::runtime_error("no se pudo renombrar el ZIP " + utf8_de_ruta(destino.filename()) +
                             ": " + ec.message());
  }
  // A bare file name has an empty parent, so "." stands for the current folder. The result is not
  // checked: the ZIP already has its name.
  plataforma::sincronizar_carpeta(destino.parent_path().empty() ? fs::path(".")
                                                                : destino.parent_path());
}

std::vector<std::string> entradas_de_zip(const fs::path& zip) {
  int codigo = 0;
  zip_t* za = zip_open(ruta_zip(zip).c_str(), ZIP_RDONLY, &codigo);
  if (za == nullptr)
    throw std::runtime_error("no se pudo leer el ZIP " + utf8_de_ruta(zip.filename()));
  // Discarding closes the archive without writing, also when growing the vector throws.
  std::unique_ptr<zip_t, void (*)(zip_t*)> cerrar(za, [](zip_t* z) { zip_discard(z); });
  std::vector<std::string> r;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    // Raw gives the name bytes as stored, with no encoding conversion. Entries without a name are
    // skipped, so the list can be shorter than n.
    const char* nombre = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (nombre != nullptr) r.emplace_back(nombre);
  }
  return r;
}

}  // namespace zure
