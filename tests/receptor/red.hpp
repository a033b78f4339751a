#pragma once

// Piezas de red de las pruebas del receptor: sockets crudos y un intermediario TCP que corta o
// retiene una conexión a mitad de camino. Solo POSIX: las pruebas corren en Linux.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "comun/utilidades.hpp"
#include "receptor/crudo.hpp"
#include "tomodia_zure/receptor/receptor.hpp"

namespace prueba {

using crudo::cerrar;
using crudo::conectar;
using crudo::mandar;

// Se pone entre un emisor y el oyente. Pasa los bytes en los dos sentidos hasta que el emisor
// mandó `limite` bytes; entonces, según el modo, corta las dos conexiones o deja de pasar bytes
// y las retiene abiertas hasta destruirse.
class Intermediario {
 public:
  enum class Modo { cortar, retener };
  Intermediario(int puerto_destino, std::size_t limite, Modo modo);
  ~Intermediario();
  int puerto() const { return puerto_; }
  // El límite se alcanzó.
  bool alcanzado() const { return alcanzado_; }

 private:
  void correr();
  int destino_;
  std::size_t limite_;
  Modo modo_;
  int escucha_ = -1;
  int puerto_ = 0;
  std::atomic<bool> fin_{false};
  std::atomic<bool> alcanzado_{false};
  std::thread hilo_;
};

// storescu contra el oyente, con el AE llamante dado y opciones extra antes de los archivos.
Resultado storescu(int puerto, const std::vector<std::filesystem::path>& archivos,
                   const std::vector<std::string>& opciones = {}, const std::string& ae = "EQUIPO");
Resultado echoscu(int puerto, const std::string& ae = "EQUIPO");

// Un manejador que le pasa todo al de verdad; cada prueba cambia lo que necesita.
class ManejadorQueDelega : public zure::Manejador {
 public:
  explicit ManejadorQueDelega(std::shared_ptr<zure::Manejador> real) : real_(std::move(real)) {}
  void al_conectar() override { real_->al_conectar(); }
  void al_cerrar_sin_asociacion(const std::string& par, zure::SinAsociacion m) override {
    real_->al_cerrar_sin_asociacion(par, m);
  }
  void al_aceptar(const zure::Negociacion& n) override { real_->al_aceptar(n); }
  void al_rechazar(const zure::Rechazo& r) override { real_->al_rechazar(r); }
  void al_abortar() override { real_->al_abortar(); }
  void al_ceder(const zure::Cesion& c) override { real_->al_ceder(c); }
  void al_cortar(const zure::Corte& c) override { real_->al_cortar(c); }
  void al_negar(const zure::Negativa& n) override { real_->al_negar(n); }
  std::uint16_t al_recibir(zure::ArchivoRecibido& a, const std::optional<zure::DatosDeInstancia>& d,
                           const zure::Remitente& de) override {
    return real_->al_recibir(a, d, de);
  }
  void al_no_guardar(const zure::FalloAlGuardar& f) override { real_->al_no_guardar(f); }

 private:
  std::shared_ptr<zure::Manejador> real_;
};

// Los .dcm de una carpeta de estudio, por nombre.
std::vector<std::filesystem::path> dcm_de(const std::filesystem::path& carpeta);
// Todos los archivos bajo la carpeta, recursivo (para ver que no quedan temporales).
std::vector<std::filesystem::path> archivos_bajo(const std::filesystem::path& carpeta);

}  // namespace prueba
