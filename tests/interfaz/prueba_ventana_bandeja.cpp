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
#include "tomodia_zure/mantenimiento.hpp"

using namespace prueba;
using namespace zure::interfaz;

namespace {

// El globo que Qt dibuja por sí mismo cuando no hay un servicio de notificaciones.
QWidget* globo_visible() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && QLatin1String(w->metaObject()->className()) == "QBalloonTip") return w;
  return nullptr;
}

QStringList textos_del_globo() {
  QStringList r;
  if (QWidget* g = globo_visible())
    for (QLabel* l : g->findChildren<QLabel*>()) r << l->text();
  return r;
}

void cerrar_globos() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (QLatin1String(w->metaObject()->className()) == "QBalloonTip") w->hide();
}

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
    cerrar_globos();
  }

  // Con --oculto y bandeja no se muestra nada, ni globo; "Abrir Tomodia Vavo" la muestra.
  void oculta_en_la_bandeja() {
    Escenario e(servicio.get(), con_motor("dicom"));
    Ventana& v = e.abrir(true);
    QVERIFY(v.bandeja->disponible());
    asentar(500);
    QVERIFY(!v.root->isVisible());
    QVERIFY(!globo_visible());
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
    QTRY_VERIFY(globo_visible());
    QVERIFY(textos_del_globo().contains(QStringLiteral("Tomodia Vavo sigue funcionando")));
    QVERIFY(textos_del_globo().contains(
        QStringLiteral("Queda junto al reloj. Doble click para volver a abrirlo.")));
    cerrar_globos();
    v.mostrar();
    QTRY_VERIFY(v.root->isVisible());
    v.root->close();
    QTRY_VERIFY(!v.root->isVisible());
    asentar(500);
    QVERIFY(!globo_visible());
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
};

QTEST_MAIN(PruebaVentanaBandeja)
#include "prueba_ventana_bandeja.moc"
