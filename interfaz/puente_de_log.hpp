#pragma once

// El puente entre el registro del programa y la actividad de la ventana: un destino del registro
// que pone cada línea en la cola de la ventana (ColaDeLog, del núcleo), y lo que el hilo de la
// ventana hace con lo que toma de ella cada 200 ms.

#include <memory>
#include <string>
#include <vector>

#include <QString>

#include "tomodia_zure/cola_de_log.hpp"

class QPlainTextEdit;

namespace zure::interfaz {

// Mientras vive, toda línea del registro, de cualquier hilo y de cualquier nivel, llega a `cola`.
class EngancheDelLog {
 public:
  explicit EngancheDelLog(std::shared_ptr<ColaDeLineas> cola);
  ~EngancheDelLog();
  EngancheDelLog(const EngancheDelLog&) = delete;
  EngancheDelLog& operator=(const EngancheDelLog&) = delete;

 private:
  std::shared_ptr<spdlog::sinks::sink> destino_;
};

// El texto sin las secuencias de color ANSI (sin_colores del núcleo).
QString sin_colores(const QString& texto);

// Agrega cada línea, sin colores, al final del texto de la actividad y lo deja mostrando el final.
// El texto queda de solo lectura.
void agregar_a_la_actividad(QPlainTextEdit* txt, const std::vector<std::string>& lineas);

}  // namespace zure::interfaz
