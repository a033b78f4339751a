// La vinculación de punta a punta con un navegador de verdad: la ventana pide al sistema que abra
// la página de confirmación (la costura le pasa la dirección a la prueba), el Chromium de Debian,
// sin pantalla y manejado por chromium-driver (tests/interfaz/navegador.py), la abre y aprieta
// «Conectar este equipo», mientras la ventana consulta cada 2 s como siempre. La ventana pasa
// entonces a las marcas.

#include <memory>

#include <QtTest>

#include "escenario.hpp"

using namespace prueba;
using namespace zure::interfaz;

class PruebaNavegador : public QObject {
  Q_OBJECT

 private slots:
  void chromium_conecta_el_equipo() {
    ServicioDePrueba servicio;
    Escenario e(&servicio);
    Ventana& v = e.abrir();
    click(boton(v.root, QStringLiteral("Iniciar sesión en Tomodia")));
    QVERIFY(esperar_con_eventos([&] { return !e.urls_abiertas.empty(); }));
    const std::string url = e.urls_abiertas.front();
    QCOMPARE(url, url_de_vinculacion(v));

    Proceso navegador(
        {"/usr/bin/python3", TOMODIA_NAVEGADOR, "--url", url, "--ca", servicio.ca().string()});
    const bool llego = esperar_con_eventos([&] { return textos(v.root).contains(MARCAS); },
                                           std::chrono::seconds(120));
    const auto estado = navegador.esperar(std::chrono::seconds(60));
    QVERIFY2(estado && *estado == 0,
             qPrintable(QString::fromStdString(navegador.salida() + navegador.error())));
    QVERIFY2(llego, qPrintable(textos(v.root).join('|')));
    QVERIFY(navegador.salida().find("quedó conectado") != std::string::npos);
    QCOMPARE(e.guardado("cuenta", "api_key"), std::optional<std::string>(v.ajustes.api_key));
    QVERIFY(v.ajustes.api_key.rfind("tmd_test_", 0) == 0);
  }
};

QTEST_MAIN(PruebaNavegador)
#include "prueba_navegador.moc"
