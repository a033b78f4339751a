// El kit visual sobre la plataforma offscreen de Qt. CTest la corre a 100 %, 125 % y 150 %
// (QT_SCALE_FACTOR): las medidas son píxeles independientes del dispositivo y no cambian con la
// escala; los colores se leen de lo que Qt dibuja, en píxeles del dispositivo.

#include <memory>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QtTest>

#include "interfaz/kit/kit.hpp"

using namespace zure::interfaz;

namespace {

// Too long for one line at 470 px and with no line breaks of its own, so any extra height it takes
// is due to wrapping.
const QString LARGO = QStringLiteral(
    "Exporta los exámenes desde tu software a una carpeta cualquiera —una nueva sirve— y elígela "
    "aquí. Cada vez que exportes ahí, se sube solo. Es la vía que funciona con cualquier equipo.");

// El color que Qt dibujó en el punto lógico `p` de `w`.
QColor color_en(QWidget* w, QPoint p) {
  // `grab` draws the children too, so the colour is that of whatever is on top at that point.
  QPixmap mapa = w->grab();
  double escala = mapa.devicePixelRatio();
  QImage img = mapa.toImage();
  // Adding half the scale aims at the middle of the logical pixel. At 150 %, x = 3 gives 4.5 +
  // 0.75 = 5.25, device pixel 5, which keeps a 1 px border from being confused with its neighbour.
  return img.pixelColor(QPoint(static_cast<int>(p.x() * escala + escala / 2),
                               static_cast<int>(p.y() * escala + escala / 2)));
}

// A single pass: first the deferred deletions, then the layout and paint events they leave
// pending. Cases call it before measuring, because geometry is not settled until then.
void asentar() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

}  // namespace

class PruebaKit : public QObject {
  Q_OBJECT

  std::unique_ptr<QWidget> ventana;
  std::unique_ptr<Kit> kit;

 private slots:
  void init() {
    ventana = std::make_unique<QWidget>();
    ventana->resize(580, 720);
    auto* caja = new QVBoxLayout(ventana.get());
    // Without margins the content fills the 580 px of the window, which is where the widths
    // expected in the cases come from.
    caja->setContentsMargins(0, 0, 0, 0);
    kit = std::make_unique<Kit>();
    kit->contenido = marco(ventana.get(), FONDO);
    caja->addWidget(kit->contenido);
    ventana->show();
    QVERIFY(QTest::qWaitForWindowExposed(ventana.get()));
  }

  void cleanup() {
    // The Kit goes first, since it points to widgets that belong to the window.
    kit.reset();
    ventana.reset();
  }

  void limpiar_deja_un_solo_marco_con_sus_margenes() {
    QFrame* vieja = kit->limpiar();
    kit->titulo(vieja, QStringLiteral("Conecta tu cuenta"));
    QFrame* dentro = kit->tarjeta(vieja);
    kit->parrafo(dentro, LARGO);
    // A QPointer turns null when its widget is destroyed, so it can prove below that the old
    // screen is really gone.
    QPointer<QWidget> resto = dentro;
    // Como lo haría un botón de la pantalla que se va: limpiar dentro de su propio click.
    QFrame* nueva = nullptr;
    // The button being clicked belongs to the screen that `limpiar` removes. Destroying it on the
    // spot would pull it out from under its own signal, so it has to survive until the click ends.
    QPushButton* b = kit->boton(vieja, QStringLiteral("Volver"), [&] { nueva = kit->limpiar(); });
    asentar();
    QTest::mouseClick(b, Qt::LeftButton);
    QVERIFY(nueva);
    // Only here are the deferred deletions delivered; before this, the old pieces may still exist.
    asentar();

    QVERIFY(resto.isNull());
    // En el contenido, solo el área que se desplaza; en ella, solo la pantalla nueva, que la llena.
    const auto hijos = kit->contenido->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    QCOMPARE(hijos.size(), 1);
    auto* area = qobject_cast<QScrollArea*>(hijos.front());
    QVERIFY(area);
    QCOMPARE(area->widget(), nueva);
    QCOMPARE(area->viewport()->findChildren<QFrame*>(Qt::FindDirectChildrenOnly).size(), 1);
    // Equal sizes also mean that the scroll area takes no margin and shows no bar when the content
    // fits.
    QCOMPARE(nueva->size(), kit->contenido->size());
    QCOMPARE(color_en(nueva, QPoint(3, 3)), qcolor(FONDO));

    kit->titulo(nueva, QStringLiteral("Todavía no está conectado"));
    kit->tarjeta(nueva);
    asentar();
    auto* t = nueva->findChild<Texto*>();
    // 26 px at the sides and 22 at the top are the screen's own margins; they leave 580 − 52 = 528
    // px of width.
    QCOMPARE(t->geometry().topLeft(), QPoint(26, 22));
    QCOMPARE(t->width(), 580 - 2 * 26);
  }

  void apilado_con_los_espacios_pedidos() {
    QFrame* p = kit->limpiar();
    kit->titulo(p, QStringLiteral("Conecta tu cuenta"), 19, TEXTO, 14);
    kit->parrafo(p, LARGO);
    QPushButton* b1 = kit->boton(p, QStringLiteral("Iniciar sesión en Tomodia"), {}, true, 26);
    QFrame* dentro = kit->tarjeta(p);
    QPushButton* b2 =
        kit->boton(p, QStringLiteral("Volver"), {}, false, 6, QStringLiteral("fantasma"));
    asentar();

    const auto textos = p->findChildren<Texto*>(Qt::FindDirectChildrenOnly);
    QCOMPARE(textos.size(), 2);
    // `tarjeta` returns the inner frame, where content goes. The one stacked on the screen, with
    // the border, is its parent.
    QWidget* tarjeta = dentro->parentWidget();
    // Each piece with the space expected above it. The 8 of the paragraph and the 16 of the card
    // are not passed in the calls, so they check the default values.
    const QList<std::pair<QWidget*, int>> pila{
        {textos[0], 14}, {textos[1], 8}, {b1, 26}, {tarjeta, 16}, {b2, 6}};
    // Starts at the top margin: the title must be at 22 + 14 = 36, and from then on each gap is
    // measured from the end of the previous piece.
    int fondo_anterior = 22;
    for (const auto& [w, arriba] : pila) {
      QCOMPARE(w->y() - fondo_anterior, arriba);
      // `QRect::bottom` is the last row inside the piece, hence the 1 to reach the first free one.
      fondo_anterior = w->geometry().bottom() + 1;
      QCOMPARE(w->x(), 26);
    }
    // A todo el ancho, salvo el párrafo, que ocupa lo que su texto.
    for (QWidget* w : {static_cast<QWidget*>(textos[0]), static_cast<QWidget*>(b1), tarjeta,
                       static_cast<QWidget*>(b2)})
      QCOMPARE(w->width(), 580 - 2 * 26);
  }

  void parrafo_partido_a_470_px_sin_cortar_nada_data() {
    QTest::addColumn<QString>("texto");
    QTest::addColumn<bool>("en_tarjeta");
    // Whether the text is expected to wrap on its own. Line breaks already written in it do not
    // count, which is why the two-line case says false.
    QTest::addColumn<bool>("parte");
    QTest::newRow("largo, en la pantalla") << LARGO << false << true;
    QTest::newRow("corto") << QStringLiteral("Se puede cambiar después.") << false << false;
    // Con la ventana en su mínimo de 540 px, adentro de una tarjeta quedan 454 px: menos que 470.
    QTest::newRow("largo, en una tarjeta con la ventana al mínimo") << LARGO << true << true;
    QTest::newRow("dos renglones")
        << QStringLiteral("Uno.\n\nDos, después de una línea vacía.") << false << false;
  }

  void parrafo_partido_a_470_px_sin_cortar_nada() {
    QFETCH(QString, texto);
    QFETCH(bool, en_tarjeta);
    QFETCH(bool, parte);
    QFrame* p = kit->limpiar();
    QWidget* padre = p;
    if (en_tarjeta) {
      ventana->resize(540, 720);
      padre = kit->tarjeta(p);
    }
    kit->parrafo(padre, texto, GRIS, 8, en_tarjeta ? TARJETA : FONDO);
    asentar();
    auto* t = padre->findChild<Texto*>();
    // In the card: 540 of window, less 52 of screen margins, 2 of border and 32 of padding, leaves
    // 454.
    const int tope = en_tarjeta ? 540 - 2 * 26 - 2 - 2 * 16 : 470;
    QFontMetrics fm(t->font());
    QRect libre = fm.boundingRect(QRect(0, 0, tope, 10000), Qt::TextWordWrap, texto);
    // With no wrap flag, only the line breaks in the text count; this is the size the text would
    // have with unlimited width.
    QRect sin_partir = fm.boundingRect(QRect(0, 0, 10000, 10000), 0, texto);
    QVERIFY2(t->width() <= tope, qPrintable(QString::number(t->width())));
    QCOMPARE(t->x(), en_tarjeta ? 0 : 26);
    if (parte) {
      // Lines break between words, so the label may fall short of the limit, but by no more than
      // about twelve average characters. A paragraph wrapped much too early fails here.
      QVERIFY(t->width() >= tope - fm.averageCharWidth() * 12);
      // Confirms that the case itself is valid: at this width the text really needs more lines.
      QVERIFY(libre.height() > sin_partir.height());
    } else {
      // Text that fits must not be squeezed: the label is at least as wide as its longest line.
      QVERIFY(t->width() >= sin_partir.width());
    }
    // Todo el texto cabe: la etiqueta mide al menos lo que miden sus líneas a ese ancho.
    QRect necesario = fm.boundingRect(QRect(0, 0, t->width(), 10000), Qt::TextWordWrap, texto);
    QVERIFY2(t->height() >= necesario.height(),
             qPrintable(QStringLiteral("%1 < %2").arg(t->height()).arg(necesario.height())));
  }

  void parrafos_enteros_aunque_la_pantalla_no_quepa() {
    // Más de lo que cabe en 720 px: aparece la barra y nada se aplasta.
    QFrame* p = kit->limpiar();
    for (int i = 0; i < 8; ++i) {
      kit->titulo(p, QStringLiteral("Conecta tu cuenta"), 19, TEXTO, 14);
      kit->parrafo(p, LARGO);
    }
    asentar();
    for (Texto* t : p->findChildren<Texto*>()) {
      // Titles do not wrap, so each label is measured the way it is drawn.
      QRect necesario = QFontMetrics(t->font()).boundingRect(
          QRect(0, 0, t->width(), 10000), t->wordWrap() ? Qt::TextWordWrap : 0, t->text());
      QVERIFY2(t->height() >= necesario.height(),
               qPrintable(QStringLiteral("%1 < %2").arg(t->height()).arg(necesario.height())));
    }
    auto* area = kit->contenido->findChild<QScrollArea*>();
    QVERIFY(area->verticalScrollBar()->isVisible());
    // The bar travels exactly what does not fit: any less would leave the end out of reach, any
    // more would show empty space.
    QCOMPARE(area->verticalScrollBar()->maximum(), p->height() - area->viewport()->height());
  }

  // Una tarjeta que se elige: el Tab llega a ella, Espacio y Enter la aprietan, el anillo se ve en
  // su borde (también en la de borde lima) y un lector de pantalla la ve como un botón con nombre,
  // que se aprieta.
  void tarjeta_activable_con_el_teclado() {
    QFrame* p = kit->limpiar();
    int elegidas = 0;
    std::vector<QFrame*> tarjetas;
    for (Color borde : {BORDE, LIMA}) {
      QFrame* t = marco(p, TARJETA, borde);
      t->setFixedHeight(40);
      apilar(p, t, 10);
      activable(t, TARJETA, QStringLiteral("Conexión directa"), QStringLiteral("Por la red"),
                [&] { ++elegidas; });
      tarjetas.push_back(t);
    }
    auto* despues = new QPushButton(QStringLiteral("otro"), p);
    apilar(p, despues);
    asentar();
    ventana->activateWindow();
    QApplication::setActiveWindow(ventana.get());
    tarjetas[0]->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(tarjetas[0]->hasFocus());
    for (QFrame* t : tarjetas) {
      QVERIFY(t->hasFocus());
      asentar();
      // Los dos píxeles del anillo: el del borde y el primero del relleno.
      QCOMPARE(color_en(t, QPoint(1, 20)), color_en(t, QPoint(0, 20)));
      const QColor borde = color_en(t, QPoint(0, 20));
      const Color anillo{static_cast<std::uint32_t>(borde.rgb()) & 0xffffffu};
      QVERIFY2(contraste(anillo, TARJETA) >= 3.0 && contraste(anillo, FONDO) >= 3.0,
               qPrintable(borde.name()));
      QTest::keyClick(t, Qt::Key_Space);
      QTest::keyClick(t, Qt::Key_Enter);
      QTest::keyClick(t, Qt::Key_Return, Qt::ControlModifier);  // con modificador, no
      QTest::keyClick(t, Qt::Key_Tab);
    }
    QCOMPARE(elegidas, 4);
    QVERIFY(despues->hasFocus());
    // Sin foco, el borde es el suyo.
    QCOMPARE(color_en(tarjetas[1], QPoint(0, 20)), qcolor(LIMA));

    QAccessibleInterface* acceso = QAccessible::queryAccessibleInterface(tarjetas[0]);
    QVERIFY(acceso);
    QCOMPARE(acceso->role(), QAccessible::Button);
    QCOMPARE(acceso->text(QAccessible::Name), QStringLiteral("Conexión directa"));
    QCOMPARE(acceso->text(QAccessible::Description), QStringLiteral("Por la red"));
    QVERIFY(acceso->actionInterface());
    QVERIFY(acceso->actionInterface()->actionNames().contains(
        QAccessibleActionInterface::pressAction()));
    acceso->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(elegidas, 5);
  }

  void tarjeta_deja_el_relleno_dentro_del_borde_data() {
    QTest::addColumn<int>("h");
    QTest::addColumn<int>("v");
    QTest::newRow("14, 10") << 14 << 10;
    QTest::newRow("16, 14 (por omisión)") << 16 << 14;
    QTest::newRow("0, 0") << 0 << 0;
  }

  void tarjeta_deja_el_relleno_dentro_del_borde() {
    QFETCH(int, h);
    QFETCH(int, v);
    QFrame* p = kit->limpiar();
    QFrame* dentro = kit->tarjeta(p, 16, {h, v});
    // A child of fixed height, so that the inner frame has real content to measure even with zero
    // padding.
    auto* relleno = new QWidget(dentro);
    relleno->setFixedHeight(30);
    apilar(dentro, relleno);
    asentar();
    QWidget* afuera = dentro->parentWidget();
    QRect r = dentro->geometry();
    // The 1 is the border: with padding 14, 10 the inner frame starts at (15, 11) of the outer
    // one.
    QCOMPARE(r.left(), 1 + h);
    QCOMPARE(r.top(), 1 + v);
    // `right` is the last column inside the rectangle, so 1 more is subtracted to get the free
    // space at that side.
    QCOMPARE(afuera->width() - r.right() - 1, 1 + h);
    QCOMPARE(afuera->height() - r.bottom() - 1, 1 + v);
    QCOMPARE(color_en(afuera, QPoint(0, 0)), qcolor(BORDE));
    QCOMPARE(color_en(afuera, QPoint(afuera->width() - 1, afuera->height() - 1)), qcolor(BORDE));
    // Just inside the 1 px border, where the card's own background must show.
    QCOMPARE(color_en(afuera, QPoint(2, 2)), qcolor(TARJETA));
    // El marco de adentro no hereda el borde del de afuera.
    QCOMPARE(color_en(dentro, QPoint(0, 0)), qcolor(TARJETA));
  }

  void boton_tiene_exactamente_tres_variantes_data() {
    QTest::addColumn<bool>("principal");
    QTest::addColumn<QString>("variante");
    // The variant that must end up drawn. One that is given wins over `principal`, and an unknown
    // one falls back to "secundario" even when `principal` is true.
    QTest::addColumn<QString>("dibuja");
    QTest::newRow("por omisión") << false << QString() << "secundario";
    QTest::newRow("principal") << true << QString() << "principal";
    QTest::newRow("fantasma gana a principal") << true << "fantasma"
                                               << "fantasma";
    QTest::newRow("desconocida es secundario") << true << "rara"
                                               << "secundario";
    QTest::newRow("principal por variante") << false << "principal"
                                            << "principal";
  }

  void boton_tiene_exactamente_tres_variantes() {
    QFETCH(bool, principal);
    QFETCH(QString, variante);
    QFETCH(QString, dibuja);
    struct Esperado {
      Color fondo, activo;
      std::optional<Color> borde;
      int relleno_v;
    };
    const std::map<QString, Esperado> tabla{{"principal", {LIMA, LIMA_VIVO, std::nullopt, 11}},
                                            {"secundario", {TARJETA, HOVER, BORDE, 11}},
                                            {"fantasma", {FONDO, FONDO, std::nullopt, 8}}};
    const Esperado& e = tabla.at(dibuja);

    QFrame* p = kit->limpiar();
    int clicks = 0;
    QPushButton* b = kit->boton(
        p, QStringLiteral("Continuar"), [&] { ++clicks; }, principal, 10, variante);
    asentar();
    QCOMPARE(b->property("variante").toString(), dibuja);
    QCOMPARE(b->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(b->font().bold(), true);
    QCOMPARE(b->font().pointSizeF(), T_BOTON.puntos);
    QCOMPARE(color_en(b, QPoint(0, 0)), qcolor(e.borde.value_or(e.fondo)));
    QCOMPARE(color_en(b, QPoint(3, 3)), qcolor(e.fondo));
    // El relleno vertical: el alto es el de una línea de texto más el relleno y el borde.
    const int borde = e.borde ? 1 : 0;
    QCOMPARE(b->height(), QFontMetrics(b->font()).height() + 2 * (e.relleno_v + borde));

    // Con el foco: el anillo en el borde, sin que el botón cambie de tamaño. El píxel de afuera
    // se lee sobre la pantalla y el de adentro sobre el fondo del botón; Enter y Espacio lo
    // aprietan.
    const QSize sin_foco = b->size();
    ventana->activateWindow();
    QApplication::setActiveWindow(ventana.get());
    b->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(b->hasFocus());
    asentar();
    auto rgb = [](QColor c) { return Color{static_cast<std::uint32_t>(c.rgb()) & 0xffffffu}; };
    const Color afuera = rgb(color_en(b, QPoint(0, b->height() / 2)));
    const Color adentro = rgb(color_en(b, QPoint(1, b->height() / 2)));
    QCOMPARE(rgb(color_en(b, QPoint(b->width() / 2, 3))), e.fondo);
    QVERIFY2(contraste(afuera, FONDO) >= 3.0 && contraste(afuera, TARJETA) >= 3.0,
             qPrintable(css(afuera)));
    QVERIFY2(contraste(adentro, e.fondo) >= 3.0, qPrintable(css(adentro)));
    QCOMPARE(b->size(), sin_foco);
    QTest::keyClick(b, Qt::Key_Return);
    QTest::keyClick(b, Qt::Key_Space);
    QCOMPARE(clicks, 2);
    b->clearFocus();
    clicks = 0;

    QTest::mouseMove(b, QPoint(b->width() / 2, b->height() / 2));
    QTRY_VERIFY(b->underMouse());
    // En Windows QTest mueve el cursor de verdad: el hover llega en un mensaje aparte.
    QTRY_COMPARE(color_en(b, QPoint(3, 3)), qcolor(e.activo));

    QTest::mouseClick(b, Qt::LeftButton);
    QCOMPARE(clicks, 1);
  }

  void cabecera_con_y_sin_logo_y_estado() {
    QFrame* p = kit->limpiar();
    // Con el logo del programa.
    QFrame* con = kit->cabecera(p);
    // Kept apart from the Kit's own pointer, to check later that a header without state does not
    // replace it.
    QPointer<Texto> estado = kit->lbl_estado;
    // Sin logo y sin estado: lbl_estado sigue siendo la de antes.
    kit->fuente_de_logo = [](int, double) { return std::optional<QPixmap>(); };
    // The logo source was changed after the first header was built, so only this one goes without
    // an image.
    QFrame* sin = kit->cabecera(p, false);
    asentar();

    auto* logo = con->findChildren<QLabel*>().front();
    QVERIFY(!logo->pixmap().isNull());
    // Against the left edge and centred in the height of the row.
    QCOMPARE(logo->geometry(), QRect(0, (con->height() - 20) / 2, 20, 20));
    QCOMPARE(logo->pixmap().deviceIndependentSize(), QSizeF(20, 20));
    // The pixmap is made for the window's scale, so the logo is drawn at its real resolution and
    // not stretched.
    QCOMPARE(logo->pixmap().devicePixelRatio(), ventana->devicePixelRatioF());
    const auto textos_con = con->findChildren<Texto*>();
    QCOMPARE(textos_con.size(), 3);
    QCOMPARE(textos_con[0]->text(), QStringLiteral("Tomodia"));
    // 20 px of logo and 8 of space; without a logo the text starts at 0, with no gap left behind.
    QCOMPARE(textos_con[0]->x(), 28);
    QCOMPARE(textos_con[1]->text(), QStringLiteral("Vavo"));
    QCOMPARE(textos_con[1]->color(), LIMA);
    QCOMPARE(textos_con[1]->x(), textos_con[0]->geometry().right() + 1 + 4);
    QCOMPARE(textos_con[2], estado.data());
    // Flush with the right edge, since `right` is the last column inside the label.
    QCOMPARE(estado->geometry().right(), con->width() - 1);

    const auto textos_sin = sin->findChildren<QLabel*>();
    // Counting QLabel and not Texto also catches an empty label left where the logo would go.
    QCOMPARE(textos_sin.size(), 2);
    QCOMPARE(textos_sin[0]->text(), QStringLiteral("Tomodia"));
    QCOMPARE(textos_sin[0]->x(), 0);
    QCOMPARE(kit->lbl_estado.data(), estado.data());

    // El estado se va con la pantalla.
    kit->limpiar();
    asentar();
    QVERIFY(kit->lbl_estado.isNull());
  }

  void encabezado_con_chip_titulo_y_accion() {
    QFrame* p = kit->limpiar();
    int acciones = 0;
    QFrame* con = kit->encabezado(p, QStringLiteral("Configura esto en el equipo de rayos"),
                                  QStringLiteral("▤"), [&] { ++acciones; });
    QFrame* sin = kit->encabezado(p, QStringLiteral("Actividad"));
    asentar();

    // 22 of screen margin plus 18 of space above the heading; the next one keeps the same 18 from
    // the end of this one.
    QCOMPARE(con->y(), 22 + 18);
    QCOMPARE(sin->y() - con->geometry().bottom() - 1, 18);
    auto* chip = con->findChildren<QFrame*>(Qt::FindDirectChildrenOnly).front();
    QCOMPARE(chip->x(), 0);
    // The corner falls on the border and (2, 2) inside it, so the two shades are checked
    // separately.
    QCOMPARE(color_en(chip, QPoint(0, 0)), qcolor(LIMA_20));
    QCOMPARE(color_en(chip, QPoint(2, 2)), qcolor(LIMA_10));
    auto* glifo = chip->findChild<Texto*>();
    QCOMPARE(glifo->text(), QStringLiteral("▤"));
    // 1 px of border and 6 of padding at the sides, 2 above.
    QCOMPARE(glifo->geometry().left(), 1 + 6);
    QCOMPARE(glifo->geometry().top(), 1 + 2);
    QCOMPARE(chip->width() - glifo->geometry().right() - 1, 1 + 6);
    // Chips de glifos de distinto ancho miden lo mismo: los títulos empiezan a la par.
    QFrame* otro = kit->encabezado(p, QStringLiteral("Cuenta"), QStringLiteral("◍"));
    asentar();
    QCOMPARE(otro->findChildren<QFrame*>(Qt::FindDirectChildrenOnly).front()->width(),
             chip->width());
    Texto* titulo = nullptr;
    // Only direct children: the glyph is also a Texto but sits inside the chip, so what remains is
    // the title.
    for (Texto* t : con->findChildren<Texto*>(Qt::FindDirectChildrenOnly)) titulo = t;
    QCOMPARE(titulo->x(), chip->geometry().right() + 1 + 10);
    QCOMPARE(titulo->font().pointSizeF(), T_SECCION.puntos);
    auto* accion = con->findChild<QPushButton*>();
    QCOMPARE(accion->text(), QStringLiteral("cambiar"));
    QCOMPARE(accion->geometry().right(), con->width() - 1);
    QTest::mouseClick(accion, Qt::LeftButton);
    QCOMPARE(acciones, 1);

    // Sin glifo no hay chip: el único marco de la fila es el título.
    for (QFrame* f : sin->findChildren<QFrame*>(Qt::FindDirectChildrenOnly))
      QVERIFY(dynamic_cast<Texto*>(f));
    QCOMPARE(sin->findChild<Texto*>()->x(), 0);
    QVERIFY(!sin->findChild<QPushButton*>());
  }

  void copiar_reemplaza_el_portapapeles() {
    // Known text beforehand, so that the check proves a replacement and does not depend on what
    // the clipboard held.
    QApplication::clipboard()->setText(QStringLiteral("lo de antes"));
    kit->copiar(QStringLiteral("TOMODIA"));
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("TOMODIA"));
  }

  void familias_por_lista_data() {
    QTest::addColumn<QStringList>("instaladas");
    QTest::addColumn<QString>("elegida");
    // The program's list sets the preference, not the order of installation: "Arial" comes first
    // here and is still not chosen.
    QTest::newRow("Windows") << QStringList{"Arial", "Segoe UI", "Open Sans"} << "Segoe UI";
    QTest::newRow("Debian") << QStringList{"DejaVu Sans", "Open Sans", "Noto Sans"} << "Open Sans";
    // Matched without regard to case, but the name returned is the installed one, as the system
    // spells it.
    QTest::newRow("sin mayúsculas") << QStringList{"open sans"} << "open sans";
    QTest::newRow("solo DejaVu") << QStringList{"DejaVu Sans"} << "DejaVu Sans";
    QTest::newRow("ninguna") << QStringList{"Arial"} << QString();
  }

  void familias_por_lista() {
    QFETCH(QStringList, instaladas);
    QFETCH(QString, elegida);
    QCOMPARE(elegir_familia(FAMILIAS_FUENTE, instaladas), elegida);
  }

  void fuentes_de_esta_maquina() {
    // Lo que instala la preparación: sin Segoe UI ni Consolas, sus parecidas.
    const QStringList hay = QFontDatabase::families();
    // A machine that does have the preferred font skips this expectation, since another family
    // would be chosen there.
    if (!hay.contains(QStringLiteral("Segoe UI")))
      QCOMPARE(familia_fuente(), QStringLiteral("Open Sans"));
    if (!hay.contains(QStringLiteral("Consolas")))
      QCOMPARE(familia_mono(), QStringLiteral("Inconsolata"));
    // QFontInfo gives the font actually used, while QFont would only repeat the name requested;
    // this catches a silent substitution.
    QCOMPARE(QFontInfo(fuente(T_CUERPO)).family(), familia_fuente());
    QCOMPARE(QFontInfo(mono(9)).family(), familia_mono());
  }
};

QTEST_MAIN(PruebaKit)
#include "prueba_kit.moc"
