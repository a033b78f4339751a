#include "interfaz/pantallas/pantalla.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>

namespace zure::interfaz {

Pantalla::Pantalla(const QString& nombre, QWidget* padre) : QFrame(padre) {
  setObjectName(nombre);
  // Sin fondo ni borde propios: se ve el del área de contenido, detrás del área que se desplaza.
  setFrameShape(QFrame::NoFrame);
  kit.contenido = this;
  hoja = kit.limpiar();
}

Pantalla::~Pantalla() = default;

void Pantalla::por_defecto(QWidget* pieza) {
  defecto_ = pieza;
  if (!mostrada_ || !pieza) return;
  QWidget* foco = QApplication::focusWidget();
  if (!foco || foco == foco_inicial_.data() || !isAncestorOf(foco)) {
    pieza->setFocus(Qt::OtherFocusReason);
    foco_inicial_ = pieza;
  }
}

void Pantalla::keyPressEvent(QKeyEvent* e) {
  const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
  QWidget* d = defecto_.data();
  if (!enter || (e->modifiers() & ~Qt::KeypadModifier) || !d || !d->isVisible() ||
      !d->isEnabled()) {
    QFrame::keyPressEvent(e);
    return;
  }
  e->accept();
  if (auto* b = qobject_cast<QAbstractButton*>(d)) {
    b->click();
    return;
  }
  // Una tarjeta activable: responde a la tecla como si tuviera el foco.
  QKeyEvent tecla(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
  QCoreApplication::sendEvent(d, &tecla);
}

void Pantalla::showEvent(QShowEvent* e) {
  QFrame::showEvent(e);
  if (mostrada_) return;
  mostrada_ = true;
  // El foco, al mostrarse: en lo que aprieta Enter o, si no hay, en lo primero que lo toma.
  QWidget* destino = defecto_.data();
  if (!destino || !destino->isVisibleTo(this)) {
    destino = nullptr;
    for (QWidget* w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain()) {
      if (isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(this) &&
          w->isEnabled()) {
        destino = w;
        break;
      }
    }
  }
  if (!destino) return;
  destino->setFocus(Qt::OtherFocusReason);
  foco_inicial_ = destino;
}

}  // namespace zure::interfaz
