#pragma once

// La entrada por carpeta del motor, una por corrida: recuerda lo que la carpeta vigilada ya dio
// (memoria_de_carpeta.hpp) y escucha los avisos del sistema (vigia.hpp) para no recorrerla en cada
// pasada del motor. Se recorre entera al empezar, cuando el sistema avisa un cambio o que perdió
// avisos, cuando la pasada anterior dejó algo para otra (la espera de estabilidad, un archivo que
// no se pudo abrir), cuando cambia la fecha de corte o se descartó algo de la cola, y cada
// REPASO_S por si acaso. La usa un solo hilo, el del motor.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "tomodia_zure/carpeta/memoria_de_carpeta.hpp"
#include "tomodia_zure/carpeta/vigia.hpp"

namespace zure {

class VigilanciaDeCarpeta {
 public:
  static constexpr double REPASO_S = 600;

  // Lo que recoger_de_carpeta, cuando hace falta recorrer la carpeta; si no, 0 sin mirar nada.
  // `ahora` en segundos desde la época.
  int recoger(const std::filesystem::path& origen, const std::filesystem::path& spool,
              const std::set<std::string>& ya_subidos, double desde, double estables_s,
              const std::filesystem::path& subidas, double ahora);

  // Cuántas veces se recorrió la carpeta, y si hay avisos del sistema: para pruebas y mediciones.
  int recorridos() const { return recorridos_; }
  bool con_avisos() const { return vigia_ != nullptr; }

 private:
  MemoriaDeCarpeta memoria_;
  std::unique_ptr<Vigia> vigia_;
  std::string origen_;
  bool empezada_ = false;
  double desde_ = -1;
  std::uint64_t descartes_ = 0;
  double ultimo_recorrido_ = 0;
  double ultimo_intento_ = 0;
  int recorridos_ = 0;
};

}  // namespace zure
