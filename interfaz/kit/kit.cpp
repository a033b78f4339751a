#include "interfaz/kit/kit.hpp"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QFontMetrics>
#include <QLabel>
#include <QScrollArea>
#include <QVariant>

#include "interfaz/imagenes.hpp"

namespace zure::interfaz {

namespace {

constexpr int MARGEN_H = 26;
constexpr int MARGEN_V = 22;
constexpr int AJUSTE_PARRAFO = 470;
constexpr int LOGO_PX = 20;

QString hoja_de_boton(const EstiloBoton& e) {
  QString borde =
      e.borde ? QStringLiteral("1px solid %1").arg(css(*e.borde)) : QStringLiteral("none");
  // Apagado, el texto pasa a tenue; el principal, además, a un lima apagado.
  QString apagado = QStringLiteral("color: %1;").arg(css(GRIS2));
  if (e.fondo == LIMA) apagado += QStringLiteral(" background-color: %1;").arg(css(LIMA_20));
  // Sin el rectángulo de puntos del estilo: el foco lo muestra el anillo (AnilloDeFoco).
  return QStringLiteral(
             "QPushButton { background-color: %1; color: %2; border: %3; padding: %4px %5px;"
             " outline: none; }"
             " QPushButton:hover, QPushButton:pressed { background-color: %6; color: %7; }"
             " QPushButton:disabled { %8 }")
      .arg(css(e.fondo), css(e.texto), borde, QString::number(e.relleno_v),
           QString::number(e.relleno_h), css(e.fondo_activo), css(e.texto_activo), apagado);
}

// El área que se desplaza dentro del contenido. La pantalla la llena a lo ancho y, si cabe, a lo
// alto; cuando no cabe (una pantalla larga, o la ventana al 150 % en un portátil de 768 px de
// alto) aparece la barra vertical, en vez de aplastar o esconder lo de abajo. La hoja de estilo
// oscurece también toda barra de desplazamiento de las pantallas.
QScrollArea* nueva_area(QFrame* contenido) {
  auto* caja = qobject_cast<QBoxLayout*>(contenido->layout());
  if (!caja) {
    caja = new QVBoxLayout(contenido);
    caja->setContentsMargins(0, 0, 0, 0);
    caja->setSpacing(0);
  }
  while (QLayoutItem* item = caja->takeAt(0)) delete item;
  auto* area = new QScrollArea(contenido);
  area->setProperty("kit", QStringLiteral("area"));
  area->setFrameShape(QFrame::NoFrame);
  // No es una parada del Tab: el foco va a lo de adentro, y el área se corre para mostrarlo.
  area->setFocusPolicy(Qt::NoFocus);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setStyleSheet(
      QStringLiteral("*[kit=\"area\"] { background-color: %1; border: none; }"
                     " QScrollBar:vertical { background-color: %1; width: 10px; margin: 0; }"
                     " QScrollBar::handle:vertical { background-color: %2; min-height: 24px;"
                     " border-radius: 3px; margin: 2px; }"
                     " QScrollBar::handle:vertical:hover { background-color: %3; }"
                     " QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical"
                     " { height: 0; border: none; }"
                     " QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical"
                     " { background: none; }")
          .arg(css(FONDO), css(GRIS2), css(GRIS)));
  caja->addWidget(area, 1);
  return area;
}

}  // namespace

double contraste(Color a, Color b) {
  auto luminancia = [](Color c) {
    auto canal = [](std::uint32_t v) {
      const double x = v / 255.0;
      return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * canal((c.rgb >> 16) & 0xff) + 0.7152 * canal((c.rgb >> 8) & 0xff) +
           0.0722 * canal(c.rgb & 0xff);
  };
  const double la = luminancia(a), lb = luminancia(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QString variante_de_boton(bool principal, const QString& variante) {
  QString v = variante.isEmpty()
                  ? (principal ? QStringLiteral("principal") : QStringLiteral("secundario"))
                  : variante;
  if (v == QLatin1String("principal") || v == QLatin1String("fantasma")) return v;
  return QStringLiteral("secundario");
}

QPushButton* boton_plano(QWidget* padre, const QString& texto, std::function<void()> comando,
                         const EstiloBoton& estilo, const QFont& fuente) {
  auto* b = new QPushButton(texto, padre);
  b->setFont(fuente);
  b->setCursor(Qt::PointingHandCursor);
  // Enter aprieta el botón que tiene el foco, como Espacio (fuera de un diálogo Qt no lo hace).
  b->setAutoDefault(true);
  b->setStyleSheet(hoja_de_boton(estilo));
  AnilloDeFoco::de(b, estilo.fondo);
  if (comando) {
    // El botón es el contexto: si se destruye, la conexión se va con él.
    QObject::connect(b, &QPushButton::clicked, b, [comando = std::move(comando)] { comando(); });
  }
  return b;
}

void pintar_boton(QPushButton* boton, const EstiloBoton& estilo) {
  if (!boton) return;
  boton->setStyleSheet(hoja_de_boton(estilo));
  AnilloDeFoco::de(boton, estilo.fondo);
}

Kit::Kit() : fuente_de_logo(&imagen_logo) {}

Kit::~Kit() = default;

QFrame* Kit::limpiar() {
  if (!contenido) return nullptr;
  auto* area = contenido->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly);
  // Se sueltan ya y se destruyen al volver al bucle de eventos: quien llama puede ser un botón de
  // la pantalla que se va, todavía dentro de su click.
  auto soltar = [](QWidget* viejo) {
    viejo->hide();
    viejo->setParent(nullptr);
    viejo->deleteLater();
  };
  for (QWidget* viejo : contenido->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (viejo != area) soltar(viejo);
  if (!area) area = nueva_area(contenido);
  if (QWidget* vieja = area->takeWidget()) soltar(vieja);

  QFrame* pantalla = marco(nullptr, FONDO);
  auto* pila = new QVBoxLayout(pantalla);
  pila->setContentsMargins(MARGEN_H, MARGEN_V, MARGEN_H, MARGEN_V);
  pila->setSpacing(0);
  // Lo que sobra de alto queda debajo de lo apilado, como en una hoja.
  pila->addStretch();
  area->setWidget(pantalla);
  return pantalla;
}

void Kit::titulo(QWidget* padre, const QString& texto, double tam, Color color, int arriba) {
  apilar(padre, new Texto(padre, texto, fuente(tam, true), color, FONDO), arriba);
}

void Kit::parrafo(QWidget* padre, const QString& texto, Color color, int arriba, Color fondo) {
  apilar(padre, new Texto(padre, texto, fuente(T_CUERPO), color, fondo, AJUSTE_PARRAFO), arriba);
}

QFrame* Kit::tarjeta(QWidget* padre, int arriba, std::pair<int, int> relleno) {
  QFrame* afuera = marco(padre, TARJETA, BORDE);
  apilar(padre, afuera, arriba);
  auto* caja = new QVBoxLayout(afuera);
  // El borde es del marco de afuera y ocupa su píxel: el relleno empieza después.
  caja->setContentsMargins(relleno.first, relleno.second, relleno.first, relleno.second);
  caja->setSpacing(0);
  QFrame* adentro = marco(afuera, TARJETA);
  caja->addWidget(adentro);
  return adentro;
}

QFrame* Kit::cabecera(QWidget* padre, bool con_estado) {
  QFrame* f = fila(padre, FONDO);
  int antes = 0;
  std::optional<QPixmap> logo;
  if (fuente_de_logo) logo = fuente_de_logo(LOGO_PX, f->devicePixelRatioF());
  if (logo) {
    auto* imagen = new QLabel(f);
    imagen->setPixmap(*logo);
    imagen->setFixedSize(LOGO_PX, LOGO_PX);
    imagen->setStyleSheet(QStringLiteral("QLabel { background-color: %1; }").arg(css(FONDO)));
    a_la_izquierda(f, imagen);
    antes = 8;
  }
  QFont marca = fuente(12, true);
  a_la_izquierda(f, new Texto(f, QStringLiteral("Tomodia"), marca, TEXTO, FONDO), antes);
  a_la_izquierda(f, new Texto(f, QStringLiteral("Vavo"), marca, LIMA, FONDO), 4);
  if (con_estado) {
    auto* estado = new Texto(f, QString(), fuente(9, true), std::nullopt, FONDO);
    a_la_derecha(f, estado);
    lbl_estado = estado;
  }
  return f;
}

QPushButton* Kit::boton(QWidget* padre, const QString& texto, std::function<void()> comando,
                        bool principal, int arriba, const QString& variante) {
  QString v = variante_de_boton(principal, variante);
  const EstiloBoton& estilo = v == QLatin1String("principal")  ? PRINCIPAL
                              : v == QLatin1String("fantasma") ? FANTASMA
                                                               : SECUNDARIO;
  QPushButton* b = boton_plano(padre, texto, std::move(comando), estilo, fuente(T_BOTON));
  b->setProperty("variante", v);
  apilar(padre, b, arriba);
  return b;
}

QFrame* Kit::encabezado(QWidget* padre, const QString& texto, const QString& glifo,
                        std::function<void()> accion, const QString& etiqueta) {
  QFrame* f = fila(padre, FONDO, 18);
  int antes = 0;
  if (!glifo.isEmpty()) {
    QFrame* chip = marco(f, LIMA_10, LIMA_20);
    auto* caja = new QVBoxLayout(chip);
    // 6 px a los lados del glifo y 2 arriba y abajo, por dentro del borde.
    caja->setContentsMargins(6, 2, 6, 2);
    auto* signo = new Texto(chip, glifo, fuente(11), LIMA, LIMA_10);
    // Todos los chips del mismo ancho, para que los títulos de una pantalla empiecen a la par:
    // el glifo centrado en al menos un cuadrado del alto de la línea (6 px a cada lado es el
    // mínimo; los glifos angostos llevan un poco más).
    signo->setAlignment(Qt::AlignCenter);
    signo->setMinimumWidth(QFontMetrics(signo->font()).height());
    caja->addWidget(signo);
    a_la_izquierda(f, chip);
    antes = 10;
  }
  a_la_izquierda(f, new Texto(f, texto, fuente(T_SECCION), TEXTO, FONDO), antes);
  if (accion) {
    QPushButton* b =
        boton_plano(f, etiqueta, std::move(accion),
                    EstiloBoton{FONDO, GRIS2, FONDO, TEXTO, std::nullopt}, fuente(T_APOYO));
    b->setAccessibleName(QStringLiteral("%1: %2").arg(etiqueta, texto));
    a_la_derecha(f, b);
  }
  return f;
}

void Kit::copiar(const QString& valor) {
  QClipboard* portapapeles = QApplication::clipboard();
  if (!portapapeles) return;
  portapapeles->clear();
  portapapeles->setText(valor);
}

}  // namespace zure::interfaz
