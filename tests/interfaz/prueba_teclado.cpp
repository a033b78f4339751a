// La puesta en marcha entera con el teclado solo, contra la ventana de verdad y el servicio
// Tomodia local: desde la bienvenida hasta la pantalla principal con la sincronización encendida,
// sin un solo clic. En cada pantalla, cada parada del Tab tiene un nombre para un lector de
// pantalla.

#include <memory>

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QtTest>

#include "escenario.hpp"
#include "tomodia_zure/config.hpp"

using namespace prueba;
using namespace zure;
using namespace zure::interfaz;

namespace {

RelojDeVinculacion reloj_corto() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::seconds) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }};
}

QWidget* foco() {
  return QApplication::focusWidget();
}

// Una tecla a lo que tenga el foco, como la daría el teclado.
void tecla(Qt::Key k, Qt::KeyboardModifiers mod = Qt::NoModifier) {
  QWidget* w = foco();
  QVERIFY2(w, "nada tiene el foco");
  QTest::keyClick(w, k, mod);
  asentar(30);
}

QString nombre_accesible(QWidget* w) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
  return a ? a->text(QAccessible::Name) : QString();
}

// Las paradas del Tab de la pantalla a la vista, en orden, desde el foco de ahora y hasta volver a
// él (a lo sumo 60).
std::vector<QWidget*> paradas_del_tab() {
  std::vector<QWidget*> vistas;
  QWidget* primera = foco();
  if (!primera) return vistas;
  vistas.push_back(primera);
  for (int i = 0; i < 60; ++i) {
    QTest::keyClick(foco(), Qt::Key_Tab);
    if (foco() == primera) break;
    vistas.push_back(foco());
  }
  return vistas;
}

// Tab hasta la pieza con ese nombre de objeto; false si no es una parada.
bool tab_hasta(const QString& nombre, Qt::KeyboardModifiers mod = Qt::NoModifier) {
  for (int i = 0; i < 60; ++i) {
    if (foco() && foco()->objectName() == nombre) return true;
    QTest::keyClick(foco(), Qt::Key_Tab, mod);
  }
  return false;
}

}  // namespace

class PruebaTeclado : public QObject {
  Q_OBJECT

  std::unique_ptr<ServicioDePrueba> servicio;

  // Todas las paradas tienen nombre, y el foco vuelve a donde estaba.
  void paradas_con_nombre(const char* pantalla) {
    QWidget* antes = foco();
    const std::vector<QWidget*> paradas = paradas_del_tab();
    QVERIFY2(!paradas.empty(), pantalla);
    for (QWidget* w : paradas)
      QVERIFY2(!nombre_accesible(w).trimmed().isEmpty(),
               qPrintable(QStringLiteral("%1: %2 «%3» sin nombre")
                              .arg(QLatin1String(pantalla),
                                   QLatin1String(w->metaObject()->className()), w->objectName())));
    QCOMPARE(foco(), antes);
  }

 private slots:
  void initTestCase() { servicio = std::make_unique<ServicioDePrueba>(); }
  void cleanupTestCase() { servicio.reset(); }

  void puesta_en_marcha_sin_raton() {
#ifdef Q_OS_WIN
    // Pendiente: bajo Wine el foco queda en ninguna pieza al pasar de la vinculación a las
    // marcas, y no se sabe todavía si en un Windows de verdad pasa lo mismo.
    QSKIP("en Windows (Wine) el foco se pierde al cambiar de pantalla: pendiente de revisar");
#endif
    Escenario e(servicio.get(), {{"puerto", std::to_string(puerto_libre())}});
    e.reloj_de_vinculacion = reloj_corto();
    Ventana& v = e.abrir();
    v.root->activateWindow();
    QApplication::setActiveWindow(v.root);
    QVERIFY(QTest::qWaitForWindowActive(v.root));
    asentar();

    // La bienvenida: el foco en «Iniciar sesión en Tomodia», que Enter aprieta.
    QVERIFY(textos(v.root).contains(BIENVENIDA));
    QCOMPARE(foco(), pieza<QPushButton>(v, "btn_conectar"));
    paradas_con_nombre("bienvenida");
    tecla(Qt::Key_Return);
    QVERIFY(textos(v.root).contains(VINCULACION));

    // La vinculación: con el código, Enter abre el navegador otra vez.
    QVERIFY(esperar_con_eventos([&] { return !url_de_vinculacion(v).empty(); }));
    QCOMPARE(e.urls_abiertas.size(), 1u);
    QCOMPARE(foco(), pieza<QPushButton>(v, "btn_abrir"));
    paradas_con_nombre("vinculación");
    tecla(Qt::Key_Enter);
    QCOMPARE(e.urls_abiertas.size(), 2u);
    servicio->aprobar(pieza<Texto>(v, "lbl_codigo")->text().toStdString());
    QVERIFY(esperar_con_eventos([&] { return textos(v.root).contains(MARCAS); }));
    asentar();

    // Las marcas: el foco en la primera tarjeta; Tab a la de Sirona y Espacio.
    QCOMPARE(foco(), pieza(v, "tarjeta_carestream"));
    paradas_con_nombre("marcas");
    QVERIFY(tab_hasta(QStringLiteral("tarjeta_sirona")));
    QCOMPARE(nombre_accesible(foco()), QStringLiteral("Dentsply Sirona"));
    tecla(Qt::Key_Space);
    QCOMPARE(e.guardado("modo", "marca"), std::optional<std::string>("sirona"));

    // Los pasos: el foco en el botón principal; Mayús+Tab a la lista de modelos, una flecha abajo
    // elige el primero, y Enter (la lista cerrada no lo usa) aprieta el principal.
    QCOMPARE(foco(), boton(v.root, QStringLiteral("Continuar: conexión directa")));
    paradas_con_nombre("pasos");
    QVERIFY(tab_hasta(QStringLiteral("combo_modelo"), Qt::ShiftModifier));
    tecla(Qt::Key_Down);
    QCOMPARE(e.guardado("modo", "modelo"), std::optional<std::string>("Orthophos SL 3D"));
    tecla(Qt::Key_Return);

    // La principal, con el motor: el foco en «Activar sincronización», que es una parada del Tab.
    QVERIFY(esperar_con_eventos([&] { return textos(v.root).contains(ACTIVIDAD); }));
    QCOMPARE(e.guardado("modo", "entrada"), std::optional<std::string>("dicom"));
    auto* sincro = pieza<QPushButton>(v, "btn_sincro");
    QCOMPARE(foco(), sincro);
    paradas_con_nombre("principal");
    const std::vector<QWidget*> paradas = paradas_del_tab();
    QVERIFY(std::find(paradas.begin(), paradas.end(), sincro) != paradas.end());
    tecla(Qt::Key_Space);
    QCOMPARE(e.guardado("modo", "activo"), std::optional<std::string>("si"));
    QCOMPARE(sincro->text(), QStringLiteral("Detener"));
    // Encendida, Enter fuera del botón no la detiene.
    QVERIFY(tab_hasta(QStringLiteral("txt_actividad")));
    tecla(Qt::Key_Return);
    QCOMPARE(sincro->text(), QStringLiteral("Detener"));
  }

  // El modo: el foco en la tarjeta principal y Enter la elige; las flechas no hacen nada raro.
  void modo_con_el_teclado() {
#ifdef Q_OS_WIN
    QSKIP(
        "en Windows (Wine) el foco a veces queda en ninguna pieza al abrir la pantalla: pendiente "
        "de revisar");
#endif
    Escenario e(
        servicio.get(),
        {{"api_key", "k"}, {"marca", "planmeca"}, {"puerto", std::to_string(puerto_libre())}});
    Ventana& v = e.abrir();
    v.root->activateWindow();
    QApplication::setActiveWindow(v.root);
    QVERIFY(QTest::qWaitForWindowActive(v.root));
    asentar();
    QVERIFY(textos(v.root).contains(MODO));
    QCOMPARE(foco(), pieza(v, "tarjeta_dicom"));
    paradas_con_nombre("modo");
    // Desde otra tarjeta, Enter elige esa, no la principal: la de exportar pide la carpeta.
    QVERIFY(tab_hasta(QStringLiteral("tarjeta_exporta")));
    tecla(Qt::Key_Return);
    QCOMPARE(e.titulos_de_carpeta.size(), 1u);
    QVERIFY(textos(v.root).contains(MODO));
    QVERIFY(tab_hasta(QStringLiteral("tarjeta_dicom")));
    tecla(Qt::Key_Enter);
    QVERIFY(esperar_con_eventos([&] { return textos(v.root).contains(ACTIVIDAD); }));
    QCOMPARE(e.guardado("modo", "entrada"), std::optional<std::string>("dicom"));
  }

  // La lista de modelos abierta resalta en lima el renglón elegido con las flechas y el que está
  // bajo el puntero.
  void lista_de_modelos_resalta() {
#ifdef Q_OS_WIN
    QSKIP("en Windows (Wine) la lista desplegada no llega a mostrarse en el escritorio virtual");
#endif
    Escenario e(servicio.get(), {{"api_key", "k"}});
    Ventana& v = e.abrir();
    v.root->activateWindow();
    QApplication::setActiveWindow(v.root);
    QVERIFY(QTest::qWaitForWindowActive(v.root));
    v.pantalla_pasos("sirona");
    asentar();
    auto* combo = pieza<QComboBox>(v, "combo_modelo");
    combo->setFocus(Qt::TabFocusReason);
    tecla(Qt::Key_Space);
    QAbstractItemView* lista = combo->view();
    QVERIFY(QTest::qWaitForWindowExposed(lista->window()));
    auto color_del_renglon = [&](int fila) {
      const QRect r = lista->visualRect(lista->model()->index(fila, 0));
      QPixmap mapa = lista->viewport()->grab();
      const double escala = mapa.devicePixelRatio();
      // A la derecha del renglón, donde no hay letras.
      return mapa.toImage().pixelColor(static_cast<int>((r.right() - 3) * escala),
                                       static_cast<int>(r.center().y() * escala));
    };
    tecla(Qt::Key_Down);
    tecla(Qt::Key_Down);
    QCOMPARE(lista->currentIndex().row(), 2);
    QCOMPARE(color_del_renglon(2), qcolor(LIMA));
    QCOMPARE(color_del_renglon(0), qcolor(TARJETA));
    const QRect cuarto = lista->visualRect(lista->model()->index(4, 0));
    QTest::mouseMove(lista->viewport(), cuarto.center());
    QTRY_COMPARE(lista->currentIndex().row(), 4);
    QCOMPARE(color_del_renglon(4), qcolor(LIMA));
    QCOMPARE(color_del_renglon(2), qcolor(TARJETA));
    tecla(Qt::Key_Escape);
  }
};

QTEST_MAIN(PruebaTeclado)
#include "prueba_teclado.moc"
