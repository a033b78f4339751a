#pragma once

// El archivo donde se recibe una instancia: se escribe de corrido bajo un nombre temporal, a
// medida que llega de la red, se vuelca a disco y recién entonces se pone bajo su nombre final.
// Cada plataforma lo escribe con sus propias llamadas (receptor_archivo_posix.cpp,
// receptor_archivo_windows.cpp).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace zure {

class ArchivoRecibido {
 public:
  ArchivoRecibido() = default;
  ArchivoRecibido(const ArchivoRecibido&) = delete;
  ArchivoRecibido& operator=(const ArchivoRecibido&) = delete;
  ArchivoRecibido(ArchivoRecibido&& otro) noexcept { *this = std::move(otro); }
  ArchivoRecibido& operator=(ArchivoRecibido&& otro) noexcept {
    if (this != &otro) {
      descartar();
      std::swap(descriptor_, otro.descriptor_);
      std::swap(temporal_, otro.temporal_);
      std::swap(escritos_, otro.escritos_);
      std::swap(encargados_, otro.encargados_);
      std::swap(error_, otro.error_);
    }
    return *this;
  }
  ~ArchivoRecibido() { descartar(); }

  // Un archivo ya escrito y volcado bajo el nombre temporal `temporal` (para llamar al manejador
  // sin la red).
  explicit ArchivoRecibido(const std::filesystem::path& temporal) : temporal_(temporal) {}

  // Crea `carpeta/nombre_temporal` (o lo vacía si ya estaba), un nombre que ningún recorrido toma
  // por terminado. false si no se pudo.
  bool abrir(const std::filesystem::path& carpeta, const std::string& nombre_temporal);
  bool abierto() const { return descriptor_ != -1; }
  // Agrega n bytes al final; false si no quedaron todos (disco lleno, error de E/S). En Linux
  // pide cada tanto al sistema que empiece a bajar a disco lo ya escrito mientras sigue llegando
  // el resto: así el volcado final espera solo el último tramo.
  bool escribir(const void* datos, std::size_t n);
  // Vuelca a disco el contenido y el tamaño. false si falló.
  bool volcar();
  // El nombre temporal; vacío si ya se publicó o se descartó.
  const std::filesystem::path& temporal() const { return temporal_; }
  // Abierto, pero alguien lo borró de la carpeta: lo que se escriba en él se pierde.
  bool borrado_por_otro() const;
  // Cierra y pone el archivo, ya volcado, bajo `destino`, reemplazando de una vez una copia
  // anterior. No vuelca la carpeta de `destino`: eso queda para quien llama. false si no se
  // pudo; el archivo sigue siendo temporal.
  bool publicar(const std::filesystem::path& destino);
  // El error del sistema de la última operación que falló.
  const std::error_code& error() const { return error_; }
  // Cierra y borra lo que no se publicó.
  void descartar() {
    cerrar();
    if (temporal_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(temporal_, ec);
    temporal_.clear();
  }

 private:
  void cerrar();
  // Anota el error del sistema que acaba de pasar (errno o GetLastError) y devuelve false.
  bool fallo();

  std::intptr_t descriptor_ = -1;  // descriptor en POSIX, HANDLE en Windows
  std::filesystem::path temporal_;
  std::uint64_t escritos_ = 0;
  std::uint64_t encargados_ = 0;  // hasta dónde ya se pidió bajar a disco
  std::error_code error_;
};

}  // namespace zure
