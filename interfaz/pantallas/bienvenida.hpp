#pragma once

// La bienvenida: conectar la cuenta, o probar el equipo sin conectarla.

#include "interfaz/pantallas/pantalla.hpp"

namespace zure::interfaz {

class PantallaBienvenida : public Pantalla {
  Q_OBJECT

 public:
  explicit PantallaBienvenida(QWidget* padre = nullptr);

 signals:
  void conectar();
  void probar();
};

}  // namespace zure::interfaz
