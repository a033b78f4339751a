// Cómo la ventana dice cantidades y fechas, la paleta que se lee y los textos propios de Qt en
// español.

#include <ctime>

#include <QApplication>
#include <QtTest>

#include "interfaz/kit/paleta.hpp"
#include "interfaz/textos.hpp"
#include "interfaz/traduccion.hpp"

using namespace zure::interfaz;

// Checks the interface's wording helpers and palette with Qt Test: counted nouns, phrases picked
// by quantity, readable dates, contrast ratios and Qt's own strings in Spanish. Each slot ending
// in _data builds a table, and Qt Test runs the slot of the same name without that suffix once per
// row. The names and types given to QFETCH must therefore match the columns. The slots share no
// member data, so their order does not matter to the tables.
class PruebaTextos : public QObject {
  Q_OBJECT

 private slots:
  // The LL suffix on the numbers matters: Qt Test checks each streamed value's type against its
  // column, and a plain int would not match long long.
  void cantidades_data() {
    QTest::addColumn<long long>("n");
    QTest::addColumn<QString>("uno");
    QTest::addColumn<QString>("varios");
    QTest::addColumn<QString>("dice");
    QTest::newRow("1 corte") << 1LL << "corte"
                             << "cortes"
                             << "1 corte";
    QTest::newRow("0 cortes") << 0LL << "corte"
                              << "cortes"
                              << "0 cortes";
    QTest::newRow("2 cortes") << 2LL << "corte"
                              << "cortes"
                              << "2 cortes";
    // Ending in 1 is not enough for the singular: 11 and 21 take the plural, as 0 does.
    QTest::newRow("11 no es 1") << 11LL << "subido"
                                << "subidos"
                                << "11 subidos";
    QTest::newRow("1 conexión") << 1LL << "conexión"
                                << "conexiones"
                                << "1 conexión";
    QTest::newRow("21 conexiones") << 21LL << "conexión"
                                   << "conexiones"
                                   << "21 conexiones";
  }
  void cantidades() {
    QFETCH(long long, n);
    QFETCH(QString, uno);
    QFETCH(QString, varios);
    QFETCH(QString, dice);
    QCOMPARE(cantidad(n, uno, varios), dice);
  }

  void frases_segun_la_cantidad() {
    const QString uno = QStringLiteral("1 estudio ya estaba");
    const QString varios = QStringLiteral("%1 estudios ya estaban");
    QCOMPARE(segun(1, uno, varios), uno);
    // The count replaces %1, so 3 gives "3 estudios ya estaban"; the singular carries its 1
    // already written.
    QCOMPARE(segun(3, uno, varios), QStringLiteral("3 estudios ya estaban"));
    QCOMPARE(segun(0, uno, varios), QStringLiteral("0 estudios ya estaban"));
    // Sin "%1" el texto va tal cual.
    QCOMPARE(segun(4, QStringLiteral("quedó"), QStringLiteral("quedaron")),
             QStringLiteral("quedaron"));
  }

  void fechas_escritas_data() {
    QTest::addColumn<QString>("escrita");
    QTest::addColumn<QString>("legible");
    QTest::newRow("historial") << "2027-01-04 07:22"
                               << "4 ene 2027, 07:22";
    QTest::newRow("marca de agua") << "2026-03-02T09:15:00"
                                   << "2 mar 2026, 09:15";
    // Seconds are cut, not rounded: 23:59:59.5 stays at 23:59 and does not roll into the next
    // year.
    QTest::newRow("diciembre") << "2026-12-31T23:59:59.5"
                               << "31 dic 2026, 23:59";
    QTest::newRow("con blancos") << " 2027-08-15 00:05 "
                                 << "15 ago 2027, 00:05";
    // What cannot be read as a date comes back unchanged instead of failing.
    QTest::newRow("mes 13 queda") << "2027-13-04 07:22"
                                  << "2027-13-04 07:22";
    QTest::newRow("otra cosa queda") << "ayer"
                                     << "ayer";
    QTest::newRow("vacía") << ""
                           << "";
  }
  void fechas_escritas() {
    QFETCH(QString, escrita);
    QFETCH(QString, legible);
    QCOMPARE(fecha_legible(escrita.toStdString()), legible);
  }

  // Una hora local armada a mano vuelve igual, con el mes en tres letras.
  void fecha_de_un_instante() {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so 127 and 0 mean January 2027.
    tm.tm_year = 2027 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 4;
    tm.tm_hour = 7;
    tm.tm_min = 22;
    // With -1, mktime works out daylight saving itself; a fixed value could shift the hour in some
    // time zones.
    tm.tm_isdst = -1;
    QCOMPARE(fecha_legible(std::mktime(&tm)), QStringLiteral("4 ene 2027, 07:22"));
  }

  // El texto chico se lee: a 4,5:1 o más sobre los fondos donde va; el anillo del foco, a 3:1.
  void contraste_de_la_paleta_data() {
    QTest::addColumn<quint32>("texto");
    QTest::addColumn<quint32>("fondo");
    QTest::addColumn<double>("minimo");
    struct Par {
      const char* nombre;
      Color texto, fondo;
      double minimo;
    };
    const Par pares[] = {
        {"GRIS2 sobre FONDO", GRIS2, FONDO, 4.5},
        {"GRIS2 sobre TARJETA", GRIS2, TARJETA, 4.5},
        {"GRIS sobre FONDO", GRIS, FONDO, 4.5},
        {"GRIS sobre TARJETA", GRIS, TARJETA, 4.5},
        {"LIMA sobre TARJETA", LIMA, TARJETA, 4.5},
        {"negro sobre LIMA", SOBRE_LIMA, LIMA, 4.5},
        {"foco sobre LIMA", color_de_foco(LIMA), LIMA, 3.0},
        {"foco sobre TARJETA", color_de_foco(TARJETA), TARJETA, 3.0},
    };
    // Colours travel as their raw rgb number, and the test rebuilds each Color from it.
    for (const Par& p : pares) QTest::newRow(p.nombre) << p.texto.rgb << p.fondo.rgb << p.minimo;
  }
  void contraste_de_la_paleta() {
    QFETCH(quint32, texto);
    QFETCH(quint32, fondo);
    QFETCH(double, minimo);
    const double c = contraste(Color{texto}, Color{fondo});
    QVERIFY2(c >= minimo, qPrintable(QString::number(c, 'f', 2)));
  }

  void contraste_conocido() {
    // Ratios are compared as rounded hundredths: 21:1 becomes 2100, and a colour against itself,
    // 1:1, becomes 100.
    QCOMPARE(qRound(contraste(TEXTO, FONDO) * 100), 2100);
    QCOMPARE(qRound(contraste(FONDO, FONDO) * 100), 100);
    // Swapping text and background must not change the ratio.
    QCOMPARE(contraste(GRIS, TARJETA), contraste(TARJETA, GRIS));
  }

  // Los textos de Qt: los botones de las cajas y el menú de copiar de los campos.
  void qt_en_espanol() {
    QVERIFY(traducir_qt());
    // A repeated call must succeed too.
    QVERIFY(traducir_qt());
    // Lookup needs the exact context and source text, "&" included; without a translation,
    // translate returns the English source and the comparison fails.
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancelar"));
    QCOMPARE(QCoreApplication::translate("QWidgetTextControl", "&Copy"), QStringLiteral("&Copiar"));
    QCOMPARE(QCoreApplication::translate("QWidgetTextControl", "Select All"),
             QStringLiteral("Seleccionar todo"));
  }
};

QTEST_MAIN(PruebaTextos)
#include "prueba_textos.moc"
