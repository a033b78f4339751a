#pragma once

// Lo que la entrada por carpeta ya atendió de la carpeta vigilada, para no volver a abrirlo: cada
// archivo suelto por un resumen de 64 bits de su ruta, con el tamaño y la hora de la versión
// atendida (copiada, ya en la cola o ya subida). Una biblioteca en uso llena la carpeta de
// archivos más nuevos que la fecha de corte, y sin esto cada pasada volvería a leer la cabecera de
// cada uno. Cada pasada entera arma la tabla de nuevo con lo que vio: lo que ya no está se olvida.
// La usa un solo hilo, el del motor.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zure {

class MemoriaDeCarpeta {
 public:
  // 24 bytes por archivo: unos 24 MB a lo sumo. Pasado el tope, lo nuevo se lee como si no se
  // recordara.
  static constexpr std::size_t TOPE = 1000000;

  struct Visto {
    std::uint64_t ruta = 0;
    std::uint64_t tamano = 0;
    double modificado = 0;
  };

  // Al empezar cada pasada: otra carpeta vigilada, o algo descartado de la cola desde la pasada
  // anterior (`descartes`, la cuenta de EST), empieza sin nada recordado. Lo descartado que vino
  // de la carpeta se vuelve a copiar, y no se sabe de qué archivos vino.
  void empezar_pasada(std::string_view origen, std::uint64_t descartes);
  // Si esa versión del archivo ya se atendió; si es así, la pasada la sigue recordando.
  bool atendido(std::string_view ruta, std::uint64_t tamano, double modificado);
  void anotar(std::string_view ruta, std::uint64_t tamano, double modificado);
  // Entera, lo anotado en la pasada reemplaza a lo de antes; cortada (Ctrl+C, un error que la
  // terminó), se suma: lo que no llegó a mirar sigue recordado.
  void terminar_pasada(bool entera);

  // La pasada dejó algo para otra (un archivo que todavía se escribe, uno que no se pudo abrir,
  // un ZIP a medias): la carpeta se vuelve a mirar aunque no cambie nada en ella.
  void dejar_para_otra_pasada() { pendiente_ = true; }
  bool pendiente() const { return pendiente_; }

  std::size_t cuantos() const { return tabla_.size(); }

 private:
  std::string origen_;
  std::uint64_t descartes_ = 0;
  bool pendiente_ = false;
  std::vector<Visto> tabla_;  // ordenada por ruta
  std::vector<Visto> nueva_;
};

}  // namespace zure
