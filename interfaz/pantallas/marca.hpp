#pragma once

// Qué equipo tiene la clínica: una tarjeta por marca del catálogo, en su orden.

#include <QString>

#include "interfaz/pantallas/pantalla.hpp"

namespace zure::interfaz {

class PantallaMarca : public Pantalla {
  Q_OBJECT

 public:
  explicit PantallaMarca(QWidget* padre = nullptr);

 signals:
  // El id de la marca del catálogo ("sirona", "otra"…).
  void elegida(const QString& id);
};

}  // namespace zure::interfaz
