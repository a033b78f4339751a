#include "interfaz/kit/colocar.hpp"

#include <algorithm>
#include <cmath>

#include <QAccessibleWidget>
#include <QBoxLayout>
#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QSpacerItem>
#include <QStyle>
#include <QVariant>

namespace zure::interfaz {

namespace {

QBoxLayout* caja(QWidget* w, QBoxLayout::Direction direccion) {
  if (auto* existente = qobject_cast<QBoxLayout*>(w->layout())) return existente;
  auto* nueva = new QBoxLayout(direccion, w);
  nueva->setContentsMargins(0, 0, 0, 0);
  nueva->setSpacing(0);
  return nueva;
}

bool es_estiramiento(QLayoutItem* item, Qt::Orientation orientacion) {
  QSpacerItem* hueco = item ? item->spacerItem() : nullptr;
  if (!hueco) return false;
  QSizePolicy::Policy p = orientacion == Qt::Horizontal ? hueco->sizePolicy().horizontalPolicy()
                                                        : hueco->sizePolicy().verticalPolicy();
  return (p & QSizePolicy::ExpandFlag) != 0;
}

// Índice del estiramiento de la caja (el que separa lo de la izquierda de lo de la derecha, o el
// que deja lo sobrante debajo de una pantalla), o -1.
int indice_del_estiramiento(QBoxLayout* c) {
  Qt::Orientation o =
      (c->direction() == QBoxLayout::LeftToRight || c->direction() == QBoxLayout::RightToLeft)
          ? Qt::Horizontal
          : Qt::Vertical;
  for (int i = 0; i < c->count(); ++i) {
    if (es_estiramiento(c->itemAt(i), o)) return i;
  }
  return -1;
}

// El índice del estiramiento que separa la izquierda de la derecha de una fila; se agrega si falta.
int estiramiento_de_la_fila(QBoxLayout* c) {
  int i = indice_del_estiramiento(c);
  if (i >= 0) return i;
  c->addStretch();
  return c->count() - 1;
}

// Una etiqueta con ancho de ajuste se queda con el ancho de su texto: va pegada a la izquierda.
Qt::Alignment horizontal_de(QWidget* hijo) {
  return hijo->maximumWidth() < QWIDGETSIZE_MAX ? Qt::AlignLeft : Qt::Alignment{};
}

}  // namespace

QFrame* marco(QWidget* padre, Color fondo, std::optional<Color> borde) {
  auto* f = new QFrame(padre);
  // El selector por propiedad hace que la regla no alcance a las piezas de adentro; cada marco
  // declara fondo y borde, así que uno interior nunca toma el borde del de afuera.
  f->setProperty("kit", QStringLiteral("marco"));
  QString linea = borde ? QStringLiteral("1px solid %1").arg(css(*borde)) : QStringLiteral("none");
  f->setStyleSheet(QStringLiteral("*[kit=\"marco\"] { background-color: %1; border: %2; }")
                       .arg(css(fondo), linea));
  return f;
}

void apilar(QWidget* padre, QWidget* hijo, int arriba, int abajo, bool rellenar) {
  QBoxLayout* c = caja(padre, QBoxLayout::TopToBottom);
  if (c->direction() == QBoxLayout::LeftToRight) {
    a_la_izquierda(padre, hijo, arriba, rellenar);
    return;
  }
  int i = indice_del_estiramiento(c);
  if (i < 0) i = c->count();
  if (arriba > 0) c->insertSpacing(i++, arriba);
  c->insertWidget(i++, hijo, rellenar ? 1 : 0, horizontal_de(hijo));
  if (abajo > 0) c->insertSpacing(i, abajo);
}

void apilar_antes(QWidget* padre, QWidget* hijo, QWidget* referencia, int arriba) {
  QBoxLayout* c = caja(padre, QBoxLayout::TopToBottom);
  int i = referencia ? c->indexOf(referencia) : -1;
  if (i < 0) {
    apilar(padre, hijo, arriba);
    return;
  }
  // El espacio de arriba de `referencia` queda pegado a ella.
  QLayoutItem* antes = i > 0 ? c->itemAt(i - 1) : nullptr;
  if (antes && antes->spacerItem() && !es_estiramiento(antes, Qt::Vertical)) --i;
  if (arriba > 0) c->insertSpacing(i++, arriba);
  c->insertWidget(i, hijo, 0, horizontal_de(hijo));
}

namespace {

class FiltroDeClick final : public QObject {
 public:
  FiltroDeClick(QWidget* pieza, std::function<void()> comando, bool raton)
      : QObject(pieza), comando_(std::move(comando)), raton_(raton) {}

 protected:
  bool eventFilter(QObject* objeto, QEvent* evento) override {
    bool correr = false;
    if (evento->type() == QEvent::MouseButtonPress && raton_)
      correr = static_cast<QMouseEvent*>(evento)->button() == Qt::LeftButton;
    else if (evento->type() == QEvent::KeyPress)
      correr = es_tecla_de_pulsar(static_cast<QKeyEvent*>(evento));
    if (correr) {
      // Una copia: el comando puede destruir la pieza, y con ella este filtro.
      auto comando = comando_;
      comando();
      return true;
    }
    return QObject::eventFilter(objeto, evento);
  }

 private:
  std::function<void()> comando_;
  bool raton_;
};

// Lo que un lector de pantalla ve de una tarjeta que se elige: un botón, con su nombre, que se
// aprieta como con Espacio.
class AccesoDeTarjeta final : public QAccessibleWidget {
 public:
  explicit AccesoDeTarjeta(QWidget* w) : QAccessibleWidget(w, QAccessible::Button) {}

  QStringList actionNames() const override {
    return QStringList{pressAction()} + QAccessibleWidget::actionNames();
  }
  void doAction(const QString& accion) override {
    if (accion != pressAction()) {
      QAccessibleWidget::doAction(accion);
      return;
    }
    QKeyEvent tecla(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QCoreApplication::sendEvent(widget(), &tecla);
  }
};

QAccessibleInterface* acceso_de_tarjetas(const QString& clase, QObject* objeto) {
  auto* w = qobject_cast<QWidget*>(objeto);
  if (w && clase == QLatin1String("QFrame") && w->property("activable").toBool())
    return new AccesoDeTarjeta(w);
  return nullptr;
}

}  // namespace

AnilloDeFoco::AnilloDeFoco(QWidget* pieza, Color interior) : QWidget(pieza), interior_(interior) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  setObjectName(QStringLiteral("anillo_de_foco"));
  hide();
  pieza->installEventFilter(this);
}

AnilloDeFoco* AnilloDeFoco::de(QWidget* pieza, Color fondo) {
  const Color interior = color_de_foco(fondo);
  auto* anillo = pieza->findChild<AnilloDeFoco*>(QString(), Qt::FindDirectChildrenOnly);
  if (!anillo) return new AnilloDeFoco(pieza, interior);
  if (!(anillo->interior_ == interior)) {
    anillo->interior_ = interior;
    anillo->update();
  }
  return anillo;
}

bool AnilloDeFoco::eventFilter(QObject* objeto, QEvent* evento) {
  QWidget* pieza = parentWidget();
  if (objeto == pieza) {
    if (evento->type() == QEvent::FocusIn) {
      setGeometry(pieza->rect());
      raise();
      show();
    } else if (evento->type() == QEvent::FocusOut) {
      hide();
    } else if (evento->type() == QEvent::Resize) {
      setGeometry(pieza->rect());
    }
  }
  return QWidget::eventFilter(objeto, evento);
}

void AnilloDeFoco::paintEvent(QPaintEvent*) {
  QPainter pintor(this);
  pintor.setPen(Qt::NoPen);
  auto marco_de = [&](QRect r, Color c) {
    pintor.setBrush(qcolor(c));
    pintor.drawRect(QRect(r.left(), r.top(), r.width(), 1));
    pintor.drawRect(QRect(r.left(), r.bottom(), r.width(), 1));
    pintor.drawRect(QRect(r.left(), r.top(), 1, r.height()));
    pintor.drawRect(QRect(r.right(), r.top(), 1, r.height()));
  };
  marco_de(rect(), EXTERIOR);
  marco_de(rect().adjusted(1, 1, -1, -1), interior_);
}

bool es_tecla_de_pulsar(const QKeyEvent* tecla) {
  if (tecla->modifiers() & ~Qt::KeypadModifier) return false;
  return tecla->key() == Qt::Key_Space || tecla->key() == Qt::Key_Return ||
         tecla->key() == Qt::Key_Enter || tecla->key() == Qt::Key_Select;
}

void al_pulsar(QWidget* pieza, std::function<void()> comando) {
  if (!pieza || !comando) return;
  pieza->installEventFilter(new FiltroDeClick(pieza, std::move(comando), true));
}

void activable(QFrame* tarjeta, Color fondo, const QString& nombre, const QString& descripcion,
               std::function<void()> comando) {
  static const bool fabrica = [] {
    QAccessible::installFactory(&acceso_de_tarjetas);
    return true;
  }();
  (void)fabrica;
  tarjeta->setProperty("activable", true);
  tarjeta->setFocusPolicy(Qt::StrongFocus);
  tarjeta->setAccessibleName(nombre);
  tarjeta->setAccessibleDescription(descripcion);
  AnilloDeFoco::de(tarjeta, fondo);
  if (comando) tarjeta->installEventFilter(new FiltroDeClick(tarjeta, std::move(comando), false));
}

QFrame* fila(QWidget* padre, Color fondo, int arriba) {
  QFrame* f = marco(padre, fondo);
  estiramiento_de_la_fila(caja(f, QBoxLayout::LeftToRight));
  apilar(padre, f, arriba);
  return f;
}

void a_la_izquierda(QWidget* fila, QWidget* hijo, int antes, bool rellenar) {
  QBoxLayout* c = caja(fila, QBoxLayout::LeftToRight);
  int i = estiramiento_de_la_fila(c);
  if (antes > 0) c->insertSpacing(i++, antes);
  c->insertWidget(i, hijo, rellenar ? 1 : 0, horizontal_de(hijo) | Qt::AlignVCenter);
}

void a_la_derecha(QWidget* fila, QWidget* hijo, int despues, int antes) {
  QBoxLayout* c = caja(fila, QBoxLayout::LeftToRight);
  int i = estiramiento_de_la_fila(c);
  // Justo después del estiramiento: a la izquierda de lo que ya estaba a la derecha.
  ++i;
  if (antes > 0) c->insertSpacing(i++, antes);
  c->insertWidget(i++, hijo, 0, Qt::AlignVCenter);
  if (despues > 0) c->insertSpacing(i, despues);
}

Texto::Texto(QWidget* padre, const QString& texto, const QFont& fuente, std::optional<Color> color,
             Color fondo, int ajuste)
    : QLabel(padre), color_(color), fondo_(fondo), ajuste_(ajuste) {
  setTextFormat(Qt::PlainText);
  setText(texto);
  setFont(fuente);
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  if (ajuste_ > 0) {
    // setWordWrap marca en la política de tamaño que el alto depende del ancho: así la pila
    // nunca le da menos alto que el de sus líneas, aunque la pantalla no quepa en la ventana.
    setWordWrap(true);
    setMaximumWidth(ajuste_);
  } else {
    // Como una etiqueta de Tk: lo que no cabe se corta, en vez de ensanchar la ventana.
    setMinimumWidth(1);
  }
  aplicar_estilo();
}

void Texto::colorear(std::optional<Color> color) {
  // Cambiar la hoja de estilo cuesta: los que pintan cada 200 ms llaman con el mismo color.
  if (color == color_) return;
  color_ = color;
  aplicar_estilo();
}

void Texto::aplicar_estilo() {
  QString reglas = QStringLiteral("background-color: %1;").arg(css(fondo_));
  if (color_) reglas += QStringLiteral(" color: %1;").arg(css(*color_));
  setStyleSheet(QStringLiteral("QLabel { %1 }").arg(reglas));
}

QSize Texto::sizeHint() const {
  QSize base = QLabel::sizeHint();
  if (cortar_) {
    // El ancho del texto entero, no el del cortado: con lugar, se ve todo.
    QMargins m = contentsMargins();
    return {fontMetrics().horizontalAdvance(completo_) + m.left() + m.right() + 1, base.height()};
  }
  if (ajuste_ <= 0) return base;
  // El ancho del texto partido en líneas de `ajuste_` px: el de la línea más larga, o el ajuste
  // entero si hubo que partir (así el texto vuelve a partirse igual con el ancho que recibe).
  QMargins m = contentsMargins();
  int util = ajuste_ - m.left() - m.right();
  QFontMetrics fm(font());
  QRect una = fm.boundingRect(QRect(0, 0, QWIDGETSIZE_MAX / 2, QWIDGETSIZE_MAX / 2),
                              Qt::AlignLeft | Qt::TextExpandTabs, text());
  int ancho = una.width() <= util ? una.width() : util;
  ancho += m.left() + m.right() + 1;
  ancho = std::min(ancho, ajuste_);
  return {ancho, heightForWidth(ancho)};
}

QSize Texto::minimumSizeHint() const {
  if (ajuste_ <= 0) return QLabel::minimumSizeHint();
  // Con ajuste, cualquier ancho sirve: el texto se parte más.
  QSize s = QLabel::minimumSizeHint();
  return {std::min(s.width(), 40), s.height()};
}

void Texto::poner(const QString& texto, std::optional<Color> color) {
  if (cortar_) {
    if (completo_ != texto) {
      completo_ = texto;
      updateGeometry();
      acomodar_corte();
    }
  } else if (text() != texto) {
    setText(texto);
  }
  colorear(color);
}

void Texto::cortar_con_puntos() {
  if (cortar_ || ajuste_ > 0) return;
  cortar_ = true;
  completo_ = text();
  setMinimumWidth(1);
  acomodar_corte();
}

void Texto::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  if (cortar_) acomodar_corte();
}

void Texto::acomodar_corte() {
  const int ancho = contentsRect().width();
  const QString visto = fontMetrics().elidedText(completo_, Qt::ElideRight, std::max(ancho, 1));
  if (text() != visto) setText(visto);
  const QString ayuda = visto == completo_ ? QString() : completo_;
  if (toolTip() != ayuda) setToolTip(ayuda);
}

int Texto::heightForWidth(int ancho) const {
  if (ajuste_ <= 0) return QLabel::heightForWidth(ancho);
  return QLabel::heightForWidth(std::min(ancho, ajuste_));
}

}  // namespace zure::interfaz

namespace zure::interfaz {

Barra::Barra(QWidget* padre) : QFrame(padre) {
  setProperty("kit", QStringLiteral("marco"));
  setStyleSheet(
      QStringLiteral("*[kit=\"marco\"] { background-color: %1; border: none; }").arg(css(BORDE)));
  setFixedHeight(ALTO);
  relleno_ = marco(this, LIMA);
  relleno_->setGeometry(0, 0, 0, ALTO);
}

void Barra::poner(double fraccion) {
  fraccion = std::clamp(fraccion, 0.0, 1.0);
  if (fraccion == fraccion_) return;
  fraccion_ = fraccion;
  acomodar();
}

void Barra::resizeEvent(QResizeEvent* e) {
  QFrame::resizeEvent(e);
  acomodar();
}

void Barra::acomodar() {
  relleno_->setGeometry(0, 0, static_cast<int>(std::lround(fraccion_ * width())), height());
}

}  // namespace zure::interfaz
