// La bandeja. CTest la corre dos veces: sobre la plataforma offscreen, que no tiene bandeja
// (TOMODIA_BANDEJA=no), y bajo Xvfb con trayer como bandeja del sistema (TOMODIA_BANDEJA=si,
// scripts/xvfb.sh --bandeja). Cada caso pide la suya: en la otra corrida se salta. En Windows
// (bajo Wine, tests/windows/ventana.sh) siempre hay bandeja: la del Explorador.

#include <csignal>
#include <memory>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QThread>
#include <QWidget>
#include <QtTest>

#include "interfaz/bandeja.hpp"
#include "interfaz/imagenes.hpp"
#include "sistema/sistema.hpp"

using namespace zure::interfaz;
using Fase = Bandeja::Fase;

namespace {

bool con_bandeja() {
  return qEnvironmentVariable("TOMODIA_BANDEJA") == QLatin1String("si");
}

#ifdef _WIN32
// En Windows el icono y el globo los muestra el Explorador (Shell_NotifyIcon), fuera de este
// proceso: del globo se mira lo que la bandeja le pasó al sistema.
QStringList textos_del_globo(Bandeja& b) {
  if (b._avisos().empty()) return {};
  return {b._avisos().back().first, b._avisos().back().second};
}
#else
// El globo que Qt dibuja por sí mismo cuando no hay un servicio de notificaciones.
QWidget* globo_visible() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && QLatin1String(w->metaObject()->className()) == "QBalloonTip") return w;
  return nullptr;
}

QStringList textos_del_globo(Bandeja&) {
  QStringList r;
  if (QWidget* g = globo_visible())
    for (QLabel* l : g->findChildren<QLabel*>()) r << l->text();
  return r;
}

// El icono tal como quedó acoplado en la bandeja de X11.
QWidget* icono_acoplado() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && QLatin1String(w->metaObject()->className()) == "QSystemTrayIconSys")
      return w;
  return nullptr;
}
#endif

}  // namespace

class PruebaBandeja : public QObject {
  Q_OBJECT

  std::unique_ptr<QWidget> root;
  int abiertas = 0;
  int salidas = 0;
  bool en_el_hilo_de_la_ventana = true;

  std::unique_ptr<Bandeja> nueva(std::vector<std::optional<std::filesystem::path>> imagenes = {
                                     zure::interfaz::recurso("tomodia.png")}) {
    auto anotar = [this](int& cuenta) {
      ++cuenta;
      en_el_hilo_de_la_ventana &= QThread::currentThread() == root->thread();
    };
    return std::make_unique<Bandeja>(
        root.get(), [=, this] { anotar(abiertas); }, [=, this] { anotar(salidas); },
        QStringLiteral("Tomodia Vavo"), imagenes);
  }

 private slots:
  void initTestCase() {
#ifdef _WIN32
    if (!con_bandeja()) QSKIP("en Windows Qt da siempre por disponible la bandeja del sistema");
#endif
    if (con_bandeja()) {
      // trayer tarda un momento en tomar la bandeja.
      QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 15000);
    } else {
      QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    }
  }

  void init() {
    root = std::make_unique<QWidget>();
    abiertas = salidas = 0;
    en_el_hilo_de_la_ventana = true;
  }

  void cleanup() {
    root.reset();
  }

  void recortar_a_127_data() {
    QTest::addColumn<QString>("texto");
    QTest::addColumn<int>("largo");
    QTest::newRow("200 caracteres") << QString(200, QLatin1Char('a')) << 127;
    QTest::newRow("justo 127") << QString(127, QLatin1Char('b')) << 127;
    QTest::newRow("corto") << QStringLiteral("Tomodia Vavo — detenido") << 23;
    // Un carácter de dos unidades que quedaría partido en la 127 sale entero.
    QTest::newRow("sin partir un par")
        << QString(126, QLatin1Char('c')) + QStringLiteral("🗀🗀") << 126;
  }

  void recortar_a_127() {
    QFETCH(QString, texto);
    QFETCH(int, largo);
    QString r = _recortar(texto, MAX_TEXTO_BANDEJA);
    QCOMPARE(r.size(), largo);
    QVERIFY(texto.startsWith(r));
  }

  void sin_bandeja_nada_hace_nada() {
    if (con_bandeja()) QSKIP("esta corrida tiene bandeja");
    auto b = nueva();
    QVERIFY(!b->disponible());
    QCOMPARE(b->fase(), Fase::no_disponible);
    QVERIFY(!b->_icono());
    b->arrancar();
    b->poner_estado(QStringLiteral("Tomodia Vavo — esperando exámenes"));
    b->avisar(QStringLiteral("Tomodia Vavo sigue funcionando"), QStringLiteral("x"));
    b->parar();
    b->parar();
    QCOMPARE(b->fase(), Fase::no_disponible);
    QVERIFY(textos_del_globo(*b).isEmpty());
  }

  void sin_imagen_no_esta_disponible() {
    if (!con_bandeja()) QSKIP("hace falta una bandeja");
    auto b = nueva({std::nullopt, std::filesystem::path("/no/existe/tomodia.ico")});
    QCOMPARE(b->fase(), Fase::no_disponible);
    b->arrancar();
    QVERIFY(!b->disponible());
  }

  void estados_lista_corriendo_detenida() {
    if (!con_bandeja()) QSKIP("hace falta una bandeja");
    auto b = nueva();
    QCOMPARE(b->fase(), Fase::lista);
    QVERIFY(b->disponible());
    QCOMPARE(b->_icono()->objectName(), QString::fromLatin1(ID_BANDEJA));
    QCOMPARE(b->_icono()->toolTip(), QStringLiteral("Tomodia Vavo"));
    QVERIFY(!b->_icono()->isVisible());

    b->arrancar();
    QCOMPARE(b->fase(), Fase::corriendo);
    QVERIFY(b->_icono()->isVisible());
#ifndef _WIN32
    QTRY_VERIFY(icono_acoplado());
#endif

    b->parar();
    QCOMPARE(b->fase(), Fase::detenida);
    QVERIFY(!b->disponible());
    QVERIFY(!b->_icono()->isVisible());
    b->parar();
    b->arrancar();
    QCOMPARE(b->fase(), Fase::detenida);
  }

  void menu_de_dos_entradas_en_el_hilo_de_la_ventana() {
    if (!con_bandeja()) QSKIP("hace falta una bandeja");
    auto b = nueva();
    b->arrancar();
    QMenu* menu = b->_icono()->contextMenu();
    QVERIFY(menu);
    const QList<QAction*> entradas = menu->actions();
    QCOMPARE(entradas.size(), 2);
    QCOMPARE(entradas[0]->text(), QStringLiteral("Abrir Tomodia Vavo"));
    QCOMPARE(entradas[1]->text(), QStringLiteral("Salir"));
    QCOMPARE(menu->defaultAction(), entradas[0]);

    // La acción se encarga a la cola de la ventana: no corre dentro del click del menú.
    entradas[1]->trigger();
    QCOMPARE(salidas, 0);
    QTRY_COMPARE(salidas, 1);
    entradas[0]->trigger();
    QTRY_COMPARE(abiertas, 1);
    QVERIFY(en_el_hilo_de_la_ventana);

    // Doble click sobre el icono mismo: la entrada por omisión. En Windows el doble click lo
    // recibe el Explorador, que se lo pasa a Qt como esta señal.
#ifdef _WIN32
    emit b->_icono()->activated(QSystemTrayIcon::DoubleClick);
#else
    QWidget* acoplado = nullptr;
    QTRY_VERIFY((acoplado = icono_acoplado()));
    QTest::mouseDClick(acoplado, Qt::LeftButton);
#endif
    QTRY_VERIFY(abiertas >= 2);
    QCOMPARE(salidas, 1);
    QVERIFY(en_el_hilo_de_la_ventana);
  }

  void salir_puede_destruir_la_ventana() {
    if (!con_bandeja()) QSKIP("hace falta una bandeja");
    auto b = std::make_unique<Bandeja>(
        root.get(), [] {}, [this] { root.reset(); }, QStringLiteral("Tomodia Vavo"),
        std::vector<std::optional<std::filesystem::path>>{zure::interfaz::recurso("tomodia.ico")});
    b->arrancar();
    b->_icono()->contextMenu()->actions()[1]->trigger();
    QTRY_VERIFY(!root);
    // Con la ventana se fue el icono: la bandeja queda no disponible y nada falla.
    QVERIFY(!b->disponible());
    b->poner_estado(QStringLiteral("x"));
    b->parar();
  }

  void texto_de_ayuda_y_globo() {
    if (!con_bandeja()) QSKIP("hace falta una bandeja");
    auto b = nueva();
    b->poner_estado(QString(200, QLatin1Char('x')));
    QCOMPARE(b->_icono()->toolTip(), QString(127, QLatin1Char('x')));

    // Antes de arrancar no hay globo.
    b->avisar(QStringLiteral("antes"), QStringLiteral("de arrancar"));
    QTest::qWait(200);
    QVERIFY(textos_del_globo(*b).isEmpty());

    b->arrancar();
    const QString titulo = QStringLiteral("Tomodia Vavo sigue funcionando");
    const QString texto =
        QStringLiteral("Queda junto al reloj. Doble click para volver a abrirlo.");
    b->avisar(titulo, texto);
    QTRY_VERIFY(!textos_del_globo(*b).isEmpty());
    const QStringList textos = textos_del_globo(*b);
    QVERIFY2(textos.contains(titulo) && textos.contains(texto), qPrintable(textos.join('|')));
  }

  // Último: apaga la bandeja de esta corrida.
  void si_la_bandeja_desaparece_deja_de_estar_disponible() {
    if (!con_bandeja()) QSKIP("hace falta una bandeja");
#ifdef _WIN32
    QSKIP("en Windows la bandeja es la del Explorador: la prueba no la puede apagar");
#else
    const int pid = qEnvironmentVariableIntValue("TOMODIA_PID_TRAYER");
    QVERIFY(pid > 0);
    auto b = nueva();
    b->arrancar();
    QVERIFY(b->disponible());
    QCOMPARE(::kill(pid, SIGTERM), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!b->disponible(), 10000);
    QCOMPARE(b->fase(), Fase::no_disponible);
    QVERIFY(!b->_icono());
    b->avisar(QStringLiteral("t"), QStringLiteral("x"));
    b->parar();
#endif
  }
};

QTEST_MAIN(PruebaBandeja)
#include "prueba_bandeja.moc"
