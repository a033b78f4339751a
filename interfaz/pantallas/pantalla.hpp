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
#include <QPointer>

#include "interfaz/kit/kit.hpp"

namespace zure::interfaz {

class Pantalla : public QFrame {
  Q_OBJECT

 public:
  // `nombre`: el nombre de objeto de la pantalla ("bienvenida", "principal"…).
  explicit Pantalla(const QString& nombre, QWidget* padre = nullptr);
  ~Pantalla() override;

  // Lo que Enter aprieta en la pantalla cuando el foco está en algo que no lo usa (un texto, una
  // lista cerrada): un botón o una tarjeta activable. Nulo: ninguno.
  QWidget* por_defecto() const { return defecto_; }

 protected:
  // Pone `pieza` como lo que aprieta Enter. Si el foco sigue donde la pantalla lo dejó al
  // mostrarse (la persona no lo movió), pasa a `pieza`.
  void por_defecto(QWidget* pieza);
  void keyPressEvent(QKeyEvent* e) override;
  void showEvent(QShowEvent* e) override;

  Kit kit;
  // Donde se apila la pantalla, dentro del área que se desplaza.
  QFrame* hoja = nullptr;

 private:
  QPointer<QWidget> defecto_;
  // Donde se puso el foco al mostrarse la pantalla por primera vez.
  QPointer<QWidget> foco_inicial_;
  bool mostrada_ = false;
};

}  // namespace zure::interfaz
