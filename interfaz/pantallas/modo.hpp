#pragma once

// Cómo llegan los exámenes: por la red, leyendo la carpeta del equipo o desde una carpeta a la que
// alguien exporta. Las tarjetas dependen de la marca elegida (una sin carpeta no tiene la del
// medio, y la de exportar pasa a ser principal).

#include <functional>
#include <optional>

#include <QString>

#include "interfaz/pantallas/pantalla.hpp"
#include "marcas/marcas.hpp"

namespace zure::interfaz {

class PantallaModo : public Pantalla {
  Q_OBJECT

 public:
  // `marca`: la elegida, o nula si no hay.
  explicit PantallaModo(const marcas::Marca* marca, QWidget* padre = nullptr);

 signals:
  // Como PantallaPasos::modo_elegido.
  void modo_elegido(const QString& modo, std::optional<bool> exporta);

 private:
  void tarjeta(const QString& nombre, const QString& titulo, const QString& texto,
               std::function<void()> comando, bool principal = false);
};

}  // namespace zure::interfaz
