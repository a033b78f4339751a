#pragma once

// Cómo se ubican las piezas de la ventana, con las palabras de todas las pantallas:
// - «apilado»: debajo de lo anterior de su contenedor y a todo su ancho, con `arriba` px libres
//   entre los dos (y `abajo` px después, antes de lo que siga);
// - «a la izquierda» / «a la derecha» de una fila: contra ese lado, en el orden en que se agregan
//   (lo segundo que se agrega a la derecha queda a la izquierda de lo primero).
// Todas las medidas son píxeles independientes del dispositivo: Qt las escala con la pantalla.
//
// Los contenedores apilan con un QVBoxLayout sin márgenes ni separación propios; las filas, con un
// QHBoxLayout. Los dos se crean al colocar la primera pieza.

#include <functional>
#include <optional>

#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QString>

#include "interfaz/kit/paleta.hpp"

namespace zure::interfaz {

// Un marco con fondo y, si se pide, una línea de borde de 1 px. El estilo alcanza solo a este
// marco: las piezas de adentro no lo heredan.
QFrame* marco(QWidget* padre, Color fondo, std::optional<Color> borde = std::nullopt);

// Apila `hijo` en `padre`. Con `rellenar`, toma además todo el alto que sobre.
void apilar(QWidget* padre, QWidget* hijo, int arriba = 0, int abajo = 0, bool rellenar = false);

// Apila `hijo` en `padre` justo antes de `referencia`, que ya está apilada ahí: entre lo anterior
// y el espacio que separa a `referencia` de lo anterior. Sin `referencia` en la pila, al final.
void apilar_antes(QWidget* padre, QWidget* hijo, QWidget* referencia, int arriba = 0);

// Un clic izquierdo sobre `pieza` corre `comando`, y también Espacio o Enter cuando `pieza` tiene
// el foco. Lo que hay dentro de la pieza no cuenta: cada pieza que tenga que responder lo pide.
void al_pulsar(QWidget* pieza, std::function<void()> comando);
// Espacio, Enter o Intro sin modificadores: las teclas que aprietan una pieza con el foco.
bool es_tecla_de_pulsar(const QKeyEvent* tecla);
// Hace de `tarjeta` (un marco de fondo `fondo`) algo que se elige con el teclado: toma el foco
// con Tab o con un clic, muestra el anillo del foco (2 px por dentro de su borde) y un
// lector de pantalla la anuncia como un botón con `nombre` y `descripcion`. Espacio o Enter con
// el foco corren `comando`; el ratón, solo donde se haya pedido con al_pulsar.
void activable(QFrame* tarjeta, Color fondo, const QString& nombre, const QString& descripcion,
               std::function<void()> comando);

// El anillo del foco de una pieza: 2 px por dentro de su borde, encima de todo y sin tapar el
// ratón, a la vista solo mientras la pieza tiene el foco. El píxel de afuera es blanco, que se lee
// sobre las pantallas (todas oscuras); el de adentro, el que se lee sobre el fondo de la pieza
// (blanco sobre lo oscuro, negro sobre el lima). Tapa el borde y un píxel del relleno: nada se
// mueve al recibir el foco.
class AnilloDeFoco final : public QWidget {
  // Con su propio tipo para Qt: findChild<AnilloDeFoco*> no confunde el anillo con otra pieza.
  Q_OBJECT

 public:
  static constexpr Color EXTERIOR = TEXTO;
  // El anillo de `pieza` sobre `fondo`: el que ya tenía, con el color de adentro al día, o uno
  // nuevo.
  static AnilloDeFoco* de(QWidget* pieza, Color fondo);
  Color interior() const { return interior_; }

 protected:
  bool eventFilter(QObject* objeto, QEvent* evento) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  AnilloDeFoco(QWidget* pieza, Color interior);
  Color interior_;
};

// Una fila (marco de fondo `fondo`) apilada en `padre`.
QFrame* fila(QWidget* padre, Color fondo, int arriba = 0);

// Pone `hijo` a la izquierda de `fila`, con `antes` px libres a su izquierda. Con `rellenar`, se
// estira hasta lo que haya a la derecha. Las piezas quedan centradas en el alto de la fila.
void a_la_izquierda(QWidget* fila, QWidget* hijo, int antes = 0, bool rellenar = false);
// Pone `hijo` a la derecha de `fila`, a la izquierda de lo que ya haya ahí, con `despues` px libres
// a su derecha y `antes` a su izquierda.
void a_la_derecha(QWidget* fila, QWidget* hijo, int despues = 0, int antes = 0);

// Una etiqueta de texto plano (nunca se interpreta como HTML) con fuente, color y fondo. Con
// `ajuste` mayor que 0 el texto se parte en líneas de a lo sumo `ajuste` px (o del ancho que haya,
// si es menor) y la etiqueta ocupa solo lo que ocupa el texto; con 0, una sola línea que no
// ensancha la ventana: si no cabe, se corta.
class Texto : public QLabel {
  Q_OBJECT

 public:
  Texto(QWidget* padre, const QString& texto, const QFont& fuente, std::optional<Color> color,
        Color fondo, int ajuste = 0);

  // Cambia el color del texto (el fondo queda). Con el mismo color no hace nada.
  void colorear(std::optional<Color> color);
  // El texto y el color de una vez, tocando solo lo que cambió: para los que pintan seguido.
  void poner(const QString& texto, std::optional<Color> color);
  // Una sola línea que, si no cabe, termina en "…" y muestra el texto entero al pasar el puntero.
  // Pide el ancho del texto entero y se achica hasta 1 px. Solo sin `ajuste`.
  void cortar_con_puntos();
  // El texto entero (el que se pone), aunque se muestre cortado.
  QString completo() const { return cortar_ ? completo_ : text(); }
  std::optional<Color> color() const { return color_; }
  Color fondo() const { return fondo_; }
  int ajuste() const { return ajuste_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  int heightForWidth(int ancho) const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void aplicar_estilo();
  void acomodar_corte();

  bool cortar_ = false;
  QString completo_;

  std::optional<Color> color_;
  Color fondo_;
  int ajuste_;
};

// Una barra de progreso de 3 px: el riel en BORDE y, pegado a su izquierda, lo hecho en LIMA, del
// ancho que dé la fracción (0 a 1) del ancho del riel.
class Barra : public QFrame {
 public:
  static constexpr int ALTO = 3;
  explicit Barra(QWidget* padre);
  // Fuera de 0 a 1 se toma el borde más cercano.
  void poner(double fraccion);
  double fraccion() const { return fraccion_; }
  // Lo hecho, para las pruebas.
  QFrame* relleno() const { return relleno_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void acomodar();
  QFrame* relleno_;
  double fraccion_ = 0;
};

}  // namespace zure::interfaz
