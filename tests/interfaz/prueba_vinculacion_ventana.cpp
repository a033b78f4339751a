// La pantalla de vinculación contra el servicio Tomodia local, sobre la plataforma offscreen. Las
// pausas entre consultas son cortas (costura del reloj); lo demás es de verdad: el código, la
// página de confirmación y la credencial los da el servicio.

#include <memory>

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

bool hay_codigo(Ventana& v) {
  return esperar_con_eventos([&] { return !url_de_vinculacion(v).empty(); });
}

bool espera_dice(Ventana& v, const QString& texto, Color color) {
  return esperar_con_eventos([&] {
    return pieza<Texto>(v, "lbl_espera") && pieza<Texto>(v, "lbl_espera")->text() == texto &&
           pieza<Texto>(v, "lbl_espera")->color() == color;
  });
}

}  // namespace

class PruebaVinculacion : public QObject {
  Q_OBJECT

  std::unique_ptr<ServicioDePrueba> servicio;
  std::unique_ptr<Escenario> e;

  Ventana& empezar() {
    e = std::make_unique<Escenario>(servicio.get());
    e->reloj_de_vinculacion = reloj_corto();
    Ventana& v = e->abrir();
    click(boton(v.root, QStringLiteral("Iniciar sesión en Tomodia")));
    return v;
  }

 private slots:
  void initTestCase() { servicio = std::make_unique<ServicioDePrueba>(); }
  void cleanupTestCase() { servicio.reset(); }
  void init() { servicio->reiniciar(); }
  void cleanup() { e.reset(); }

  // El código, la espera, el grupo del enlace sobre "Volver" y el navegador abierto solo; al
  // aprobar, la credencial queda en el .ini con el editor de una línea (el resto del archivo,
  // comentarios incluidos, igual) y la ventana pasa a las marcas.
  void codigo_enlace_y_aprobacion() {
    e = std::make_unique<Escenario>(servicio.get());
    e->reloj_de_vinculacion = reloj_corto();
    const std::string plantilla = leer(e->ini());
    Ventana& v = e->abrir();
    click(boton(v.root, QStringLiteral("Iniciar sesión en Tomodia")));
    // Antes de que llegue nada.
    QCOMPARE(pieza<Texto>(v, "lbl_codigo")->text(), QStringLiteral("······"));
    QCOMPARE(pieza<Texto>(v, "lbl_espera")->text(), QStringLiteral("Pidiendo un código…"));
    QVERIFY(!pieza<QFrame>(v, "marco_enlace")->isVisible());
    QVERIFY(!boton(v.root, QStringLiteral("Abrir el navegador")));

    QVERIFY(hay_codigo(v));
    const QString codigo = pieza<Texto>(v, "lbl_codigo")->text();
    QVERIFY(codigo != QStringLiteral("······") && !codigo.isEmpty());
    QVERIFY(espera_dice(v, ESPERANDO, GRIS));
    const std::string url = servicio->base() + "/es/vincular?c=" + codigo.toStdString();
    QCOMPARE(url_de_vinculacion(v), url);
    QCOMPARE(pieza<QLineEdit>(v, "ent_url")->text(), QString::fromStdString(url));
    QVERIFY(pieza<QLineEdit>(v, "ent_url")->isReadOnly());
    QCOMPARE(e->urls_abiertas, std::vector<std::string>{url});
    const QStringList t = textos(v.root);
    const int i = t.indexOf(ESPERANDO);
    QCOMPARE(t.mid(i), (QStringList{ESPERANDO, "Abrir el navegador",
                                    "O copia esta dirección en el navegador:", "Volver"}));
    QVERIFY(pieza<QFrame>(v, "marco_enlace")->geometry().bottom() <
            pieza<QPushButton>(v, "btn_volver")->geometry().top());

    click(boton(v.root, QStringLiteral("Abrir el navegador")));
    QCOMPARE(e->urls_abiertas.size(), 2u);

    servicio->aprobar(codigo.toStdString());
    QVERIFY(esperar_con_eventos([&] { return textos(v.root).contains(MARCAS); }));
    const std::string clave = e->guardado("cuenta", "api_key").value_or("");
    QVERIFY(clave.rfind("tmd_test_", 0) == 0);
    QCOMPARE(v.ajustes.api_key, clave);
    std::string esperado = plantilla;
    const std::string vacia = con_fin_de_linea("api_key  =\n");
    QVERIFY(esperado.find(vacia) != std::string::npos);
    esperado.replace(esperado.find(vacia), vacia.size(),
                     con_fin_de_linea("api_key  = " + clave + "\n"));
    QCOMPARE(leer(e->ini()), esperado);
  }

  void codigo_vencido() {
    servicio->falla("GET", "/api/dispositivos/vincular",
                    {{"tipo", "respuesta"}, {"cuerpo", R"({"estado": "vencido"})"}});
    Ventana& v = empezar();
    QVERIFY(espera_dice(v, VENCIDO, ROJO));
    // El código y el enlace quedan, para volver a intentarlo.
    QVERIFY(pieza<Texto>(v, "lbl_codigo")->text() != QStringLiteral("······"));
    QVERIFY(pieza<QFrame>(v, "marco_enlace")->isVisible());
  }

  // Treinta consultas fallidas seguidas lo dicen en ámbar; la vinculación sigue y termina bien.
  void conexion_perdida() {
    servicio->falla("GET", "/api/dispositivos/vincular", {{"tipo", "no_json"}, {"veces", 30}});
    Ventana& v = empezar();
    QVERIFY(espera_dice(v, PERDIDA, AMBAR));
    servicio->aprobar(pieza<Texto>(v, "lbl_codigo")->text().toStdString());
    QVERIFY(esperar_con_eventos([&] { return textos(v.root).contains(MARCAS); }));
  }

  void navegador_que_no_abre() {
    e = std::make_unique<Escenario>(servicio.get());
    e->reloj_de_vinculacion = reloj_corto();
    e->navegador_abre = false;
    Ventana& v = e->abrir();
    click(boton(v.root, QStringLiteral("Iniciar sesión en Tomodia")));
    QVERIFY(espera_dice(v, SIN_NAVEGADOR, AMBAR));
    QCOMPARE(e->urls_abiertas.size(), 1u);
    click(boton(v.root, QStringLiteral("Abrir el navegador")));
    QCOMPARE(e->urls_abiertas.size(), 2u);
  }

  void rechazo_al_pedir_el_codigo() {
    servicio->falla("POST", "/api/dispositivos/vincular",
                    {{"tipo", "respuesta"}, {"status", 404}, {"cuerpo", ""}});
    Ventana& v = empezar();
    QVERIFY(espera_dice(v,
                        QStringLiteral("Esta versión de Tomodia todavía no tiene la conexión por "
                                       "código (404). Hay que publicar la web con la función de "
                                       "vincular dispositivos."),
                        ROJO));
    QCOMPARE(pieza<Texto>(v, "lbl_codigo")->text(), QStringLiteral("······"));
    QVERIFY(!pieza<QFrame>(v, "marco_enlace")->isVisible());
    QVERIFY(e->urls_abiertas.empty());
  }

  // Salir de la pantalla no para la vinculación: la aprobación llega igual a las marcas.
  void aprobacion_despues_de_volver() {
    Ventana& v = empezar();
    QVERIFY(hay_codigo(v));
    const std::string codigo = pieza<Texto>(v, "lbl_codigo")->text().toStdString();
    click(boton(v.root, QStringLiteral("Volver")));
    asentar();
    QVERIFY(textos(v.root).contains(BIENVENIDA));
    servicio->aprobar(codigo);
    QVERIFY(esperar_con_eventos([&] { return textos(v.root).contains(MARCAS); }));
    QVERIFY(!v.ajustes.api_key.empty());
  }
};

QTEST_MAIN(PruebaVinculacion)
#include "prueba_vinculacion_ventana.moc"
