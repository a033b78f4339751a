#pragma once

// El puente entre el log y la actividad de la ventana: cualquier hilo escribe líneas y el
// hilo de la ventana las toma cada 200 ms. Sin nada de Qt: la ventana solo consume.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/sink.h>

namespace zure {

// La cola de líneas de la ventana: sin límite, la primera que entra es la primera que sale,
// segura con muchos hilos que ponen; su único consumidor es el hilo de la ventana.
class ColaDeLineas {
 public:
  void poner(std::string linea);
  // Todo lo que hay en este momento, en orden, sin esperar a que llegue más.
  std::vector<std::string> tomar();

 private:
  std::mutex m_;
  std::deque<std::string> lineas_;
};

// Un destino de texto sobre la cola, como un flujo: el log le escribe cada mensaje.
class ColaDeLog {
 public:
  explicit ColaDeLog(std::shared_ptr<ColaDeLineas> cola_) : cola(std::move(cola_)) {}

  // Quita los blancos del final del texto entero, lo parte en sus saltos de línea y pone en la
  // cola cada línea que no es vacía ni solo blancos, tal cual: los blancos del comienzo y las
  // secuencias de color quedan.
  void write(std::string_view texto);
  // No hay nada que vaciar: cada línea ya está en la cola.
  void flush() {}

  std::shared_ptr<ColaDeLineas> cola;
};

// Un destino del log que escribe cada mensaje, sin hora ni nivel y seguido de un salto de
// línea, en un ColaDeLog sobre `cola`. No tiene nivel propio: pasa todo lo que el log deja
// pasar, también la depuración, que la consola no muestra.
std::shared_ptr<spdlog::sinks::sink> destino_de_cola(std::shared_ptr<ColaDeLineas> cola);

}  // namespace zure
