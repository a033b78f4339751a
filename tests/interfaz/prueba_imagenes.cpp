// El logo y el icono: los recursos del programa y lo que hacen imagen_logo, poner_icono y la
// elección de imagen de la bandeja cuando falta un archivo o no se puede leer.

#include <QApplication>
#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include "interfaz/imagenes.hpp"
#include "interfaz/kit/paleta.hpp"
#include "sistema/sistema.hpp"

using namespace zure::interfaz;
namespace fs = std::filesystem;

// Checks how the program's logo and icon are found, decoded and chosen, both from the embedded
// resources and from broken or missing files. QtTest runs initTestCase first; it resolves the two
// resource paths that the other slots read, and a failure there stops them from running. The slots
// write their own damaged or odd-sized images into a temporary directory that lives as long as the
// test object. They then compare sizes, pixels and null results from the logo, window icon and
// tray image functions.
class PruebaImagenes : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  std::optional<fs::path> png, ico;

  // Returns an empty path if the file can't be opened or fewer bytes than given are written.
  fs::path escribir(const char* nombre, const QByteArray& datos) {
    fs::path ruta = fs::path(dir.path().toStdString()) / nombre;
    QFile f(QString::fromStdString(ruta.string()));
    if (!f.open(QIODevice::WriteOnly) || f.write(datos) != datos.size()) return {};
    return ruta;
  }

  // QImage::save picks the format from the suffix, so nombre needs an extension that Qt can write.
  fs::path imagen(const char* nombre, QSize tam) {
    QImage img(tam, QImage::Format_ARGB32);
    img.fill(qcolor(LIMA));
    fs::path ruta = fs::path(dir.path().toStdString()) / nombre;
    if (!img.save(QString::fromStdString(ruta.string()))) return {};
    return ruta;
  }

 private slots:
  void initTestCase() {
    png = zure::interfaz::recurso("tomodia.png");
    ico = zure::interfaz::recurso("tomodia.ico");
    // Must come before the comparisons below, which dereference both optionals; QVERIFY leaves the
    // slot on failure.
    QVERIFY(png && ico);
    // Las del programa van dentro del ejecutable, no en una carpeta que tiene que existir.
    QCOMPARE(QString::fromStdString(png->generic_string()), QStringLiteral(":/tomodia.png"));
    QCOMPARE(QString::fromStdString(ico->generic_string()), QStringLiteral(":/tomodia.ico"));
    QVERIFY(!zure::interfaz::recurso("no-existe.png"));
    QVERIFY(dir.isValid());
  }

  void recursos_del_programa() {
    QImageReader lector(QString::fromStdString(ico->string()));
    QList<int> lados;
    // The reader starts on the first image, so it reads before it jumps; a while loop that jumped
    // first would miss one size.
    do {
      QImage img = lector.read();
      QVERIFY2(!img.isNull(), qPrintable(lector.errorString()));
      QCOMPARE(img.width(), img.height());
      lados << img.width();
    } while (lector.jumpToNextImage());
    // Sorted so that the check doesn't depend on the order of the images inside the ICO.
    std::sort(lados.begin(), lados.end());
    QCOMPARE(lados, (QList<int>{16, 32, 48, 256}));

    // Lima sobre negro: el corte de arriba, lleno, y el cuadrado del fondo.
    QImage logo(QString::fromStdString(png->string()));
    QCOMPARE(logo.size(), QSize(256, 256));
    QCOMPARE(logo.pixelColor(128, 86), qcolor(LIMA));
    QCOMPARE(logo.pixelColor(128, 12), qcolor(FONDO));
    // The corner must be fully transparent, unlike the background colour checked just above it.
    QCOMPARE(logo.pixelColor(0, 0).alpha(), 0);
  }

  void imagen_logo_llega_a_cualquier_lado_data() {
    QTest::addColumn<QString>("origen");
    QTest::addColumn<double>("escala");
    QTest::newRow("el del programa") << "programa" << 1.0;
    QTest::newRow("el del programa al 150 %") << "programa" << 1.5;
    QTest::newRow("el del programa al 125 %") << "programa" << 1.25;
    QTest::newRow("uno de 7 px") << "7" << 1.0;
    QTest::newRow("uno de 1000 × 600") << "1000x600" << 1.5;
  }

  void imagen_logo_llega_a_cualquier_lado() {
    QFETCH(QString, origen);
    QFETCH(double, escala);
    std::optional<fs::path> ruta = png;
    if (origen == "7") ruta = imagen("siete.png", {7, 7});
    if (origen == "1000x600") ruta = imagen("ancho.png", {1000, 600});
    std::optional<QPixmap> logo = _imagen_logo_de(ruta, 20, escala);
    QVERIFY(logo);
    // Side in device pixels: 20 at 1.25 gives 25, and at 1.5 gives 30.
    const int lado = qRound(20 * escala);
    QCOMPARE(logo->size(), QSize(lado, lado));
    // The pixmap must also carry its scale: 30 device pixels at ratio 1.5 are 20 logical ones.
    // Without the ratio it would be laid out at 30.
    QCOMPARE(logo->deviceIndependentSize(), QSizeF(20, 20));
  }

  // Three separate failures must each give an empty optional: no path, a file that isn't an image,
  // and a path with no file.
  void sin_logo_no_hay_imagen() {
    QVERIFY(!_imagen_logo_de(std::nullopt, 20, 1.0));
    QVERIFY(!_imagen_logo_de(escribir("roto.png", "no es un PNG"), 20, 1.0));
    QVERIFY(!_imagen_logo_de(fs::path(dir.path().toStdString()) / "no-esta.png", 20, 1.0));
  }

  void poner_icono_prefiere_el_ico_y_si_no_el_png() {
    // En Windows el ICO trae todos sus tamaños; sin él, el PNG.
    QWidget con_ico;
    _poner_icono_de(&con_ico, ico, png, true);
    QList<QSize> tamanos = con_ico.windowIcon().availableSizes();
    QVERIFY2(tamanos.contains(QSize(16, 16)) && tamanos.contains(QSize(256, 256)),
             qPrintable(QString::number(tamanos.size())));
    QCOMPARE(QApplication::windowIcon().availableSizes(), tamanos);

    QWidget sin_ico;
    _poner_icono_de(&sin_ico, fs::path(dir.path().toStdString()) / "no-esta.ico", png, true);
    // The single 256 px size shows that the PNG was used, since the ICO would also offer 16, 32
    // and 48.
    QCOMPARE(sin_ico.windowIcon().availableSizes(), (QList<QSize>{QSize(256, 256)}));

    // Sin ninguno, el icono de siempre.
    QApplication::setWindowIcon(QIcon());
    QWidget ninguno;
    _poner_icono_de(&ninguno, std::nullopt, escribir("roto2.png", "basura"), true);
    // A widget without its own icon reports the application's, so this needs the reset above: the
    // earlier calls left one set.
    QVERIFY(ninguno.windowIcon().isNull());
    QVERIFY(QApplication::windowIcon().isNull());
  }

  void imagen_de_la_bandeja_data() {
    QTest::addColumn<bool>("png_legible");
    QTest::addColumn<bool>("hay_ico");
    // The smallest size tells which file was picked: 256 for the PNG, 16 for the ICO, and 0 stands
    // for a null icon.
    QTest::addColumn<int>("lado_mas_chico");
    QTest::newRow("el PNG") << true << true << 256;
    QTest::newRow("PNG ilegible: el ICO") << false << true << 16;
    QTest::newRow("ninguno") << false << false << 0;
  }

  void imagen_de_la_bandeja() {
    QFETCH(bool, png_legible);
    QFETCH(bool, hay_ico);
    QFETCH(int, lado_mas_chico);
    // The damaged file begins like a PNG but holds no image, so it has to be rejected by decoding,
    // not by its name or first bytes.
    std::optional<fs::path> p = png_legible ? png : escribir("ilegible.png", "\x89PNG roto");
    std::optional<fs::path> i = hay_ico ? ico : std::nullopt;
    QIcon icono = _primera_imagen({p, i});
    if (lado_mas_chico == 0) {
      QVERIFY(icono.isNull());
      return;
    }
    QList<QSize> tamanos = icono.availableSizes();
    // min_element on an empty list returns end(), which must not be dereferenced below.
    QVERIFY(!tamanos.isEmpty());
    QCOMPARE(std::min_element(tamanos.begin(), tamanos.end(),
                              [](QSize a, QSize b) { return a.width() < b.width(); })
                 ->width(),
             lado_mas_chico);
  }
};

// Supplies main with the QApplication that the widgets and pixmaps need; the .moc include is
// required because the Q_OBJECT class is declared in a .cpp.
QTEST_MAIN(PruebaImagenes)
#include "prueba_imagenes.moc"
