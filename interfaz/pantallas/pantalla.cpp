#include "interfaz/pantallas/pantalla.hpp"

namespace zure::interfaz {

Pantalla::Pantalla(const QString& nombre, QWidget* padre) : QFrame(padre) {
  setObjectName(nombre);
  // Sin fondo ni borde propios: se ve el del área de contenido, detrás del área que se desplaza.
  setFrameShape(QFrame::NoFrame);
  kit.contenido = this;
  hoja = kit.limpiar();
}

Pantalla::~Pantalla() = default;

}  // namespace zure::interfaz
