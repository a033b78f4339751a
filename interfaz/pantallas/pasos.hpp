#pragma once

// Los pasos de una marca: qué tocar en su software, el modelo (opcional), el aviso ámbar, la nota
// de versión y los dos caminos que tiene esa marca.

#include <optional>
#include <string>

#include <QString>

#include "interfaz/pantallas/pantalla.hpp"
#include "marcas/marcas.hpp"

class QComboBox;

namespace zure::interfaz {

class PantallaPasos : public Pantalla {
  Q_OBJECT

 public:
  // `modelo`: el guardado, que el selector muestra aunque no sea de esta marca.
  PantallaPasos(const marcas::Marca& marca, const std::string& modelo, QWidget* padre = nullptr);

 signals:
  // "dicom" o "carpeta"; `exporta` dice si la carpeta es una a la que se exporta a mano (nullopt:
  // no se dice).
  void modo_elegido(const QString& modo, std::optional<bool> exporta);
  // El modelo elegido en el selector; vacío con "(no lo sé)".
  void modelo_elegido(const QString& modelo);
  void volver();

 private:
  void selector_de_modelo(QWidget* padre, const marcas::Marca& marca, const std::string& modelo);
};

}  // namespace zure::interfaz
