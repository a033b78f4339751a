// La ventana de verdad sobre la plataforma offscreen de Qt (sin bandeja), manejada como una
// persona: con clicks y teclas. Cada caso arma su carpeta base y su .ini; la nube es el servicio
// Tomodia local, por TLS con su CA de prueba.

#include <algorithm>
#include <memory>
#include <thread>

#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>

#include "comun/dicom_prueba.hpp"
#include "comun/enchufe.hpp"
#include "escenario.hpp"
#include "interfaz/ejecutar.hpp"
#include "sistema/sistema.hpp"
#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/config.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/http.hpp"
#include "tomodia_zure/interrupcion.hpp"
#include "tomodia_zure/log.hpp"

using namespace prueba;
using namespace zure;
using namespace zure::interfaz;

class PruebaVentana : public QObject {
  Q_OBJECT

  std::unique_ptr<ServicioDePrueba> servicio;

 private slots:
  void initTestCase() { servicio = std::make_unique<ServicioDePrueba>(); }
  void cleanupTestCase() { servicio.reset(); }
  void init() { servicio->reiniciar(); }

  void primera_pantalla_data() {
    QTest::addColumn<QString>("api_key");
    QTest::addColumn<QString>("entrada");
    QTest::addColumn<QString>("titulo");
    QTest::addColumn<bool>("motor");
    QTest::newRow("sin credencial") << ""
                                    << "dicom" << BIENVENIDA << false;
    QTest::newRow("sin modo") << "k"
                              << "" << MODO << false;
    QTest::newRow("modo que no es ninguno") << "k"
                                            << "red" << MODO << false;
    QTest::newRow("dicom") << "k"
                           << "dicom" << ACTIVIDAD << true;
    QTest::newRow("carpeta") << "k"
                             << "Carpeta" << ACTIVIDAD << true;
  }

  void primera_pantalla() {
    QFETCH(QString, api_key);
    QFETCH(QString, entrada);
    QFETCH(QString, titulo);
    QFETCH(bool, motor);
    Escenario e(servicio.get(), {{"api_key", api_key.toStdString()},
                                 {"entrada", entrada.toStdString()},
                                 {"puerto", std::to_string(puerto_libre())}});
    Ventana& v = e.abrir();
    QVERIFY(v.root->isVisible());
    QCOMPARE(v.root->windowTitle(), QStringLiteral("Tomodia Vavo"));
    QCOMPARE(v.root->size(), QSize(Ventana::ANCHO, Ventana::ALTO));
    QCOMPARE(v.root->minimumSize(), QSize(Ventana::ANCHO_MINIMO, Ventana::ALTO_MINIMO));
    QVERIFY2(textos(v.root).contains(titulo), qPrintable(textos(v.root).join('|')));
    QCOMPARE(v.motor.arrancado(), motor);
    // El aviso de versión está armado y escondido.
    QVERIFY(pieza<QFrame>(v, "barra_version") && !pieza<QFrame>(v, "barra_version")->isVisible());
    if (motor) {
      const QString inicio =
          QStringLiteral("iniciando… (registro en %1)")
              .arg(QString::fromStdString((e.base() / "tomodia-zure.log").string()));
      QVERIFY(en_la_actividad(v, inicio));
      // Otra vez con el motor corriendo: nada, ni una línea.
      v.arrancar_motor();
      asentar(500);
      QCOMPARE(actividad(v).count(inicio), 1);
    }
  }

  void bienvenida_vinculacion_y_volver() {
    Escenario e(servicio.get());
    Ventana& v = e.abrir();
    QCOMPARE(
        textos(v.root),
        (QStringList{"Tomodia", "Vavo", BIENVENIDA,
                     "Este programa recibe los exámenes que el equipo de rayos envía por la "
                     "red del centro y los sube solos a Tomodia.\n\nPrimero hay que conectarlo "
                     "con tu cuenta. Se hace una sola vez.",
                     "Iniciar sesión en Tomodia",
                     "¿Solo quieres comprobar que el equipo llega hasta aquí? La prueba recibe "
                     "los exámenes y los guarda en este PC, sin subir nada.",
                     "Probar el equipo sin conectar la cuenta"}));
    click(boton(v.root, QStringLiteral("Iniciar sesión en Tomodia")));
    asentar();
    QVERIFY(textos(v.root).contains(VINCULACION));
    click(boton(v.root, QStringLiteral("Volver")));
    asentar();
    QVERIFY(textos(v.root).contains(BIENVENIDA));
  }

  // La prueba recibe sin subir y no guarda nada: el próximo arranque vuelve a la bienvenida.
  void modo_prueba_no_guarda_nada() {
    Escenario e(servicio.get(), {{"puerto", std::to_string(puerto_libre())}});
    const std::string antes = leer(e.ini());
    Ventana& v = e.abrir();
    click(boton(v.root, QStringLiteral("Probar el equipo sin conectar la cuenta")));
    asentar();
    QVERIFY(textos(v.root).contains(ACTIVIDAD));
    QVERIFY(!v.subir_activo);
    QVERIFY(v.motor.arrancado());
    QVERIFY(esperar_con_eventos([&] { return !actividad(v).isEmpty(); }));
    QCOMPARE(leer(e.ini()), antes);
  }

  void marcas_en_orden_y_pasos_de_sirona() {
    Escenario e(servicio.get(), {{"api_key", "k"}});
    Ventana& v = e.abrir();
    v.pantalla_marca();
    asentar();
    QStringList esperados;
    for (const auto& m : marcas::MARCAS)
      esperados << QString::fromUtf8(m.nombre.data(), m.nombre.size());
    QStringList vistos;
    for (const QString& t : textos(v.root))
      if (esperados.contains(t)) vistos << t;
    QCOMPARE(vistos, esperados);

    click(etiqueta(v.root, QStringLiteral("Dentsply Sirona")));
    asentar();
    QCOMPARE(e.guardado("modo", "marca"), std::optional<std::string>("sirona"));
    QStringList botones;
    for (const QString& t : textos(v.root))
      if (boton(v.root, t)) botones << t;
    QCOMPARE(botones, (QStringList{"Continuar: conexión directa", "Prefiero exportar a una carpeta",
                                   "Volver"}));
    QCOMPARE(boton(v.root, "Continuar: conexión directa")->property("variante").toString(),
             QStringLiteral("principal"));
    QCOMPARE(boton(v.root, "Volver")->property("variante").toString(), QStringLiteral("fantasma"));
    click(boton(v.root, QStringLiteral("Volver")));
    asentar();
    QVERIFY(textos(v.root).contains(MARCAS));

    // El borde y el margen de una tarjeta no responden; lo de adentro sí.
    Texto* nombre = etiqueta(v.root, QStringLiteral("Vatech"));
    QWidget* afuera = nombre->parentWidget()->parentWidget()->parentWidget();
    QTest::mouseClick(afuera, Qt::LeftButton, {}, QPoint(2, 2));
    asentar();
    QVERIFY(textos(v.root).contains(MARCAS));
    click(nombre->parentWidget());
    asentar();
    QVERIFY(textos(v.root).contains(QStringLiteral("Vatech")));
    QCOMPARE(e.guardado("modo", "marca"), std::optional<std::string>("vatech"));
  }

  void pasos_por_marca_data() {
    QTest::addColumn<QString>("ident");
    QTest::addColumn<QString>("principal");
    QTest::addColumn<QString>("secundario");
    QTest::addColumn<bool>("selector");
    QTest::addColumn<bool>("nota");
    // Lo que pasa con el secundario: el título del diálogo de carpeta (que se cancela) y lo que
    // queda en `exportada`; vacío, va a la conexión directa y a la pantalla principal.
    QTest::addColumn<QString>("dialogo");
    QTest::addColumn<QString>("exportada");
    QTest::newRow("carestream") << "carestream"
                                << "Continuar: conexión directa"
                                << "Prefiero vigilar una carpeta" << true << true
                                << "Carpeta donde el equipo guarda sus imágenes"
                                << "no";
    QTest::newRow("sirona") << "sirona"
                            << "Continuar: conexión directa"
                            << "Prefiero exportar a una carpeta" << true << true
                            << "Carpeta donde vas a exportar los exámenes"
                            << "si";
    QTest::newRow("otra") << "otra"
                          << "Elegir la carpeta del equipo"
                          << "Probar la conexión directa igual" << false << false << ""
                          << "no";
  }

  void pasos_por_marca() {
    QFETCH(QString, ident);
    QFETCH(QString, principal);
    QFETCH(QString, secundario);
    QFETCH(bool, selector);
    QFETCH(bool, nota);
    QFETCH(QString, dialogo);
    QFETCH(QString, exportada);
    Escenario e(servicio.get(), {{"api_key", "k"}, {"puerto", std::to_string(puerto_libre())}});
    Ventana& v = e.abrir();
    v.pantalla_pasos(ident.toStdString());
    asentar();
    const marcas::Marca& fila = *marcas::por_id(ident.toStdString());
    const QStringList t = textos(v.root);
    for (std::size_t i = 0; i < fila.pasos.size(); ++i) {
      QVERIFY(t.contains(QString::number(i + 1)));
      QVERIFY(t.contains(QString::fromUtf8(fila.pasos[i].data(), fila.pasos[i].size())));
    }
    QCOMPARE(bool(pieza<QComboBox>(v, "combo_modelo")), selector);
    QCOMPARE(t.contains(QString::fromUtf8(fila.nota_version.data(), fila.nota_version.size())),
             nota);
    QVERIFY(
        t.contains(QStringLiteral("⚠  ") + QString::fromUtf8(fila.ojo.data(), fila.ojo.size())));
    QCOMPARE(boton(v.root, principal)->property("variante").toString(),
             QStringLiteral("principal"));
    QVERIFY(boton(v.root, QStringLiteral("Volver")));

    click(boton(v.root, secundario));
    asentar();
    if (dialogo.isEmpty()) {
      QVERIFY(e.titulos_de_carpeta.empty());
      QVERIFY(textos(v.root).contains(ACTIVIDAD));
      QCOMPARE(e.guardado("modo", "entrada"), std::optional<std::string>("dicom"));
    } else {
      // Cancelado: la pantalla queda, y `exportada` queda guardada.
      QCOMPARE(e.titulos_de_carpeta, std::vector<QString>{dialogo});
      QVERIFY(textos(v.root).contains(secundario));
      QCOMPARE(e.guardado("modo", "entrada"), std::optional<std::string>(""));
    }
    QCOMPARE(e.guardado("carpeta", "exportada"),
             std::optional<std::string>(exportada.toStdString()));
  }

  void selector_de_modelo() {
    Escenario e(servicio.get(), {{"api_key", "k"}, {"modelo", "Orthophos SL 3D"}});
    Ventana& v = e.abrir();
    // Un modelo guardado de otra marca se muestra igual.
    v.pantalla_pasos("carestream");
    asentar();
    QComboBox* combo = pieza<QComboBox>(v, "combo_modelo");
    QVERIFY(combo);
    QCOMPARE(combo->currentIndex(), -1);
    QCOMPARE(combo->placeholderText(), QStringLiteral("Orthophos SL 3D"));
    QCOMPARE(combo->count(),
             1 + static_cast<int>(marcas::por_id("carestream")->modelos_lista.size()));
    QCOMPARE(combo->itemText(0), QStringLiteral("(no lo sé)"));
    combo->setFocus();
    // "(no lo sé)" guarda un modelo vacío.
    QTest::keyClick(combo, Qt::Key_Down);
    QCOMPARE(e.guardado("modo", "modelo"), std::optional<std::string>(""));
    QTest::keyClick(combo, Qt::Key_Down);
    QCOMPARE(e.guardado("modo", "modelo"), std::optional<std::string>("CS 8100 3D"));
    // Cambiar de marca no borra el modelo; uno de la lista se muestra elegido.
    QTest::keyClick(combo, Qt::Key_End);
    QCOMPARE(e.guardado("modo", "modelo"), std::optional<std::string>("CS 9300 Select"));
    v.pantalla_pasos("sirona");
    asentar();
    QCOMPARE(pieza<QComboBox>(v, "combo_modelo")->currentIndex(), -1);
    QCOMPARE(pieza<QComboBox>(v, "combo_modelo")->placeholderText(),
             QStringLiteral("CS 9300 Select"));
    v.pantalla_pasos("carestream");
    asentar();
    QCOMPARE(pieza<QComboBox>(v, "combo_modelo")->currentText(), QStringLiteral("CS 9300 Select"));
  }

  void tarjetas_de_modo_data() {
    QTest::addColumn<QString>("marca");
    QTest::addColumn<QStringList>("titulos");
    QTest::addColumn<QStringList>("principales");
    QTest::newRow("vatech") << "vatech" << QStringList{MODO_DICOM, MODO_EXPORTA}
                            << QStringList{MODO_DICOM, MODO_EXPORTA};
    QTest::newRow("sin marca") << "" << QStringList{MODO_DICOM, MODO_CARPETA, MODO_EXPORTA}
                               << QStringList{MODO_DICOM};
    QTest::newRow("planmeca") << "planmeca" << QStringList{MODO_DICOM, MODO_CARPETA, MODO_EXPORTA}
                              << QStringList{MODO_DICOM};
  }

  void tarjetas_de_modo() {
    QFETCH(QString, marca);
    QFETCH(QStringList, titulos);
    QFETCH(QStringList, principales);
    Escenario e(servicio.get(), {{"api_key", "k"}, {"marca", marca.toStdString()}});
    Ventana& v = e.abrir();
    QStringList vistos;
    for (const QString& t : textos(v.root))
      if (t == MODO_DICOM || t == MODO_CARPETA || t == MODO_EXPORTA) vistos << t;
    QCOMPARE(vistos, titulos);
    for (const QString& t : titulos) {
      Texto* titulo = etiqueta(v.root, t);
      const bool es_principal = principales.contains(t);
      QCOMPARE(titulo->color() == std::optional<Color>(LIMA), es_principal);
      const QString borde = titulo->parentWidget()->styleSheet();
      QVERIFY2(borde.contains(css(es_principal ? LIMA : BORDE)), qPrintable(borde));
    }
    if (marca == QLatin1String("planmeca")) {
      const marcas::Marca& p = *marcas::por_id("planmeca");
      QVERIFY(
          textos(v.root).contains(QString::fromUtf8(p.carpeta_nota.data(), p.carpeta_nota.size()) +
                                  QStringLiteral("\nSolo lee: nunca toca ni mueve nada de ahí. "
                                                 "Y solo sube los exámenes NUEVOS — lo que ya "
                                                 "estaba se deja como está.")));
    }
  }

  // El diálogo cancelado no cambia nada: ni el modo, ni la carpeta, ni la marca de agua, ni el
  // interruptor, ni la pantalla. Solo `exportada`, que se guardó antes de preguntar.
  void carpeta_cancelada_no_cambia_nada() {
    Escenario e(servicio.get(), {{"api_key", "k"},
                                 {"activo", "si"},
                                 {"vigilar", "Vieja"},
                                 {"desde", "2026-01-02T03:04:05"}});
    Ventana& v = e.abrir();
    QVERIFY(v.fuentes->sincro.puesta());
    auto antes = cargar_config(e.ini()).secciones;
    click(etiqueta(v.root, MODO_EXPORTA));
    asentar();
    QCOMPARE(e.titulos_de_carpeta,
             std::vector<QString>{QStringLiteral("Carpeta donde vas a exportar los exámenes")});
    QVERIFY(textos(v.root).contains(MODO));
    QCOMPARE(e.guardado("carpeta", "exportada"), std::optional<std::string>("si"));
    antes["carpeta"]["exportada"] = "si";
    QCOMPARE(cargar_config(e.ini()).secciones, antes);
    QVERIFY(v.fuentes->sincro.puesta());
    QCOMPARE(v.fuentes->carpeta(), std::nullopt);
    QCOMPARE(v.fuentes->desde_segundos.load(), 0.0);
    QCOMPARE(v.ajustes.desde_texto, std::string("2026-01-02T03:04:05"));
    QVERIFY(!v.motor.arrancado());
  }

  // Con el motor en marcha por DICOM, elegir una carpeta: lo que vino por la red se queda en la
  // cola y sube, el interruptor se apaga, y la próxima pasada recoge de la carpeta solo lo
  // guardado después de elegirla. Elegir la misma carpeta otra vez no cambia nada.
  void elegir_carpeta_con_el_motor_corriendo() {
    Escenario e(servicio.get(),
                con_motor("dicom", {{"activo", "si"}, {"api_url", "https://127.0.0.1:1/api/v1"}}));
    const fs::path por_la_red = estudio_en_la_cola(e.spool(), std::string(ORIGEN_DICOM));
    CarpetaTemporal equipo("equipo");
    // Lo que ya estaba en la carpeta del equipo, de antes.
    Instancia vieja;
    vieja.estudio = uid_nuevo();
    vieja.instancia = uid_nuevo();
    const fs::path archivo_viejo = crear_dicom(equipo / "viejo" / "1.dcm", vieja);
    fs::last_write_time(archivo_viejo, fs::file_time_type::clock::now() - std::chrono::hours(1));

    Ventana& v = e.abrir();
    QVERIFY(v.motor.vivo());
    QVERIFY(v.fuentes->sincro.puesta());
    v.fuentes->heredados_ok = true;
    v.pantalla_modo();
    asentar();
    e.carpetas.push_back(equipo.ruta());
    const double antes = ahora_epoch();
    click(etiqueta(v.root, MODO_CARPETA));
    asentar();

    QVERIFY(textos(v.root).contains(ACTIVIDAD));
    QVERIFY(fs::exists(por_la_red));
    QVERIFY(!fs::exists(e.spool() / "descartados" / por_la_red.filename()));
    QVERIFY(!actividad(v).join('\n').contains(QStringLiteral("salieron de la cola")));
    QVERIFY(v.fuentes->heredados_ok);
    QVERIFY(!v.fuentes->sincro.puesta());
    QCOMPARE(e.guardado("modo", "activo"), std::optional<std::string>("no"));
    QCOMPARE(e.guardado("modo", "entrada"), std::optional<std::string>("carpeta"));
    QCOMPARE(e.guardado("carpeta", "vigilar"), std::optional<std::string>(equipo.ruta().string()));
    QCOMPARE(e.guardado("carpeta", "exportada"), std::optional<std::string>("no"));
    const std::string desde_texto = e.guardado("carpeta", "desde").value_or("");
    const auto desde = leer_fecha(desde_texto);
    QVERIFY2(desde && *desde >= antes - 1 && *desde <= ahora_epoch(),
             qPrintable(QStringLiteral("%1 → %2, antes %3")
                            .arg(QString::fromStdString(desde_texto))
                            .arg(desde.value_or(-1), 0, 'f', 1)
                            .arg(antes, 0, 'f', 1)));
    QCOMPARE(v.fuentes->desde_segundos.load(), *desde);
    QCOMPARE(v.fuentes->carpeta(), std::optional<fs::path>(equipo.ruta()));
    QVERIFY(v.motor.vivo());

    // La persona enciende la sincronización; lo nuevo de la carpeta llega a la cola.
    v.fuentes->sincro.poner();
    asentar(1100);
    Instancia nueva;
    nueva.estudio = uid_nuevo();
    nueva.instancia = uid_nuevo();
    crear_dicom(equipo / "nuevo" / "1.dcm", nueva);
    QVERIFY(esperar_con_eventos([&] { return fs::exists(e.spool() / nueva.estudio); },
                                std::chrono::seconds(40)));
    QVERIFY(!fs::exists(e.spool() / vieja.estudio));

    // La misma carpeta otra vez: nada cambia, ni la sincronización ni la marca de agua.
    const double marca = v.fuentes->desde_segundos.load();
    v.pantalla_modo();
    asentar();
    e.carpetas.push_back(equipo.ruta());
    click(etiqueta(v.root, MODO_CARPETA));
    asentar(500);
    QVERIFY(textos(v.root).contains(ACTIVIDAD));
    QVERIFY(fs::exists(e.spool() / nueva.estudio));
    QVERIFY(v.fuentes->sincro.puesta());
    QCOMPARE(v.fuentes->desde_segundos.load(), marca);

    // De vuelta a DICOM: la carpeta deja de darse al motor.
    v.pantalla_modo();
    asentar();
    click(etiqueta(v.root, MODO_DICOM));
    asentar();
    QCOMPARE(v.fuentes->carpeta(), std::nullopt);
    QCOMPARE(e.guardado("modo", "entrada"), std::optional<std::string>("dicom"));
    QVERIFY2(fs::exists(e.spool() / nueva.estudio), "lo de la carpeta sigue en la cola");

    // DICOM otra vez, ya con DICOM y la sincronización encendida: nada cambia.
    v.fuentes->sincro.poner();
    v.pantalla_modo();
    asentar();
    click(etiqueta(v.root, MODO_DICOM));
    asentar();
    QVERIFY(textos(v.root).contains(ACTIVIDAD));
    QVERIFY(v.fuentes->sincro.puesta());
  }

  // Las líneas del registro de muchos hilos llegan a la actividad, sin colores y en el orden de
  // cada hilo; un registro con saltos de línea llega en una sola línea, con los saltos escapados
  // (nadie más que el programa escribe líneas); lo de depuración se ve. Lo que
  // llega mientras otra pantalla tapa la principal se muestra al volver, una sola vez.
  void puente_del_registro() {
    Escenario e(servicio.get(), con_motor("dicom"));
    Ventana& v = e.abrir();
    constexpr int HILOS = 6, POR_HILO = 40;
    std::vector<std::thread> hilos;
    for (int h = 0; h < HILOS; ++h)
      hilos.emplace_back([h] {
        for (int i = 0; i < POR_HILO; ++i)
          log().debug("hilo " + std::to_string(h) + " línea " + std::to_string(i));
      });
    for (auto& h : hilos) h.join();
    log().info("● estudio completo\n   \n  412 cortes");
    log().info("\x1b[92m✓ subido — 412 archivos\x1b[0m");
    QVERIFY(en_la_actividad(v, "✓ subido — 412 archivos"));
    const QStringList vistas = actividad(v);
    for (int h = 0; h < HILOS; ++h) {
      int anterior = -1;
      for (int i = 0; i < POR_HILO; ++i) {
        const int k = vistas.indexOf(QStringLiteral("hilo %1 línea %2").arg(h).arg(i));
        QVERIFY2(k > anterior, qPrintable(QStringLiteral("hilo %1 línea %2").arg(h).arg(i)));
        anterior = k;
      }
    }
    QVERIFY(vistas.contains(QStringLiteral("● estudio completo\\n   \\n  412 cortes")));
    QVERIFY(!pieza<QPlainTextEdit>(v, "txt_actividad")->toPlainText().contains(QChar(0x1b)));
    QVERIFY(pieza<QPlainTextEdit>(v, "txt_actividad")->isReadOnly());

    v.pantalla_modo();
    asentar();
    log().info("mientras tanto, uno");
    log().info("mientras tanto, dos");
    asentar(600);
    v.pantalla_principal();
    QVERIFY(en_la_actividad(v, "mientras tanto, dos"));
    const QStringList despues = actividad(v);
    QCOMPARE(despues.count(QStringLiteral("mientras tanto, uno")), 1);
    QVERIFY(despues.indexOf(QStringLiteral("mientras tanto, uno")) <
            despues.indexOf(QStringLiteral("mientras tanto, dos")));
    // Lo que ya se había mostrado no vuelve.
    QVERIFY(!despues.contains(QStringLiteral("✓ subido — 412 archivos")));
  }

  void puerto_ocupado() {
    int puerto = 0;
    const int s = prueba::enchufe::escuchar(puerto, true);
    QVERIFY(s >= 0);
    Escenario e(servicio.get(), con_motor("dicom", {{"puerto", std::to_string(puerto)}}));
    Ventana& v = e.abrir();
    const QString nuestra = QStringLiteral("✗ No se pudo abrir el puerto %1: ").arg(puerto);
    QVERIFY(esperar_con_eventos([&] {
      for (const QString& l : actividad(v))
        if (l.startsWith(nuestra)) return true;
      return false;
    }));
    QVERIFY(en_la_actividad(v, "  ¿Hay otro programa usándolo, o lo bloquea el firewall?"));
    const QStringList vistas = actividad(v);
    int del_motor = -1, de_la_ventana = -1;
    for (int i = 0; i < vistas.size(); ++i) {
      if (vistas[i].startsWith(QStringLiteral("No se pudo abrir el puerto %1").arg(puerto)))
        del_motor = i;
      if (vistas[i].startsWith(nuestra)) de_la_ventana = i;
    }
    QVERIFY(del_motor >= 0 && del_motor < de_la_ventana);
    QVERIFY(esperar_con_eventos([&] { return !v.motor.vivo(); }));
    QVERIFY(v.motor.arrancado());
    prueba::enchufe::cerrar(s);
  }

  // Una falla que termina el motor en marcha (la cola ya no se puede listar) se dice con su clase;
  // el detalle queda en el registro. Después se lo puede arrancar de nuevo.
  void el_motor_se_detiene() {
    Escenario e(servicio.get(), con_motor("dicom", {{"activo", "si"}}));
    Ventana& v = e.abrir();
    QVERIFY(v.motor.vivo());
    fs::remove_all(e.spool());
    escribir(e.spool(), "no es una carpeta");
    QVERIFY(esperar_con_eventos(
        [&] {
          for (const QString& l : actividad(v))
            if (l.startsWith(QStringLiteral("✗ El motor se detuvo: error de disco: "))) return true;
          return false;
        },
        std::chrono::seconds(30)));
    QVERIFY(
        en_la_actividad(v, "  El detalle completo está en tomodia-zure.log, junto al programa."));
    QVERIFY(esperar_con_eventos([&] { return !v.motor.vivo(); }));
    fs::remove(e.spool());
    fs::create_directory(e.spool());
    v.arrancar_motor();
    QVERIFY(v.motor.vivo());
  }

  // Sin bandeja: --oculto se ignora y cerrar la ventana termina el programa.
  void sin_bandeja_cerrar_termina() {
#ifdef _WIN32
    QSKIP("en Windows Qt da siempre por disponible la bandeja del sistema");
#endif
    Escenario e(servicio.get());
    Ventana& v = e.abrir(true);
    QVERIFY(!v.bandeja->disponible());
    QVERIFY(v.root->isVisible());
    QPointer<QWidget> root = v.root;
    root->close();
    QVERIFY(esperar_con_eventos([&] { return !root; }));
    QVERIFY(v.parar->puesta());
  }

  // Ajustes con los que la ventana no se arma: el texto dice qué y dónde.
  void ajustes_que_no_sirven() {
    const std::map<std::string, std::pair<std::string, QString>> casos{
        {"puerto", {"abc", "puerto"}},
        {"ae_title", {"CLÍNICA", "ae_title"}},
        {"ca_extra", {".", "ca_extra"}},                  // una carpeta
        {"spool", {"tomodia-zure.ini/cola", "la cola"}},  // debajo de un archivo
    };
    for (const auto& [clave, caso] : casos) {
      Escenario e(nullptr, {{clave, caso.first}});
      try {
        e.abrir();
        QFAIL(qPrintable(QString::fromStdString(clave) + ": se armó la ventana"));
      } catch (const ErrorDeArranque& error) {
        const QString texto = QString::fromUtf8(error.what());
        QVERIFY2(texto.contains(caso.second) && texto.startsWith(QStringLiteral("✗ ")),
                 qPrintable(texto));
      }
      QVERIFY(std::none_of(QApplication::topLevelWidgets().begin(),
                           QApplication::topLevelWidgets().end(),
                           [](QWidget* w) { return w->isVisible(); }));
    }
    // La CA que no sirvió no queda para las pruebas siguientes.
    http::poner_ca_extra({});
  }

  // Otra copia abierta: la caja que lo dice, y nada más.
  void otra_copia_abierta() {
    CarpetaTemporal base("instancia");
    QVERIFY(sistema::reservar_instancia(base.ruta()));
    QString visto;
    QTimer::singleShot(100, [&] {
      QVERIFY(esperar_con_eventos([&] { return QApplication::activeModalWidget() != nullptr; }));
      auto* caja = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      QVERIFY(caja);
      visto = caja->windowTitle() + "|" + caja->text();
      QTest::keyClick(caja, Qt::Key_Enter);
    });
    QCOMPARE(ejecutar(base.ruta(), base / "tomodia-zure.ini", false), 0);
    QCOMPARE(visto, QStringLiteral("Tomodia Vavo|Tomodia Vavo ya está abierto.\n\nEstá al lado del "
                                   "reloj, abajo a la derecha. Haz doble clic ahí para verlo."));
    QVERIFY(!fs::exists(base / "tomodia-zure.ini"));
  }

  // Salir no espera a una subida en curso: se corta, y el estudio queda entero en la cola para el
  // próximo arranque.
  void salir_durante_una_subida() {
    servicio->falla("PUT", "/almacen", {{"tipo", "atascar"}, {"bytes", 2000}, {"segundos", 120}});
    Escenario e(
        servicio.get(),
        con_motor("dicom", {{"api_key", servicio->clave()}, {"activo", "si"}, {"quieto_s", "0"}}));
    const fs::path estudio = estudio_en_la_cola(e.spool(), std::string(ORIGEN_DICOM));
    Ventana& v = e.abrir();
    v.fuentes->heredados_ok = true;
    QVERIFY(esperar_con_eventos(
        [] {
          auto a = EST.actividad();
          return a && a->fase == "subiendo";
        },
        std::chrono::seconds(40)));
    v.cerrar();
    QElapsedTimer t;
    t.start();
    const bool todos = v.apagar(AnfitrionDelMotor::ESPERA_AL_SALIR);
    const auto ms = t.elapsed();
    interrupcion().store(false);
    QVERIFY(todos);
    QVERIFY2(ms < AnfitrionDelMotor::ESPERA_AL_SALIR.count(), qPrintable(QString::number(ms)));
    QVERIFY(fs::exists(estudio / "0001.dcm"));
    QVERIFY(fs::exists(fs::path(estudio.string() + ".zip")));
    QVERIFY(!fs::exists(e.base() / "subidos.txt") ||
            leer(e.base() / "subidos.txt").find(estudio.filename().string()) == std::string::npos);
  }
};

QTEST_MAIN(PruebaVentana)
#include "prueba_ventana.moc"
