// Los pasos de una marca (pasos.hpp) y lo que la ventana guarda de ellos: la marca al entrar y el
// modelo al elegirlo.

#include "interfaz/pantallas/pasos.hpp"

#include <QAbstractItemView>
#include <QBoxLayout>
#include <QComboBox>
#include <QFontMetrics>
#include <QStyledItemDelegate>

#include "interfaz/ventana.hpp"

namespace zure::interfaz {

namespace {

// First entry of the model selector. Its opening parenthesis matters: the selector's handler takes
// a text that starts with "(" as no model.
const QString NO_LO_SE = QStringLiteral("(no lo sé)");

// Un renglón de los pasos: el número en su insignia, arriba a la izquierda, y el texto.
void paso(QWidget* tarjeta, int numero, std::string_view texto) {
  QFrame* r = marco(tarjeta, TARJETA);
  apilar(tarjeta, r, 4, 4);
  auto* caja = new QHBoxLayout(r);
  caja->setContentsMargins(0, 0, 0, 0);
  caja->setSpacing(0);
  auto* insignia = new Texto(r, QString::number(numero), fuente(T_MICRO), LIMA, LIMA_10);
  insignia->setAlignment(Qt::AlignCenter);
  // Dos caracteres de ancho, y un poco de aire arriba y abajo del número.
  QFontMetrics fm(insignia->font());
  // With a "0" 6 px wide and a font 12 px high, the badge is 18 by 16 px, so one- and two-digit
  // numbers get badges of the same size.
  insignia->setFixedSize(fm.horizontalAdvance(QLatin1Char('0')) * 2 + 6, fm.height() + 4);
  caja->addWidget(insignia, 0, Qt::AlignTop);
  caja->addSpacing(10);
  caja->addWidget(new Texto(r, a_qt(texto), fuente(T_APOYO), GRIS, TARJETA, 400), 1,
                  Qt::AlignTop | Qt::AlignLeft);
}

}  // namespace

// `fila` is read only while the screen is being built: the buttons keep copies of what they emit,
// so the screen holds no reference to the brand afterwards.
PantallaPasos::PantallaPasos(const marcas::Marca& fila, const std::string& modelo, QWidget* padre)
    : Pantalla(QStringLiteral("pasos"), padre) {
  QFrame* p = hoja;
  kit.cabecera(p, false);
  kit.titulo(p, a_qt(fila.nombre), 19, TEXTO, 14);
  kit.parrafo(p, fila.via == "dicom"
                     ? QStringLiteral("Este equipo puede enviar por la red del centro. Es la vía "
                                      "cómoda: no hay que exportar nada a mano.")
                     : QStringLiteral("Para este equipo la vía segura es leer la carpeta donde "
                                      "guarda sus imágenes."));
  QFrame* pasos = kit.tarjeta(p, 16, {16, 12});
  int n = 0;
  // The increment comes before the call, so the badges start at 1.
  for (std::string_view texto : fila.pasos) paso(pasos, ++n, texto);

  selector_de_modelo(p, fila, modelo);

  if (!fila.ojo.empty()) {
    QFrame* aviso = marco(p, AMBAR_10, AMBAR);
    apilar(p, aviso, 14);
    apilar(aviso, new Texto(aviso, QStringLiteral("⚠  ") + a_qt(fila.ojo), fuente(T_APOYO), AMBAR,
                            AMBAR_10, 440));
    // marco() gives a frame without a layout (paso() sets its own on one), so aviso->layout() can
    // only be used after the text has been stacked in it.
    aviso->layout()->setContentsMargins(12, 10, 12, 10);
  }
  if (!fila.nota_version.empty()) kit.parrafo(p, a_qt(fila.nota_version), GRIS2, 12);

  // Builds the callback of a mode button. The lambda keeps the bare `modo` pointer, not a copy of
  // the text, so it must be given string literals, which outlive the screen.
  auto elegir = [this](const char* modo, std::optional<bool> exporta) {
    return [this, modo, exporta] { emit modo_elegido(QString::fromLatin1(modo), exporta); };
  };
  if (fila.via == "dicom") {
    // The main path of each branch is also what Enter presses. The screen is not shown yet, so
    // por_defecto() only stores the button here, and showEvent() gives it the focus later.
    por_defecto(kit.boton(p, QStringLiteral("Continuar: conexión directa"),
                          elegir("dicom", std::nullopt), true, 20));
    // Both labels lead to "carpeta"; what changes is `exporta`: false for watching a folder the
    // brand already has, true for one filled by hand.
    if (marcas::hay_carpeta(fila.id))
      kit.boton(p, QStringLiteral("Prefiero vigilar una carpeta"), elegir("carpeta", false));
    else
      kit.boton(p, QStringLiteral("Prefiero exportar a una carpeta"), elegir("carpeta", true));
  } else {
    por_defecto(kit.boton(p, QStringLiteral("Elegir la carpeta del equipo"),
                          elegir("carpeta", std::nullopt), true, 20));
    kit.boton(p, QStringLiteral("Probar la conexión directa igual"), elegir("dicom", std::nullopt));
  }
  kit.boton(
      p, QStringLiteral("Volver"), [this] { emit volver(); }, false, 6, QStringLiteral("fantasma"));
}

void PantallaPasos::selector_de_modelo(QWidget* padre, const marcas::Marca& de_la_marca,
                                       const std::string& modelo) {
  // A brand with no list of models gets no selector at all, not even the label.
  if (de_la_marca.modelos_lista.empty()) return;
  // This is the free function fila(). A parameter with that name, like the constructor's, would
  // hide it and the call would not compile.
  QFrame* r = fila(padre, FONDO, 14);
  a_la_izquierda(r,
                 new Texto(r, QStringLiteral("Modelo (opcional)"), fuente(T_APOYO), GRIS2, FONDO));
  auto* combo = new QComboBox(r);
  combo->setObjectName(QStringLiteral("combo_modelo"));
  combo->setEditable(false);
  combo->setAccessibleName(QStringLiteral("Modelo (opcional)"));
  combo->setFont(fuente(T_APOYO));
  combo->addItem(NO_LO_SE);
  for (std::string_view m : de_la_marca.modelos_lista) combo->addItem(a_qt(m));
  combo->setMinimumWidth(QFontMetrics(combo->font()).horizontalAdvance(QLatin1Char('0')) * 24);
  combo->setCursor(Qt::PointingHandCursor);
  // The arrow is drawn with borders: a box of zero size whose sides take the background colour %1
  // and whose top takes %4, which leaves a small triangle pointing down.
  combo->setStyleSheet(
      QStringLiteral(
          "QComboBox { background-color: %1; color: %2; border: 1px solid %3; padding: 4px 8px; }"
          " QComboBox:on { border-color: %3; }"
          " QComboBox:focus { border-color: %6; }"
          " QComboBox::drop-down { border: none; width: 20px; }"
          " QComboBox::down-arrow { image: none; width: 0; height: 0; border-left: 4px solid %1;"
          " border-right: 4px solid %1; border-top: 5px solid %4; }"
          " QComboBox QAbstractItemView { background-color: %1; color: %2; border: 1px solid %3;"
          " selection-background-color: %5; selection-color: %7; outline: none; }"
          " QComboBox QAbstractItemView::item { padding: 3px 8px; }"
          " QComboBox QAbstractItemView::item:selected, QComboBox QAbstractItemView::item:hover"
          " { background-color: %5; color: %7; }")
          .arg(css(TARJETA), css(TEXTO2), css(BORDE), css(GRIS), css(LIMA), css(TEXTO),
               css(SOBRE_LIMA)));
  // Con el delegado de siempre la lista ignora las reglas de sus renglones: el resaltado del
  // renglón bajo el puntero o elegido con las flechas no se veía.
  combo->setItemDelegate(new QStyledItemDelegate(combo));
  // With tracking on, the list receives pointer moves with no button held, so the highlight can
  // follow the pointer.
  combo->view()->setMouseTracking(true);
  // Un modelo guardado que no está en la lista (de otra marca, por ejemplo) se muestra igual, sin
  // agregarlo a la lista.
  if (modelo.empty()) {
    combo->setCurrentIndex(0);
  } else if (int i = combo->findText(QString::fromStdString(modelo)); i >= 0) {
    combo->setCurrentIndex(i);
  } else {
    // The placeholder is only seen when no row is current, and adding the first entry had already
    // made row 0 current; hence the explicit -1.
    combo->setPlaceholderText(QString::fromStdString(modelo));
    combo->setCurrentIndex(-1);
  }
  // activated comes only from the person's choice, so the setCurrentIndex calls above save
  // nothing. It also comes when the same row is chosen again.
  QObject::connect(combo, &QComboBox::activated, this, [this, combo](int i) {
    if (i < 0) return;
    const QString texto = combo->itemText(i);
    emit modelo_elegido(texto.startsWith(QLatin1Char('(')) ? QString() : texto);
  });
  a_la_izquierda(r, combo, 10, true);
}

// ---- Lo que la ventana hace con los pasos ----

void Ventana::pantalla_pasos(std::string_view ident) {
  const marcas::Marca* fila = marcas::por_id(ident);
  // An unknown brand is shown with the steps of "otra", but the identifier saved is the one
  // received. The table must keep an "otra" entry, because the pointer is dereferenced without
  // another check.
  if (!fila) fila = marcas::por_id("otra");
  ajustes.marca = std::string(ident);
  // If the brand can't be saved, the window stays on the screen it had.
  if (!_guardar("marca", ajustes.marca)) return;

  auto* p = new PantallaPasos(*fila, ajustes.modelo, contenido);
  // With `p` as the context, these connections disappear with the screen, so they don't pile up
  // when it is opened again.
  QObject::connect(p, &PantallaPasos::modo_elegido, p,
                   [this](const QString& modo, std::optional<bool> exporta) {
                     elegir_modo(modo.toStdString(), exporta);
                   });
  QObject::connect(p, &PantallaPasos::modelo_elegido, p, [this](const QString& modelo) {
    // The selector already shows the choice, so nothing is repainted; the new value is read the
    // next time this screen is built.
    ajustes.modelo = modelo.toStdString();
    _guardar("modelo", ajustes.modelo);
  });
  QObject::connect(p, &PantallaPasos::volver, p, [this] { pantalla_marca(); });
  _mostrar(p);
}

}  // namespace zure::interfaz
