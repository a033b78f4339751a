/*
 * Runs the engine on a background thread and keeps track of every run until it ends. The current
 * run sits in `actual_`; `soltar`, `apagar` and a later `arrancar` move it to `retiradas_`, where
 * finished ones are dropped. Window and engine meet only through shared objects: the live sources,
 * the line queue and one stop signal per run.
 */
#include "interfaz/anfitrion_motor.hpp"

#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

#include "tomodia_zure/config.hpp"
#include "tomodia_zure/http.hpp"
#include "tomodia_zure/interrupcion.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/motor.hpp"
#include "tomodia_zure/receptor/receptor.hpp"

namespace zure::interfaz {

namespace fs = std::filesystem;

void FuentesVivas::poner_modo_y_carpeta(std::string modo, std::optional<fs::path> carpeta) {
  std::lock_guard g(m_);
  modo_ = std::move(modo);
  carpeta_ = std::move(carpeta);
}

// A stored folder is kept but hidden while the mode is anything other than "carpeta".
std::optional<fs::path> FuentesVivas::carpeta() const {
  std::lock_guard g(m_);
  if (modo_ != "carpeta") return std::nullopt;
  return carpeta_;
}

std::string clase_de_falla(const std::exception& e) {
  // Must precede the `std::system_error` test: `filesystem_error` derives from it, so a disk
  // failure would otherwise be reported as "error del sistema".
  if (dynamic_cast<const fs::filesystem_error*>(&e)) return "error de disco";
  if (auto* red = dynamic_cast<const http::ErrorDeRed*>(&e)) return red->tipo();
  if (dynamic_cast<const std::system_error*>(&e)) return "error del sistema";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "sin memoria";
  if (dynamic_cast<const ErrorDeConfig*>(&e)) return "error de configuración";
  return "error";
}

AnfitrionDelMotor::AnfitrionDelMotor(std::shared_ptr<ColaDeLineas> cola,
                                     std::shared_ptr<FuentesVivas> fuentes)
    : cola_(std::move(cola)), fuentes_(std::move(fuentes)) {}

AnfitrionDelMotor::~AnfitrionDelMotor() {
  if (!apagado_) apagar(ESPERA_AL_SALIR, false);
}

bool AnfitrionDelMotor::arrancado() const {
  return actual_.has_value();
}

// Looks only at the current run; a retired one that is still finishing does not stop `arrancar`
// from starting another.
bool AnfitrionDelMotor::vivo() const {
  return actual_ && !actual_->hilo->terminado();
}

void AnfitrionDelMotor::juntar_terminados() {
  std::erase_if(retiradas_, [](const Corrida& c) { return c.hilo->terminado(); });
}

void AnfitrionDelMotor::arrancar(const Ajustes& a, const fs::path& base, bool subir_activo,
                                 std::shared_ptr<Senal> parar) {
  if (vivo()) return;
  juntar_terminados();
  // Lo que el hilo usa es suyo o compartido: nada de la ventana.
  ParametrosMotor p = parametros_del_motor(a, base, subir_activo, fuentes_->desde_segundos.load());
  // Captures by value, so the run shares ownership of its signal and of the sources and can
  // outlive this object.
  p.parar = [parar] { return parar->puesta(); };
  p.carpeta_vigilada = [f = fuentes_] { return f->carpeta(); };
  p.desde_carpeta = [f = fuentes_] { return f->desde_segundos.load(); };
  p.pausado = [f = fuentes_] { return !f->sincro.puesta(); };
  p.permitir_heredados = [f = fuentes_] { return f->heredados_ok.load(); };
  auto trabajo = [p = std::move(p), cola = cola_] {
    try {
      correr_motor(p);
    } catch (const ErrorDePuerto& e) {
      // El receptor ya dijo lo suyo en el registro; esto es lo que la ventana agrega.
      cola->poner("✗ No se pudo abrir el puerto " + std::to_string(p.puerto) + ": " + e.what());
      cola->poner("  ¿Hay otro programa usándolo, o lo bloquea el firewall?");
    } catch (const std::exception& e) {
      log().debug(std::string("el motor se detuvo: ") + e.what());
      cola->poner("✗ El motor se detuvo: " + clase_de_falla(e) + ": " + e.what());
      cola->poner("  El detalle completo está en tomodia-zure.log, junto al programa.");
    }
  };
  // Created before `actual_` is touched: if the thread cannot start, the exception leaves the
  // previous state intact.
  auto hilo = std::make_unique<HiloDeFondo>(std::move(trabajo));
  // El hilo anterior, si lo había, ya terminó.
  if (actual_) retiradas_.push_back(std::move(*actual_));
  actual_ = Corrida{std::move(hilo), std::move(parar)};
  juntar_terminados();
}

void AnfitrionDelMotor::soltar() {
  if (!actual_) return;
  actual_->parar->poner();
  retiradas_.push_back(std::move(*actual_));
  // Moving from the contents leaves the optional engaged with a null `hilo`; without this reset,
  // `vivo` would dereference it.
  actual_.reset();
  juntar_terminados();
}

bool AnfitrionDelMotor::apagar(std::chrono::milliseconds limite, bool cortar) {
  apagado_ = true;
  if (actual_) {
    retiradas_.push_back(std::move(*actual_));
    actual_.reset();
  }
  // Every run is signalled before any wait, so they wind down in parallel.
  for (auto& c : retiradas_) c.parar->poner();
  if (cortar) interrupcion().store(true);
  const auto fin = std::chrono::steady_clock::now() + limite;
  bool todos = true;
  for (auto& c : retiradas_) {
    // The limit is shared, not per run: with 3000 ms, if the first takes 1200, the second gets at
    // most 1800. Once it is used up, the rest get zero.
    auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
        fin - std::chrono::steady_clock::now());
    if (!c.hilo->esperar(std::max(resta, std::chrono::milliseconds(0)))) todos = false;
  }
  // Los que siguen se sueltan al destruirse.
  retiradas_.clear();
  return todos;
}

}  // namespace zure::interfaz
