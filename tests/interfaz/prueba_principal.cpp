// La pantalla principal de verdad sobre la plataforma offscreen de Qt: la cola con sus filas, su
// progreso y sus avisos, la línea de contacto y el pie, con el estado del motor puesto por cada
// caso (sin motor que lo cambie); desconectar durante una subida y el aviso de versión contra el
// servicio Tomodia local; y la vuelta entera con procesos de verdad (storescu, una carpeta que
// recibe un ZIP exportado), vista en la ventana.

#include <atomic>
#include <cmath>
#include <ctime>
#include <memory>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QtTest>

#include "comun/dicom_prueba.hpp"
#include "comun/enchufe.hpp"
#include "escenario.hpp"
#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/version.hpp"

using namespace prueba;
using namespace zure;
using namespace zure::interfaz;

namespace {

const QString PARADA_DE_TOPE = QStringLiteral(
    "⚠  La cola llegó al tope. Se dejó de recoger de la carpeta para no llenar el disco del "
    "equipo. Nada se borró: lo que está en la cola se sigue intentando subir.");

EntradaCola entrada(const std::string& paciente = "PÉREZ, JUAN", int cortes = 12,
                    const std::string& origen = std::string(ORIGEN_DICOM)) {
  return {uid_nuevo(), cortes, paciente, origen, false};
}

std::vector<EntradaCola> entradas(int n) {
  std::vector<EntradaCola> r;
  for (int i = 0; i < n; ++i) r.push_back(entrada("PACIENTE " + std::to_string(i), i + 1));
  return r;
}

// Un tick del drenaje, con lo que haya cambiado en el estado ya pintado.
void un_tick() {
  asentar(static_cast<int>(Ventana::TICK_DRENAJE.count()) + 150);
}

// El aviso rojo o el ámbar, con su marco, a la vista.
bool aviso_visible(QFrame* aviso) {
  return aviso && aviso->isVisibleTo(aviso->window());
}

QString texto_de(const QPointer<Texto>& t) {
  return t ? t->text() : QStringLiteral("(no está)");
}

std::optional<Color> color_de(const QPointer<Texto>& t) {
  return t ? t->color() : std::nullopt;
}

// La fila del estudio, o nula.
QFrame* fila_de(Ventana& v, const std::string& clave) {
  const auto filas = filas_de_la_cola(v);
  auto f = filas.find(clave);
  return f == filas.end() ? nullptr : f->second;
}

QString nombre_de_fila(Ventana& v, const std::string& clave) {
  QFrame* f = fila_de(v, clave);
  return f ? f->findChild<Texto*>(QStringLiteral("nombre"))->text() : QStringLiteral("(sin fila)");
}

// La línea de detalle de la fila ("12 cortes  ·  …", o el progreso del que sube), o nula.
Texto* detalle_de(Ventana& v, const std::string& clave) {
  QFrame* f = fila_de(v, clave);
  return f ? f->findChild<Texto*>(QStringLiteral("detalle")) : nullptr;
}

Barra* barra_de(Ventana& v, const std::string& clave) {
  QFrame* f = fila_de(v, clave);
  return f ? f->findChild<Barra*>(QStringLiteral("barra")) : nullptr;
}

// Si alguien escucha en ese puerto de loopback.
bool escucha(int puerto) {
  const int s = prueba::enchufe::conectar(puerto);
  prueba::enchufe::cerrar(s);
  return s >= 0;
}

// Lo que dice la fila "y {n} más…", o nada si no está a la vista.
QString fila_de_mas(Ventana& v) {
  auto* mas = pieza<QFrame>(v, "fila_mas");
  if (!mas || !mas->isVisibleTo(v.root)) return {};
  return mas->findChild<Texto*>()->text();
}

}  // namespace

class PruebaPrincipal : public QObject {
  Q_OBJECT

  std::unique_ptr<ServicioDePrueba> servicio;

 private slots:
  void initTestCase() { servicio = std::make_unique<ServicioDePrueba>(); }
  void cleanupTestCase() { servicio.reset(); }
  void init() {
    servicio->reiniciar();
    EST.volver_al_inicio();
  }
  void cleanup() { EST.volver_al_inicio(); }

  // ---- La cola ----

  void detalle_de_cada_fila_data() {
    QTest::addColumn<QString>("modo");
    // "red", "vigilada" (la carpeta elegida), "otra" o "": de dónde vino el estudio.
    QTest::addColumn<QString>("origen");
    QTest::addColumn<bool>("rechazado");
    QTest::addColumn<bool>("retenido");
    QTest::addColumn<bool>("con_paciente");
    QTest::addColumn<QString>("detalle");  // lo que sigue a "12 cortes"; {o}: el origen
    QTest::addColumn<QString>("color");

    const QString rechazo = QStringLiteral("  ·  el servidor lo rechazó — no se reintenta");
    const QString decision = QStringLiteral("  ·  esperando tu decisión (mira el aviso de arriba)");
    QTest::newRow("rechazado, aunque esté retenido")
        << "dicom"
        << "red" << true << true << true << rechazo << "rojo";
    QTest::newRow("retenido") << "dicom"
                              << "red" << false << true << true << decision << "ambar";
    QTest::newRow("de otra carpeta")
        << "carpeta"
        << "otra" << false << false << true << "  ·  de otra carpeta: {o}"
        << "ambar";
    QTest::newRow("de la carpeta elegida") << "carpeta"
                                           << "vigilada" << false << false << true << "  ·  {o}"
                                           << "gris";
    // En modo DICOM ninguna fila dice "de otra carpeta", aunque el .ini guarde una carpeta.
    QTest::newRow("modo DICOM con una carpeta guardada")
        << "dicom"
        << "otra" << false << false << true << "  ·  {o}"
        << "gris";
    QTest::newRow("por la red") << "dicom"
                                << "red" << false << false << true << "  ·  {o}"
                                << "gris";
    QTest::newRow("sin origen ni paciente") << "carpeta"
                                            << "" << false << false << false << ""
                                            << "gris";
  }

  void detalle_de_cada_fila() {
    QFETCH(QString, modo);
    QFETCH(QString, origen);
    QFETCH(bool, rechazado);
    QFETCH(bool, retenido);
    QFETCH(bool, con_paciente);
    QFETCH(QString, detalle);
    QFETCH(QString, color);

    CarpetaTemporal carpetas("origenes");
    const fs::path vigilada = carpetas / "equipo";
    const std::string texto_origen = origen == "red"        ? std::string(ORIGEN_DICOM)
                                     : origen == "vigilada" ? texto_de_origen(vigilada)
                                     : origen == "otra"     ? texto_de_origen(carpetas / "otra")
                                                            : std::string();
    EntradaCola c = entrada(con_paciente ? "PÉREZ, JUAN" : "", 12, texto_origen);
    c.rechazado = rechazado;
    EST.publicar_cola({c});
    if (retenido) EST.poner_heredados({c.uid});

    Escenario e;
    Ventana& v = e.abrir_principal("clave-de-prueba", modo.toStdString(), vigilada);
    un_tick();
    QCOMPARE(filas_de_la_cola(v).size(), std::size_t{1});
    QCOMPARE(nombre_de_fila(v, c.uid),
             con_paciente ? QStringLiteral("PÉREZ, JUAN")
                          : QString::fromStdString(c.uid.substr(0, 30)) + QStringLiteral("…"));
    QPointer<Texto> d = detalle_de(v, c.uid);
    QCOMPARE(texto_de(d), QStringLiteral("12 cortes") +
                              QString(detalle).replace(QStringLiteral("{o}"), a_qt(texto_origen)));
    const Color esperado = color == "rojo" ? ROJO : color == "ambar" ? AMBAR : GRIS;
    QCOMPARE(color_de(d), std::optional<Color>(esperado));
  }

  // Vacía, la cola lo dice y no deja vaciar. Siete estudios: seis filas y "y 1 más…"; nueve con
  // los mismos seis primeros no tocan nada (las mismas filas, todavía "y 1 más…"); cuando cambia
  // el conjunto de los seis, se vuelven a llenar.
  void filas_solo_cuando_cambian_los_seis() {
    Escenario e;
    Ventana& v = e.abrir_principal();
    un_tick();
    QCOMPARE(texto_de(pieza<Texto>(v, "lbl_cola")), QStringLiteral("Cola vacía"));
    QCOMPARE(color_de(pieza<Texto>(v, "lbl_cola")), std::optional<Color>(GRIS));
    QVERIFY(!pieza<QPushButton>(v, "btn_vaciar")->isEnabled());
    QVERIFY(filas_de_la_cola(v).empty());

    std::vector<EntradaCola> cola = entradas(7);
    EST.publicar_cola(cola);
    un_tick();
    QCOMPARE(texto_de(pieza<Texto>(v, "lbl_cola")), QStringLiteral("En cola: 7"));
    QCOMPARE(color_de(pieza<Texto>(v, "lbl_cola")), std::optional<Color>(TEXTO));
    QVERIFY(pieza<QPushButton>(v, "btn_vaciar")->isEnabled());
    QCOMPARE(filas_de_la_cola(v).size(), std::size_t{6});
    QVERIFY(!fila_de(v, cola[6].uid));
    QCOMPARE(fila_de_mas(v), QStringLiteral("y 1 más…"));
    std::vector<QPointer<QFrame>> antes;
    for (int i = 0; i < 6; ++i) antes.push_back(fila_de(v, cola[i].uid));
    QPointer<QFrame> mas = pieza<QFrame>(v, "fila_mas");

    cola.push_back(entrada("OTRO", 5));
    cola.push_back(entrada("OTRO MÁS", 5));
    // Un detalle cambiado en una fila a la vista tampoco la rehace.
    cola[0].cortes = 99;
    EST.publicar_cola(cola);
    un_tick();
    un_tick();
    QCOMPARE(texto_de(pieza<Texto>(v, "lbl_cola")), QStringLiteral("En cola: 9"));
    for (int i = 0; i < 6; ++i) QCOMPARE(fila_de(v, cola[i].uid), antes[i].data());
    for (const auto& fila : antes) QVERIFY(fila);
    QVERIFY(mas);
    QCOMPARE(fila_de_mas(v), QStringLiteral("y 1 más…"));
    QCOMPARE(texto_de(detalle_de(v, cola[0].uid)),
             QStringLiteral("1 cortes  ·  ") + a_qt(std::string(ORIGEN_DICOM)));

    const std::string salio = cola.front().uid;
    cola.erase(cola.begin());
    EST.publicar_cola(cola);
    un_tick();
    QVERIFY(!fila_de(v, salio));
    QCOMPARE(nombre_de_fila(v, cola[5].uid), a_qt(cola[5].paciente));
    QCOMPARE(filas_de_la_cola(v).size(), std::size_t{6});
    QVERIFY(fila_de(v, cola[5].uid));
    QCOMPARE(fila_de_mas(v), QStringLiteral("y 2 más…"));
    QCOMPARE(fila_de(v, cola[1].uid)->parentWidget(), pieza<QFrame>(v, "marco_lista"));
  }

  // La fila del que sube: "subiendo…  50%" en lima con media barra; las mitades al par; durante
  // "comprimiendo", sin porcentaje y con la barra vacía; al terminar vuelve a su detalle.
  void progreso_del_que_sube() {
    const EntradaCola c = entrada();
    const EntradaCola otra = entrada("ROJAS, PEDRO", 3);
    EST.publicar_cola({c, otra});
    Escenario e;
    Ventana& v = e.abrir_principal();
    un_tick();
    QPointer<Texto> d = detalle_de(v, c.uid);
    QPointer<Barra> barra = barra_de(v, c.uid);
    const QString reposo = QStringLiteral("12 cortes  ·  ") + a_qt(std::string(ORIGEN_DICOM));

    struct Paso {
      std::string fase;
      std::optional<double> fraccion;
      QString texto;
      double barra;
    };
    const std::vector<Paso> pasos{
        {"comprimiendo", std::nullopt, "comprimiendo…", 0},
        {"subiendo", 0.5, "subiendo…  50%", 0.5},
        {"subiendo", 0.125, "subiendo…  12%", 0.125},
        {"subiendo", 0.135, "subiendo…  14%", 0.135},
        {"procesando en el servidor", std::nullopt, "procesando en el servidor…", 0}};
    for (const Paso& p : pasos) {
      EST.poner_actividad(Actividad{c.uid, p.fase, p.fraccion});
      un_tick();
      QCOMPARE(texto_de(d), p.texto);
      QCOMPARE(color_de(d), std::optional<Color>(LIMA));
      QCOMPARE(barra->fraccion(), p.barra);
      QVERIFY2(std::abs(barra->relleno()->width() - p.barra * barra->width()) <= 1,
               qPrintable(
                   QStringLiteral("%1 de %2").arg(barra->relleno()->width()).arg(barra->width())));
      // La otra fila no se mueve.
      QCOMPARE(barra_de(v, otra.uid)->fraccion(), 0.0);
    }
    QVERIFY(barra->width() > 100);

    EST.poner_actividad(std::nullopt);
    un_tick();
    QCOMPARE(texto_de(d), reposo);
    QCOMPARE(color_de(d), std::optional<Color>(GRIS));
    QCOMPARE(barra->fraccion(), 0.0);
  }

  // Con la cola quieta, una parada que aparece se ve en el próximo pintado, sobre la lista y
  // entera aunque tenga 300 caracteres; el tope de la cola solo cuando no hay otra parada. Los
  // retenidos: el aviso ámbar con los de otra carpeta, hasta "Subirlos".
  void avisos_de_la_cola() {
    CarpetaTemporal carpetas("origenes");
    const fs::path vigilada = carpetas / "equipo";
    EntradaCola propia = entrada("PÉREZ, JUAN", 4, texto_de_origen(vigilada));
    EntradaCola ajena = entrada("ROJAS, PEDRO", 3, texto_de_origen(carpetas / "otra"));
    EST.publicar_cola({propia, ajena});
    Escenario e;
    Ventana& v = e.abrir_principal("clave-de-prueba", "carpeta", vigilada);
    un_tick();
    QVERIFY(!aviso_visible(pieza<QFrame>(v, "marco_bloqueo")));
    QVERIFY(!aviso_visible(pieza<QFrame>(v, "marco_heredados")));
    QPointer<QFrame> fila = fila_de(v, propia.uid);

    std::string larga;
    for (int i = 0; i < 300; ++i) larga += i % 10 == 9 ? " " : "ñ";
    EST.poner_bloqueo(larga);
    un_tick();
    QVERIFY(aviso_visible(pieza<QFrame>(v, "marco_bloqueo")));
    QCOMPARE(texto_de(pieza<Texto>(v, "lbl_bloqueo")), QStringLiteral("⚠  ") + a_qt(larga));
    QCOMPARE(texto_de(pieza<Texto>(v, "lbl_bloqueo")).size(), 303);
    QVERIFY(pieza<QFrame>(v, "marco_bloqueo")->mapTo(v.root, QPoint(0, 0)).y() <
            pieza<QFrame>(v, "marco_lista")->mapTo(v.root, QPoint(0, 0)).y());
    QVERIFY(pieza<QFrame>(v, "marco_bloqueo")->mapTo(v.root, QPoint(0, 0)).y() >
            pieza<Texto>(v, "lbl_cola")->mapTo(v.root, QPoint(0, 0)).y());
    QVERIFY(fila);  // la lista no se rehízo

    EST.poner_cola_llena(true);
    un_tick();
    QCOMPARE(texto_de(pieza<Texto>(v, "lbl_bloqueo")), QStringLiteral("⚠  ") + a_qt(larga));
    EST.poner_bloqueo(std::nullopt);
    un_tick();
    QCOMPARE(texto_de(pieza<Texto>(v, "lbl_bloqueo")), PARADA_DE_TOPE);
    EST.poner_cola_llena(false);
    un_tick();
    QVERIFY(!aviso_visible(pieza<QFrame>(v, "marco_bloqueo")));

    EST.poner_heredados({propia.uid, ajena.uid});
    un_tick();
    QVERIFY(aviso_visible(pieza<QFrame>(v, "marco_heredados")));
    QCOMPARE(texto_de(pieza<Texto>(v, "lbl_heredados")),
             QStringLiteral("2 estudio(s) ya estaban en la cola antes de abrir el programa. No se "
                            "suben solos. 1 de ellos vienen de OTRA carpeta, no de la que está "
                            "elegida ahora: se ve en el detalle de cada uno, abajo."));
    // El rojo arriba del ámbar, el ámbar arriba de la lista.
    EST.poner_bloqueo("Tu cuenta está suspendida");
    un_tick();
    QVERIFY(pieza<QFrame>(v, "marco_bloqueo")->mapTo(v.root, QPoint(0, 0)).y() <
            pieza<QFrame>(v, "marco_heredados")->mapTo(v.root, QPoint(0, 0)).y());
    QVERIFY(pieza<QFrame>(v, "marco_heredados")->mapTo(v.root, QPoint(0, 0)).y() <
            pieza<QFrame>(v, "marco_lista")->mapTo(v.root, QPoint(0, 0)).y());
    // "Subirlos" rehace las filas: el de otra carpeta sigue en ámbar, ya por su origen.
    click(boton(v.root, QStringLiteral("Subirlos")));
    un_tick();
    QVERIFY(!aviso_visible(pieza<QFrame>(v, "marco_heredados")));
    QVERIFY(v.fuentes->heredados_ok.load());
    QVERIFY(en_la_actividad(v, "▶ se autorizó subir los estudios que estaban en la cola"));
    QCOMPARE(color_de(detalle_de(v, ajena.uid)), std::optional<Color>(AMBAR));
    QCOMPARE(texto_de(detalle_de(v, ajena.uid)),
             QStringLiteral("3 cortes  ·  de otra carpeta: ") + a_qt(ajena.origen));
  }

  // Sacar uno y vaciar la cola: se mueven a descartados/ (nada se borra) con sus líneas; la
  // ventana deja de mostrarlos sin esperar al motor.
  void descartar_uno_y_todos() {
    Escenario e;
    const fs::path uno = estudio_en_la_cola(e.spool(), std::string(ORIGEN_DICOM));
    const fs::path dos = estudio_en_la_cola(e.spool(), std::string(ORIGEN_DICOM));
    const std::string k1 = uno.filename().string(), k2 = dos.filename().string();
    EST.publicar_cola({{k1, 1, "PÉREZ, JUAN", std::string(ORIGEN_DICOM), false},
                       {k2, 1, "PÉREZ, JUAN", std::string(ORIGEN_DICOM), false}});
    Ventana& v = e.abrir_principal();
    un_tick();
    QCOMPARE(filas_de_la_cola(v).size(), std::size_t{2});
    QPushButton* cruz = nullptr;
    for (QPushButton* b : fila_de(v, k1)->findChildren<QPushButton*>())
      if (b->text() == QStringLiteral("✕")) cruz = b;
    QVERIFY(cruz);
    click(cruz);
    const QString descartados = a_qt(utf8_de_ruta(e.spool() / DESCARTADOS));
    QVERIFY(en_la_actividad(
        v, QStringLiteral("✓ cancelado: ") + a_qt(k1.substr(0, 28)) + QStringLiteral("…")));
    QVERIFY(en_la_actividad(v, QStringLiteral("  quedó en ") + descartados));
    un_tick();
    QVERIFY(!fila_de(v, k1));
    QVERIFY(fs::exists(e.spool() / DESCARTADOS / k1 / "0001.dcm"));
    // Queda una sola ✕ a la vista, la del que sigue en la cola.
    const auto cruces_a_la_vista = [&v] {
      int cruces = 0;
      for (QPushButton* b : pieza<QFrame>(v, "marco_lista")->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("✕") && b->isVisibleTo(pieza<QFrame>(v, "marco_lista")))
          ++cruces;
      return cruces;
    };
    QCOMPARE(cruces_a_la_vista(), 1);

    click(pieza<QPushButton>(v, "btn_vaciar"));
    QVERIFY(en_la_actividad(v, "✓ 1 estudio(s) sacados de la cola"));
    QVERIFY(en_la_actividad(v, QStringLiteral("  quedaron en ") + descartados +
                                   QStringLiteral(" — revisa antes de borrar esa carpeta")));
    un_tick();
    QCOMPARE(texto_de(pieza<Texto>(v, "lbl_cola")), QStringLiteral("Cola vacía"));
    QCOMPARE(cruces_a_la_vista(), 0);
    QVERIFY(fs::exists(e.spool() / DESCARTADOS / k2 / "0001.dcm"));
    QVERIFY(!fs::exists(dos));
    // "Ver el registro" sin registro todavía dice dónde estaría.
    click(boton(v.root, QStringLiteral("Ver el registro")));
    QVERIFY(en_la_actividad(v, QStringLiteral("todavía no hay registro en ") +
                                   a_qt(utf8_de_ruta(e.base() / "tomodia-zure.log"))));
  }

  // La actividad guarda las últimas líneas, no todas: la ventana pasa meses abierta.
  void actividad_con_tope() {
    Escenario e;
    Ventana& v = e.abrir_principal();
    const int n = Ventana::MAX_LINEAS_ACTIVIDAD + 50;
    for (int i = 0; i < n; ++i) v.cola->poner("línea " + std::to_string(i));
    QVERIFY(en_la_actividad(v, QStringLiteral("línea %1").arg(n - 1)));
    QCOMPARE(pieza<QPlainTextEdit>(v, "txt_actividad")->document()->blockCount(),
             Ventana::MAX_LINEAS_ACTIVIDAD);
    QVERIFY(!actividad(v).contains(QStringLiteral("línea 49")));
    QVERIFY(actividad(v).contains(QStringLiteral("línea 50")));
  }

  // ---- Lo que hay que cargar en el equipo, y el pie ----

  // La fila del cortafuegos dice lo que Windows contestó y por qué; la casilla del arranque dice
  // lo que hace: abrirse al iniciar sesión, no al encender el PC.
  void fila_del_firewall_con_su_motivo_data() {
    QTest::addColumn<int>("respuesta");  // 1 abierto, 0 bloqueado, -1 no se sabe
    QTest::addColumn<QString>("texto");
    QTest::addColumn<QString>("boton");
    QTest::newRow("bloqueado por «Cancelar»")
        << 0
        << "Windows está bloqueando el puerto. El equipo no va a poder conectarse.\n(el motivo)"
        << "Permitir en el firewall";
    QTest::newRow("abierto") << 1 << "Firewall: el puerto %1 está permitido.\n(el motivo)"
                             << "Volver a aplicar";
    QTest::newRow("no se sabe") << -1 << "No se pudo comprobar el firewall.\n(el motivo)"
                                << "Permitir en el firewall";
  }

  void fila_del_firewall_con_su_motivo() {
    QFETCH(int, respuesta);
    QFETCH(QString, texto);
    QFETCH(QString, boton);
    Escenario e;
    e.costuras.servicios_de_windows = true;
    e.costuras.firewall_abierto = [respuesta](int) {
      zure::sistema::Cortafuegos c;
      if (respuesta >= 0) c.abierto = respuesta == 1;
      c.motivo = "el motivo";
      return c;
    };
    e.costuras.autoarranque_activo = [] { return false; };
    Ventana& v = e.abrir_principal();
    if (texto.contains(QStringLiteral("%1"))) texto = texto.arg(v.ajustes.puerto);
    QVERIFY(esperar_con_eventos([&] { return texto_de(pieza<Texto>(v, "lbl_fw")) == texto; }));
    QCOMPARE(pieza<QPushButton>(v, "btn_fw")->text(), boton);
    QCOMPARE(pieza<QCheckBox>(v, "var_arranque")->text(),
             QStringLiteral("  Abrirse solo al iniciar sesión en Windows"));
  }

  void linea_de_contacto_data() {
    QTest::addColumn<double>("segundos");
    QTest::addColumn<bool>("con_falla");
    QTest::addColumn<QString>("cuando");
    QTest::newRow("89 s") << 89.0 << false << "hace 89 s";
    QTest::newRow("90 s") << 90.0 << false << "hace 1 min";
    QTest::newRow("5399 s") << 5399.9 << false << "hace 89 min";
    QTest::newRow("5400 s") << 5400.0 << false << "hace 1 h";
    // Una falla recordada queda, con la hora del último contacto de cualquier clase.
    QTest::newRow("con una falla") << 30.0 << true << "hace 30 s";
  }

  void linea_de_contacto() {
    QFETCH(double, segundos);
    QFETCH(bool, con_falla);
    QFETCH(QString, cuando);
    const double ahora = 1'800'000'000;
    Escenario e;
    e.costuras.reloj = [ahora] { return ahora; };
    Ventana& v = e.abrir_principal();
    un_tick();
    QCOMPARE(texto_de(pieza<Texto>(v, "lbl_contacto")),
             QStringLiteral("Ningún equipo se ha conectado todavía a este puerto. Si ya lo "
                            "configuraste y el botón Verify falla, el problema está antes: "
                            "firewall, IP o puerto."));
    QCOMPARE(color_de(pieza<Texto>(v, "lbl_contacto")), std::optional<Color>(GRIS2));

    if (con_falla) {
      EST.contar_contacto(ahora - 300);
      EST.poner_ultimo_fallo_dicom("CS3D_SALA1 quiso mandar un estudio sin sintaxis común");
    }
    EST.contar_contacto(ahora - 600);
    EST.tocar_contacto(ahora - segundos);
    EST.poner_ultimo_ae("CS3D_SALA1");
    un_tick();
    if (con_falla) {
      QCOMPARE(texto_de(pieza<Texto>(v, "lbl_contacto")),
               QStringLiteral("⚠  CS3D_SALA1 quiso mandar un estudio sin sintaxis común (%1). Mira "
                              "la actividad de abajo: dice qué quiso mandar y por qué no se "
                              "aceptó.")
                   .arg(cuando));
      QCOMPARE(color_de(pieza<Texto>(v, "lbl_contacto")), std::optional<Color>(AMBAR));
    } else {
      QCOMPARE(texto_de(pieza<Texto>(v, "lbl_contacto")),
               QStringLiteral("✓  CS3D_SALA1 se conectó %1 · 1 conexión(es) desde que abrió el "
                              "programa")
                   .arg(cuando));
      QCOMPARE(color_de(pieza<Texto>(v, "lbl_contacto")), std::optional<Color>(GRIS));
    }
  }

  void pie_data() {
    QTest::addColumn<QString>("modo");
    QTest::addColumn<bool>("con_pasada");
    QTest::newRow("DICOM, antes de la primera pasada") << "dicom" << false;
    QTest::newRow("carpeta, antes de la primera pasada") << "carpeta" << false;
    QTest::newRow("con subidas y una pasada") << "carpeta" << true;
  }

  void pie() {
    QFETCH(QString, modo);
    QFETCH(bool, con_pasada);
    Escenario e;
    Ventana& v = e.abrir_principal("clave-de-prueba", modo.toStdString(), e.base() / "equipo");
    QString esperado = modo == "dicom" ? QStringLiteral("Esperando exámenes…")
                                       : QStringLiteral("todavía sin revisar la carpeta…");
    if (con_pasada) {
      const double pasada = 1'800'000'123;
      EST.contar_subido(pasada - 60);
      EST.contar_subido(pasada - 30);
      EST.contar_fallido();
      EST.poner_ultima_revision(pasada);
      const std::tm tm = plataforma::hora_local(static_cast<std::time_t>(pasada));
      char hora[16];
      std::strftime(hora, sizeof hora, "%H:%M:%S", &tm);
      esperado =
          QStringLiteral("2 subidos · 1 con error · última revisión ") + QString::fromLatin1(hora);
    }
    un_tick();
    QCOMPARE(texto_de(pieza<Texto>(v, "lbl_pie")), esperado);
  }

  // ---- El cortafuegos y el arranque con Windows ----

  // Con los servicios de Windows (aquí, costuras): la fila dice que el puerto está bloqueado; un
  // pedido de permiso que falla lo dice en la actividad y deja el motivo en el registro; uno que
  // se hizo vuelve a mirar y pinta el puerto permitido. La casilla muestra el arranque que hay y,
  // si Windows no deja cambiarlo, vuelve a él.
  void cortafuegos_y_arranque() {
    Escenario e(servicio.get(), con_motor("dicom"));
    std::atomic<bool> abierto{false};
    int pedidos = 0;
    e.costuras.servicios_de_windows = true;
    e.costuras.firewall_abierto = [&abierto](int) { return std::optional<bool>(abierto.load()); };
    e.costuras.abrir_firewall = [&](int) -> bool {
      if (++pedidos == 1) throw std::runtime_error("ShellExecuteW dio 5");
      abierto = true;
      return true;
    };
    e.costuras.autoarranque_activo = [] { return true; };
    e.costuras.activar_autoarranque = [](bool) { return false; };
    Ventana& v = e.abrir();
    const QString bloqueado =
        QStringLiteral("Windows está bloqueando el puerto. El equipo no va a poder conectarse.");
    QVERIFY(esperar_con_eventos([&] { return texto_de(pieza<Texto>(v, "lbl_fw")) == bloqueado; }));
    QCOMPARE(color_de(pieza<Texto>(v, "lbl_fw")), std::optional<Color>(AMBAR));

    click(pieza<QPushButton>(v, "btn_fw"));
    QVERIFY(en_la_actividad(v,
                            "✗ no se pudo pedir permiso de administrador para el firewall (¿se "
                            "canceló el diálogo?)"));
    QVERIFY(en_la_actividad(v, "  no se pudo pedir que se abra el firewall: ShellExecuteW dio 5"));
    click(pieza<QPushButton>(v, "btn_fw"));
    QVERIFY(en_la_actividad(v, "✓ el puerto quedó permitido en el firewall"));
    const QString permitido =
        QStringLiteral("Firewall: el puerto %1 está permitido.").arg(v.ajustes.puerto);
    QVERIFY(esperar_con_eventos([&] { return texto_de(pieza<Texto>(v, "lbl_fw")) == permitido; }));
    QCOMPARE(pieza<QPushButton>(v, "btn_fw")->text(), QStringLiteral("Volver a aplicar"));

    auto* casilla = pieza<QCheckBox>(v, "var_arranque");
    QVERIFY(casilla && casilla->isChecked());
    click(casilla);
    QVERIFY(en_la_actividad(v,
                            "✗ Windows no dejó cambiar el arranque automático (puede ser una "
                            "política del equipo)."));
    QVERIFY(casilla->isChecked());
  }

  // ---- Desconectar ----

  // Con una subida en curso: la pantalla pasa a la bienvenida en el acto (la ventana no espera al
  // motor), el motor termina al ver su señal, y el .ini queda sin credencial y con la
  // sincronización apagada, llegue o no el aviso a Tomodia. Sin servicio, el aviso dice que la
  // credencial sigue activa allá.
  void desconectar_durante_una_subida_data() {
    QTest::addColumn<bool>("alcanzable");
    QTest::newRow("con el servicio") << true;
    QTest::newRow("sin el servicio") << false;
  }

  void desconectar_durante_una_subida() {
    QFETCH(bool, alcanzable);
    auto propio = std::make_unique<ServicioDePrueba>();
    const std::string clave = propio->clave();
    // La subida se traba unos segundos a mitad del envío.
    propio->falla("PUT", "/almacen", {{"tipo", "atascar"}, {"bytes", 2000}, {"segundos", 8}});
    Escenario e(propio.get(),
                con_motor("dicom", {{"api_key", clave}, {"activo", "si"}, {"quieto_s", "0"}}));
    estudio_en_la_cola(e.spool(), std::string(ORIGEN_DICOM));
    Ventana& v = e.abrir();
    v.fuentes->heredados_ok = true;
    QVERIFY(esperar_con_eventos(
        [] {
          auto a = EST.actividad();
          return a && a->fase == "subiendo";
        },
        std::chrono::seconds(40)));
    QVERIFY(esperar_con_eventos(
        [&] { return texto_de(pieza<Texto>(v, "lbl_cuenta")) != "Comprobando…"; }));
    const QString correo = texto_de(pieza<Texto>(v, "lbl_cuenta"));
    if (!alcanzable) propio.reset();

    QString pregunta, aviso;
    contestar(QStringLiteral("Desconectar este equipo"), QStringLiteral("Sí"), &pregunta);
    if (!alcanzable) contestar(QStringLiteral("Tomodia Vavo"), QStringLiteral("Aceptar"), &aviso);
    QElapsedTimer t;
    t.start();
    click(boton(v.root, QStringLiteral("desconectar")));
    QVERIFY2(esperar_con_eventos([&] { return textos(v.root).contains(BIENVENIDA); },
                                 std::chrono::seconds(3)),
             qPrintable(pregunta + "|" + textos(v.root).join('|')));
    QVERIFY2(t.elapsed() < 3000, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(pregunta, QStringLiteral("Este equipo dejará de subir exámenes a %1.\n\nLos exámenes "
                                      "ya subidos no se tocan. Lo que esté en la cola se queda en "
                                      "el PC y se sube si vuelves a conectarlo.\n\n¿Desconectar?")
                           .arg(correo));
    QCOMPARE(e.guardado("cuenta", "api_key"), std::optional<std::string>(""));
    QCOMPARE(e.guardado("modo", "activo"), std::optional<std::string>("no"));
    QVERIFY(v.ajustes.api_key.empty());
    QVERIFY(!v.fuentes->sincro.puesta());
    // El motor termina solo: su oyente se cierra cuando vuelve. Con el servicio, la subida sigue
    // trabada, y el motor con ella: la ventana no lo esperó.
    if (alcanzable) QVERIFY(escucha(v.ajustes.puerto));
    QVERIFY(
        esperar_con_eventos([&] { return !escucha(v.ajustes.puerto); }, std::chrono::seconds(40)));

    if (alcanzable) {
      QVERIFY(esperar_con_eventos(
          [&] { return !propio->peticiones("DELETE", "/api/v1/zure/cuenta").empty(); }));
      // La credencial ya no sirve allá.
      const auto r = propio->pedir("GET", "/api/v1/zure/cuenta", std::nullopt,
                                   {"Authorization: Bearer " + clave});
      QCOMPARE(r.status, 401L);
      asentar(500);
      QVERIFY(aviso.isEmpty());
    } else {
      QVERIFY(esperar_con_eventos([&] { return !aviso.isEmpty(); }, std::chrono::seconds(40)));
      QVERIFY2(aviso.startsWith(QStringLiteral("Este equipo quedó desconectado y ya no sube "
                                               "nada.\n\nPero no se pudo avisar a Tomodia (")),
               qPrintable(aviso));
      QVERIFY(
          aviso.endsWith(QStringLiteral("), así que la credencial sigue activa allá. Ciérrala "
                                        "desde Tomodia → Ajustes → Dispositivos.")));
    }
    // El estudio queda en la cola para cuando se vuelva a conectar.
    QVERIFY(!fs::is_empty(e.spool()));
  }

  // ---- El aviso de versión ----

  // La oferta del manifiesto: la franja arriba de todo, con el texto, "Descargar e instalar" y
  // "Después" en ese orden; "Después" la esconde, y no vuelve aunque pase el plazo de otra
  // comprobación, porque con una oferta no se pregunta más.
  void oferta_y_despues() {
    Escenario e(servicio.get(), {{"url_actualizaciones", servicio->base() + "/ultima.json"}});
    e.costuras.espera_entre_versiones = std::chrono::milliseconds(100);
    Ventana& v = e.abrir_principal();
    QVERIFY(esperar_con_eventos([&] { return pieza<QFrame>(v, "barra_version")->isVisible(); }));
    QCOMPARE(pieza<Texto>(v, "lbl_version")->text(),
             QStringLiteral("Hay una versión nueva: 0.9.0"));
    QCOMPARE(pieza<QPushButton>(v, "btn_actualizar")->text(),
             QStringLiteral("Descargar e instalar"));
    QVERIFY(pieza<QFrame>(v, "barra_version")->mapTo(v.root, QPoint(0, 0)).y() <
            v.contenido->mapTo(v.root, QPoint(0, 0)).y());
    QCOMPARE(pieza<QFrame>(v, "barra_version")->width(), v.root->width());
    QVERIFY(pieza<Texto>(v, "lbl_version")->x() < pieza<QPushButton>(v, "btn_actualizar")->x());
    QVERIFY(pieza<QPushButton>(v, "btn_actualizar")->x() < pieza<QPushButton>(v, "btn_luego")->x());
    click(pieza<QPushButton>(v, "btn_luego"));
    QVERIFY(!pieza<QFrame>(v, "barra_version")->isVisible());
    asentar(800);
    QVERIFY(!pieza<QFrame>(v, "barra_version")->isVisible());
    QCOMPARE(servicio->peticiones("GET", "/ultima.json").size(), std::size_t{1});
    QVERIFY(v.version_nueva);
  }

  // Un manifiesto que ofrece la versión que corre: nada, y se vuelve a preguntar al otro plazo.
  void sin_oferta() {
    servicio->falla(
        "GET", "/ultima.json",
        {{"tipo", "respuesta"},
         {"veces", 2},
         {"cuerpo", nlohmann::json{{"version", std::string(zure::VERSION)}, {"url", "x"}}.dump()}});
    Escenario e(servicio.get(), {{"url_actualizaciones", servicio->base() + "/ultima.json"}});
    e.costuras.espera_entre_versiones = std::chrono::milliseconds(300);
    Ventana& v = e.abrir_principal();
    QVERIFY(esperar_con_eventos(
        [&] { return servicio->peticiones("GET", "/ultima.json").size() >= 2; }));
    QVERIFY(!pieza<QFrame>(v, "barra_version")->isVisible());
    // La tercera pregunta ya ve la oferta de siempre.
    QVERIFY(esperar_con_eventos([&] { return pieza<QFrame>(v, "barra_version")->isVisible(); }));
  }

  void descarga_data() {
    QTest::addColumn<QString>("falla");  // "", "descarga" o "digesto"
    QTest::newRow("verificada") << "";
    QTest::newRow("descarga fallida") << "descarga";
    QTest::newRow("digesto distinto") << "digesto";
    QTest::newRow("sin digesto") << "sin digesto";
  }

  // El instalador baja en otro hilo, se entrega al shell solo si su SHA-256 coincide (aquí la
  // costura anota y da false: fuera de Windows no se ejecuta nada) y el botón dice cómo terminó.
  // Cualquier falla da la misma línea, "Reintentar" y ningún instalador en la carpeta; apretar
  // "Reintentar" vuelve a bajar todo.
  void descarga() {
    QFETCH(QString, falla);
    if (falla == "descarga")
      servicio->falla("GET", "/descargas", {{"tipo", "cortar"}, {"bytes", 1000}});
    if (falla == "digesto" || falla == "sin digesto") {
      auto manifiesto = nlohmann::json::parse(servicio->pedir("GET", "/ultima.json").cuerpo);
      if (falla == "digesto")
        manifiesto["sha256"] = std::string(64, 'a');
      else
        manifiesto.erase("sha256");
      servicio->falla("GET", "/ultima.json",
                      {{"tipo", "respuesta"}, {"cuerpo", manifiesto.dump()}});
    }
    Escenario e(servicio.get(), {{"url_actualizaciones", servicio->base() + "/ultima.json"}});
    std::vector<fs::path> entregados;
    e.costuras.abrir_instalador = [&entregados](const fs::path& p) {
      entregados.push_back(p);
      return false;
    };
    Ventana& v = e.abrir_principal();
    QVERIFY(esperar_con_eventos([&] { return pieza<QFrame>(v, "barra_version")->isVisible(); }));
    click(pieza<QPushButton>(v, "btn_actualizar"));
    QVERIFY(!pieza<QPushButton>(v, "btn_actualizar")->isEnabled());
    QCOMPARE(pieza<QPushButton>(v, "btn_actualizar")->text(), QStringLiteral("Descargando…"));
    QVERIFY(en_la_actividad(v, "descargando la versión 0.9.0…"));
    const fs::path instalador = e.base() / "descargas" / "Tomodia Vavo 0.9.0.exe";
    const QString ruta = a_qt(utf8_de_ruta(instalador));

    if (falla.isEmpty()) {
      QVERIFY(esperar_con_eventos(
          [&] { return pieza<QPushButton>(v, "btn_actualizar")->isEnabled(); }));
      QCOMPARE(pieza<QPushButton>(v, "btn_actualizar")->text(),
               QStringLiteral("Abrir el instalador"));
      QVERIFY(en_la_actividad(v, QStringLiteral("✓ descargada en ") + ruta));
      QVERIFY(en_la_actividad(v, "  se abre el instalador: acepta y se actualiza solo."));
      QVERIFY(en_la_actividad(v, QStringLiteral("  ábrela a mano: ") + ruta));
      QCOMPARE(entregados, std::vector<fs::path>{instalador});
      QVERIFY(fs::file_size(instalador) > 0);
      return;
    }
    QVERIFY(
        esperar_con_eventos([&] { return pieza<QPushButton>(v, "btn_actualizar")->isEnabled(); }));
    QCOMPARE(pieza<QPushButton>(v, "btn_actualizar")->text(), QStringLiteral("Reintentar"));
    QVERIFY(en_la_actividad(v,
                            "✗ no se pudo descargar la actualización (o el archivo no llegó "
                            "entero). No se instaló nada."));
    QVERIFY(entregados.empty());
    // Un archivo cortado queda hasta el próximo intento; uno que no verificó, nunca.
    if (falla != "descarga") QVERIFY(!fs::exists(instalador));

    // Otra vez, ya sin la falla de la descarga: la descarga entera de nuevo.
    const int lineas = static_cast<int>(actividad(v).count("descargando la versión 0.9.0…"));
    click(pieza<QPushButton>(v, "btn_actualizar"));
    QVERIFY(esperar_con_eventos(
        [&] { return actividad(v).count("descargando la versión 0.9.0…") == lineas + 1; }));
    QVERIFY(
        esperar_con_eventos([&] { return pieza<QPushButton>(v, "btn_actualizar")->isEnabled(); }));
    if (falla == "descarga") {
      QCOMPARE(pieza<QPushButton>(v, "btn_actualizar")->text(),
               QStringLiteral("Abrir el instalador"));
      QCOMPARE(entregados, std::vector<fs::path>{instalador});
    } else {
      // El manifiesto de la oferta sigue siendo el mismo: sin el digesto bueno no se entrega.
      QCOMPARE(pieza<QPushButton>(v, "btn_actualizar")->text(), QStringLiteral("Reintentar"));
      QVERIFY(entregados.empty());
      QVERIFY(!fs::exists(instalador));
    }
  }

  // ---- La vuelta entera ----

  // storescu manda un estudio de 200 cortes: la cola lo muestra con su progreso en vivo, sube, y
  // "Subidos" lo lista con "abrir" hacia su visor.
  void vuelta_entera_por_la_red() {
    const int puerto = puerto_libre();
    Escenario e(servicio.get(), con_motor("dicom", {{"api_key", servicio->clave()},
                                                    {"puerto", std::to_string(puerto)},
                                                    {"activo", "si"},
                                                    {"quieto_s", "2"},
                                                    {"limite_subida_kbps", "8000"}}));
    CarpetaTemporal t("estudio");
    Instancia base;
    base.paciente = "GARCIA^MARIA";
    base.filas = base.columnas = 128;
    const Estudio estudio = crear_estudio(t.ruta(), 200, base);
    e.abrir();
    Resultado r;
    QVERIFY(esperar_con_eventos([&] {
      r = correr({"storescu", "-aec", "TOMODIA", "+sd", "127.0.0.1", std::to_string(puerto),
                  t.ruta().string()});
      return r.estado == 0;
    }));
    seguir_la_subida(e, estudio.uid, "200 cortes");
    QCOMPARE(servicio->estado()["examenes"].size(), std::size_t{1});
  }

  // Lo mismo desde una carpeta de exportación que recibe un ZIP.
  void vuelta_entera_por_la_carpeta() {
    CarpetaTemporal t("export");
    const fs::path vigilada = t / "exportaciones";
    fs::create_directories(vigilada);
    Instancia base;
    base.paciente = "GARCIA^MARIA";
    base.filas = base.columnas = 128;
    const Estudio estudio = crear_estudio(t / "armado", 200, base);
    Escenario e(servicio.get(), con_motor("carpeta", {{"api_key", servicio->clave()},
                                                      {"vigilar", vigilada.string()},
                                                      {"exportada", "si"},
                                                      {"activo", "si"},
                                                      {"quieto_s", "2"},
                                                      {"limite_subida_kbps", "8000"}}));
    e.abrir();
    const fs::path zip = vigilada / "examen.zip";
    OpcionesProceso en_el_estudio;
    en_el_estudio.carpeta = t / "armado";
    QCOMPARE(correr({"zip", "-q", "-0", "-r", zip.string(), "."}, en_el_estudio).estado, 0);
    fs::last_write_time(zip, fs::file_time_type::clock::now() - std::chrono::minutes(1));
    seguir_la_subida(e, estudio.uid, "200 cortes");
  }

 private:
  // La fila del estudio con el progreso moviéndose, después su fin y la línea en "Subidos".
  void seguir_la_subida(Escenario& e, const std::string& uid, const QString& cortes) {
    Ventana& v = e.v();
    QVERIFY(
        esperar_con_eventos([&] { return fila_de(v, uid) != nullptr; }, std::chrono::seconds(60)));
    QVERIFY(nombre_de_fila(v, uid).contains(QStringLiteral("GARCIA")));
    std::set<int> vistos;
    QPointer<Barra> barra = barra_de(v, uid);
    QVERIFY(esperar_con_eventos(
        [&] {
          Texto* detalle = detalle_de(v, uid);
          const QString d = detalle ? detalle->text() : QString();
          if (d.startsWith(QStringLiteral("subiendo…  ")) && barra && barra->fraccion() > 0 &&
              barra->fraccion() < 1)
            vistos.insert(d.mid(11).chopped(1).toInt());
          return vistos.size() >= 2 || !fila_de(v, uid);
        },
        std::chrono::seconds(90)));
    QVERIFY2(vistos.size() >= 2, "no se vio el progreso moverse");
    QVERIFY(esperar_con_eventos([&] { return !fila_de(v, uid); }, std::chrono::seconds(90)));
    QVERIFY(esperar_con_eventos(
        [&] {
          if (!pieza<QFrame>(v, "marco_historial") ||
              !pieza<QFrame>(v, "marco_historial")->isVisible())
            return false;
          const QStringList t = textos(pieza<QFrame>(v, "marco_historial"));
          return t.contains(QStringLiteral("Subidos")) && t.contains(QStringLiteral("abrir")) &&
                 std::any_of(t.begin(), t.end(), [&](const QString& s) {
                   return s.endsWith(QStringLiteral("  ·  ") + cortes);
                 });
        },
        std::chrono::seconds(30)));
    click(boton(pieza<QFrame>(v, "marco_historial"), QStringLiteral("abrir")));
    QCOMPARE(e.urls_abiertas.size(), std::size_t{1});
    QVERIFY(e.urls_abiertas[0].find(servicio->base()) == 0);
  }
};

QTEST_MAIN(PruebaPrincipal)
#include "prueba_principal.moc"
