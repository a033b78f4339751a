#pragma once

// Lo común de las pantallas: cada una es una pieza que la ventana pone en su área de contenido y
// suelta cuando muestra otra. Adentro, el área que se desplaza y la hoja donde el kit apila
// (Kit::limpiar); la cabecera, los títulos y los botones salen del kit.
//
// Una pantalla no lee ajustes ni archivos ni habla con la red: recibe lo que muestra (al armarse,
// o por sus operaciones de pintar) y avisa con señales lo que hizo la persona. Sus piezas son
// privadas; las que las pruebas buscan llevan nombre de objeto (findChild).
//
// Todo corre en el hilo de la ventana.

#include <QFrame>

#include "interfaz/kit/kit.hpp"

namespace zure::interfaz {

class Pantalla : public QFrame {
  Q_OBJECT

 public:
  // `nombre`: el nombre de objeto de la pantalla ("bienvenida", "principal"…).
  explicit Pantalla(const QString& nombre, QWidget* padre = nullptr);
  ~Pantalla() override;

 protected:
  Kit kit;
  // Donde se apila la pantalla, dentro del área que se desplaza.
  QFrame* hoja = nullptr;
};

}  // namespace zure::interfaz
