// La ventana con bandeja: bajo Xvfb, con trayer como bandeja del sistema (scripts/xvfb.sh
// --bandeja). Escondida en la bandeja sigue recibiendo y subiendo.

#include <memory>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QtTest>

#include "comun/dicom_prueba.hpp"
#include "escenario.hpp"
#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/estado.hpp"

using namespace prueba;
using namespace zure::interfaz;

namespace {

#ifdef _WIN32
// En Windows el globo lo muestra el Explorador (Shell_NotifyIcon), fuera de este proceso: se mira
// lo que la bandeja le pasó al sistema desde el último cerrar_globos.
std::size_t globos_vistos = 0;

bool globo_visible(Ventana& v) {
  return v.bandeja->_avisos().size() > globos_vistos;
}

QStringList textos_del_globo(Ventana& v) {
  if (!globo_visible(v)) return {};
  const auto& [titulo, texto] = v.bandeja->_avisos().back();
  return {titulo, texto};
}

void cerrar_globos(Ventana* v = nullptr) {
  globos_vistos = v ? v->bandeja->_avisos().size() : 0;
}
#else
// El globo que Qt dibuja por sí mismo cuando no hay un servicio de notificaciones.
QWidget* globo_visible(Ventana&) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && QLatin1String(w->metaObject()->className()) == "QBalloonTip") return w;
  return nullptr;
}

QStringList textos_del_globo(Ventana& v) {
  QStringList r;
  if (QWidget* g = globo_visible(v))
    for (QLabel* l : g->findChildren<QLabel*>()) r << l->text();
  return r;
}

void cerrar_globos(Ventana* = nullptr) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (QLatin1String(w->metaObject()->className()) == "QBalloonTip") w->hide();
}
#endif

QAction* entrada_del_menu(Ventana& v, const QString& texto) {
  for (QAction* a : v.bandeja->_icono()->contextMenu()->actions())
    if (a->text() == texto) return a;
  return nullptr;
}

}  // namespace

class PruebaVentanaBandeja : public QObject {
  Q_OBJECT

  std::unique_ptr<ServicioDePrueba> servicio;

 private slots:
  void initTestCase() {
    // trayer tarda un momento en tomar la bandeja.
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 15000);
    servicio = std::make_unique<ServicioDePrueba>();
  }
  void cleanupTestCase() { servicio.reset(); }
  void init() {
    servicio->reiniciar();
    zure::EST.volver_al_inicio();
    cerrar_globos();
  }
  void cleanup() { zure::EST.volver_al_inicio(); }

  // Con --oculto y bandeja no se muestra nada, ni globo; "Abrir Tomodia Vavo" la muestra.
  void oculta_en_la_bandeja() {
    Escenario e(servicio.get(), con_motor("dicom"));
    Ventana& v = e.abrir(true);
    QVERIFY(v.bandeja->disponible());
    asentar(500);
    QVERIFY(!v.root->isVisible());
    QVERIFY(!globo_visible(v));
    QVERIFY(v.motor.vivo());
    entrada_del_menu(v, QStringLiteral("Abrir Tomodia Vavo"))->trigger();
    QTRY_VERIFY(v.root->isVisible());
  }

  // Cerrar la esconde, con el globo solo la primera vez; el motor sigue.
  void cerrar_dos_veces() {
    Escenario e(servicio.get(), con_motor("dicom"));
    Ventana& v = e.abrir();
    QVERIFY(v.root->isVisible());
    v.root->close();
    QTRY_VERIFY(!v.root->isVisible());
    QTRY_VERIFY(globo_visible(v));
    QVERIFY(textos_del_globo(v).contains(QStringLiteral("Tomodia Vavo sigue funcionando")));
    QVERIFY(textos_del_globo(v).contains(
        QStringLiteral("Queda junto al reloj. Doble clic para volver a abrirlo.")));
    cerrar_globos(&v);
    v.mostrar();
    QTRY_VERIFY(v.root->isVisible());
    v.root->close();
    QTRY_VERIFY(!v.root->isVisible());
    asentar(500);
    QVERIFY(!globo_visible(v));
    QVERIFY(v.motor.vivo());
    QVERIFY(v.root);
  }

  void salir_desde_la_bandeja() {
    Escenario e(servicio.get(), con_motor("dicom"));
    Ventana& v = e.abrir();
    QPointer<QWidget> root = v.root;
    entrada_del_menu(v, QStringLiteral("Salir"))->trigger();
    QTRY_VERIFY(!root);
    QVERIFY(v.parar->puesta());
    QVERIFY(!v.bandeja->disponible());
  }

  // "Salir" con un estudio subiendo pregunta antes, con el paciente y el avance: "No" deja todo
  // como estaba.
  void salir_durante_una_subida_pregunta() {
    Escenario e(servicio.get(), con_motor("dicom"));
    Ventana& v = e.abrir();
    QPointer<QWidget> root = v.root;
    zure::EntradaCola c{"1.2.3", 4, "PÉREZ, JUAN", "", false};
    zure::EST.publicar_cola({c});
    zure::EST.poner_actividad(zure::Actividad{"1.2.3", "subiendo", 0.42});
    QString pregunta;
    contestar(QStringLiteral("Salir de Tomodia Vavo"), QStringLiteral("No"), &pregunta);
    entrada_del_menu(v, QStringLiteral("Salir"))->trigger();
    QTRY_VERIFY(!pregunta.isEmpty());
    QVERIFY2(pregunta.contains(QStringLiteral("Se está subiendo PÉREZ, JUAN (subiendo 42%).")),
             qPrintable(pregunta));
    asentar(300);
    QVERIFY(root);
    QVERIFY(!v.parar->puesta());
    contestar(QStringLiteral("Salir de Tomodia Vavo"), QStringLiteral("Sí"));
    entrada_del_menu(v, QStringLiteral("Salir"))->trigger();
    QTRY_VERIFY(!root);
    QVERIFY(v.parar->puesta());
  }

  // El menú: el estado en palabras (que no se elige), abrir, el interruptor, la cola, el registro
  // y salir. Pausar y reanudar desde la bandeja es el mismo interruptor de la pantalla principal:
  // el .ini, el motor y el botón cambian juntos, y el menú dice lo que toca.
  void pausar_y_reanudar_desde_la_bandeja() {
    Escenario e(servicio.get(), con_motor("dicom", {{"activo", "si"}}));
    Ventana& v = e.abrir(true);
    QVERIFY(v.bandeja->disponible());
    asentar(300);
    QStringList entradas;
    for (QAction* a : v.bandeja->_icono()->contextMenu()->actions())
      if (!a->isSeparator()) entradas << a->text();
    QCOMPARE(entradas.mid(1), (QStringList{"Abrir Tomodia Vavo", "Pausar la sincronización",
                                           "Ver la cola", "Abrir el registro", "Salir"}));
    QAction* estado = v.bandeja->_icono()->contextMenu()->actions().first();
    QVERIFY(!estado->isEnabled());
    QVERIFY2(estado->text().startsWith(QStringLiteral("Tomodia Vavo — ")),
             qPrintable(estado->text()));
    QVERIFY(!estado->text().contains(QStringLiteral("detenido")));

    entrada_del_menu(v, QStringLiteral("Pausar la sincronización"))->trigger();
    QTRY_VERIFY(!v.fuentes->sincro.puesta());
    QCOMPARE(e.guardado("modo", "activo"), std::optional<std::string>("no"));
    QCOMPARE(pieza<QPushButton>(v, "btn_sincro")->text(), QStringLiteral("Activar sincronización"));
    QVERIFY(entrada_del_menu(v, QStringLiteral("Reanudar")));
    QVERIFY(!entrada_del_menu(v, QStringLiteral("Pausar la sincronización")));
    QCOMPARE(estado->text(), QStringLiteral("Tomodia Vavo — detenido"));
    QVERIFY(!v.root->isVisible());

    entrada_del_menu(v, QStringLiteral("Reanudar"))->trigger();
    QTRY_VERIFY(v.fuentes->sincro.puesta());
    QCOMPARE(e.guardado("modo", "activo"), std::optional<std::string>("si"));
    QCOMPARE(pieza<QPushButton>(v, "btn_sincro")->text(), QStringLiteral("Detener"));
    QVERIFY(entrada_del_menu(v, QStringLiteral("Pausar la sincronización")));
    QVERIFY(!estado->text().contains(QStringLiteral("detenido")));

    // "Ver la cola" trae la ventana con la cola a la vista.
    entrada_del_menu(v, QStringLiteral("Ver la cola"))->trigger();
    QTRY_VERIFY(v.root->isVisible());
    QTRY_VERIFY(pieza(v, "panel_cola")->visibleRegion().isEmpty() == false);
  }

  // Escondida en la bandeja, un estudio mandado con storescu llega al servicio.
  void estudio_con_la_ventana_escondida() {
    const int puerto = puerto_libre();
    Escenario e(servicio.get(), con_motor("dicom", {{"api_key", servicio->clave()},
                                                    {"puerto", std::to_string(puerto)},
                                                    {"activo", "si"},
                                                    {"quieto_s", "2"}}));
    Ventana& v = e.abrir(true);
    QVERIFY(!v.root->isVisible());
    CarpetaTemporal t("estudio");
    Estudio estudio = crear_estudio(t.ruta(), 3);
    // El receptor abre el puerto en cuanto arranca el motor.
    Resultado r;
    QVERIFY(esperar_con_eventos([&] {
      r = correr({"storescu", "-aec", "TOMODIA", "+sd", "127.0.0.1", std::to_string(puerto),
                  estudio.carpeta.string()});
      return r.estado == 0;
    }));
    QVERIFY(esperar_con_eventos([&] { return servicio->estado()["examenes"].size() == 1; },
                                std::chrono::seconds(90)));
    const auto examen = servicio->estado()["examenes"][0];
    QCOMPARE(QString::fromStdString(examen["uid"].get<std::string>()),
             QString::fromStdString(estudio.uid));
    QVERIFY(esperar_con_eventos(
        [&] { return zure::cargar_registro(e.base() / "subidos.txt").count(estudio.uid) == 1; }));
    QVERIFY(!v.root->isVisible());
  }

  // El globo de la parada sale cuando el texto cambia a otro no vacío, con sus primeros 200
  // caracteres (el aviso rojo lo muestra entero); el mismo texto que sigue no da otro globo, y el
  // que vuelve después de haberse borrado, sí.
  void globo_de_parada() {
    zure::EST.publicar_cola({{"1.2.3", 4, "PÉREZ, JUAN", std::string(zure::ORIGEN_DICOM), false}});
    Escenario e(servicio.get());
    Ventana& v = e.abrir_principal();
    asentar(500);
    QVERIFY(!globo_visible(v));
    QString larga;
    for (int i = 0; i < 300; ++i) larga += QChar(u'a' + i % 26);
    zure::EST.poner_bloqueo(larga.toStdString());
    QTRY_VERIFY(globo_visible(v));
    QVERIFY(textos_del_globo(v).contains(QStringLiteral("Tomodia Vavo dejó de subir")));
    QVERIFY2(textos_del_globo(v).contains(larga.left(200)),
             qPrintable(textos_del_globo(v).join('|')));
    QCOMPARE(pieza<Texto>(v, "lbl_bloqueo")->text(), QStringLiteral("⚠  ") + larga);
    cerrar_globos(&v);
    asentar(600);
    QVERIFY(!globo_visible(v));
    zure::EST.poner_bloqueo(std::nullopt);
    asentar(400);
    zure::EST.poner_bloqueo(larga.toStdString());
    QTRY_VERIFY(globo_visible(v));
  }

  // Estudios que esperan una decisión al arrancar escondida (como la arranca Windows): un globo y
  // "necesita atención" en la bandeja, hasta que se deciden. Sin conexión con el servicio, la
  // bandeja lo dice con la hora.
  void retenidos_y_sin_conexion_escondida() {
    Escenario e(nullptr, con_motor("dicom", {{"api_url", "https://127.0.0.1:1/api/v1"}}));
    estudio_en_la_cola(e.spool(), std::string(zure::ORIGEN_DICOM));
    Ventana& v = e.abrir(true);
    QVERIFY(!v.root->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(globo_visible(v), 20000);
    QVERIFY2(textos_del_globo(v).contains(QStringLiteral("Hay estudios esperando tu decisión")),
             qPrintable(textos_del_globo(v).join('|')));
    QTRY_VERIFY(v.bandeja->_icono()->toolTip().startsWith(
        QStringLiteral("Tomodia Vavo — ⚠ necesita atención")));
    v.fuentes->heredados_ok = true;
    v.fuentes->sincro.poner();
    QTRY_VERIFY_WITH_TIMEOUT(zure::EST.vista().sin_conexion_desde.has_value(), 20000);
    QTRY_VERIFY2(v.bandeja->_icono()->toolTip().startsWith(
                     QStringLiteral("Tomodia Vavo — sin conexión desde las ")),
                 qPrintable(v.bandeja->_icono()->toolTip()));
  }

  void estado_en_la_bandeja_data() {
    QTest::addColumn<bool>("sincro");
    QTest::addColumn<double>("hace_s");  // desde la última subida; negativo: ninguna
    QTest::addColumn<int>("en_cola");
    QTest::addColumn<bool>("parada");
    QTest::addColumn<QString>("texto");
    QTest::newRow("nada subido") << true << -1.0 << 0 << false
                                 << "Tomodia Vavo — esperando exámenes";
    QTest::newRow("detenido") << false << 30.0 << 0 << false << "Tomodia Vavo — detenido";
    QTest::newRow("recién") << true << 59.9 << 0 << false << "Tomodia Vavo — último examen: recién";
    QTest::newRow("89 min") << true << 89 * 60 + 59.0 << 0 << false
                            << "Tomodia Vavo — último examen: hace 89 min";
    QTest::newRow("90 min") << true << 90 * 60.0 << 0 << false
                            << "Tomodia Vavo — último examen: hace 1 h";
    QTest::newRow("cuatro en cola")
        << true << -1.0 << 4 << false << "Tomodia Vavo — esperando exámenes · 4 en cola";
    QTest::newRow("parada") << false << 30.0 << 4 << true
                            << "Tomodia Vavo — ⚠ necesita atención · 4 en cola";
  }

  void estado_en_la_bandeja() {
    QFETCH(bool, sincro);
    QFETCH(double, hace_s);
    QFETCH(int, en_cola);
    QFETCH(bool, parada);
    QFETCH(QString, texto);
    const double ahora = 1'800'000'000;
    if (hace_s >= 0) zure::EST.contar_subido(ahora - hace_s);
    std::vector<zure::EntradaCola> cola;
    for (int i = 0; i < en_cola; ++i) cola.push_back({std::to_string(i), 1, "", "", false});
    zure::EST.publicar_cola(cola);
    if (parada) zure::EST.poner_cola_llena(true);
    Escenario e(servicio.get());
    e.costuras.reloj = [ahora] { return ahora; };
    Ventana& v = e.abrir_principal("clave-de-prueba", "dicom", std::nullopt, sincro);
    QTRY_COMPARE(v.bandeja->_icono()->toolTip(), texto);
  }

  // Una oferta con la ventana escondida: el globo; la franja está al abrirla.
  void version_nueva_escondida() {
    Escenario e(servicio.get(),
                con_motor("dicom", {{"url_actualizaciones", servicio->base() + "/ultima.json"}}));
    Ventana& v = e.abrir(true);
    QVERIFY(!v.root->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(globo_visible(v), 20000);
    QVERIFY(textos_del_globo(v).contains(QStringLiteral("Tomodia Vavo")));
    QVERIFY(textos_del_globo(v).contains(QStringLiteral("Hay una versión nueva (0.9.0).")));
    entrada_del_menu(v, QStringLiteral("Abrir Tomodia Vavo"))->trigger();
    QTRY_VERIFY(v.root->isVisible());
    QVERIFY(pieza<QFrame>(v, "barra_version")->isVisible());
    QCOMPARE(pieza<Texto>(v, "lbl_version")->text(),
             QStringLiteral("Hay una versión nueva: 0.9.0"));
  }
};

QTEST_MAIN(PruebaVentanaBandeja)
#include "prueba_ventana_bandeja.moc"
