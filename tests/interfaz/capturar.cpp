// Las pantallas de la ventana de verdad (Ventana, con el servicio Tomodia local para la
// vinculación) y unas hojas de muestra del kit (la galería), en PNG. No es una prueba: lo corre
// scripts/capturas.sh bajo Xvfb, con las fuentes instaladas y la escala de QT_SCALE_FACTOR, para
// mirar cómo se ve.
//
//   capturar CARPETA SUFIJO     →  CARPETA/pantalla-<pantalla>-SUFIJO.png
//                                  CARPETA/galeria-<hoja>-SUFIJO.png

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QScrollArea>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "comun/dicom_prueba.hpp"
#include "comun/servicio_prueba.hpp"
#include "escenario.hpp"
#include "interfaz/imagenes.hpp"
#include "interfaz/kit/kit.hpp"
#include "interfaz/ventana.hpp"
#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/estado.hpp"

using namespace zure;
using namespace zure::interfaz;

namespace {

// The line is a plain frame pinned to one pixel high, so its fill colour is all that shows. The
// caller's `arriba` goes straight to apilar as the spacing.
void divisor(QWidget* padre, int arriba) {
  QFrame* linea = marco(padre, BORDE);
  linea->setFixedHeight(1);
  apilar(padre, linea, arriba);
}

// First sheet of the gallery. limpiar returns the frame that everything else hangs from, so it has
// to come first, and lbl_estado is only touched once cabecera has run. The buttons get empty
// callbacks because the sheet is photographed, not clicked.
void textos(Kit& k) {
  QFrame* p = k.limpiar();
  k.cabecera(p);
  k.lbl_estado->setText(QStringLiteral("● Sincronizando"));
  k.lbl_estado->colorear(LIMA);
  k.titulo(p, QStringLiteral("Todavía no está conectado"), 19, TEXTO, 14);
  k.parrafo(p, QStringLiteral("Este programa recibe los exámenes que el equipo de rayos envía por "
                              "la red del centro y los sube solos a Tomodia.\n\nPrimero hay que "
                              "conectarlo con tu cuenta. Se hace una sola vez."));
  k.boton(p, QStringLiteral("Iniciar sesión en Tomodia"), {}, true, 26);
  divisor(p, 28);
  k.parrafo(p,
            QStringLiteral("¿Solo quieres comprobar que el equipo llega hasta aquí? La prueba "
                           "recibe los exámenes y los guarda en este PC, sin subir nada."),
            GRIS2, 18);
  k.boton(p, QStringLiteral("Probar el equipo sin conectar la cuenta"), {}, false, 12);
  k.boton(p, QStringLiteral("Volver"), {}, false, 6, QStringLiteral("fantasma"));

  k.encabezado(p, QStringLiteral("Estilos de texto"), QStringLiteral("≡"));
  QFrame* t = k.tarjeta(p, 10, {16, 12});
  struct Muestra {
    const char* nombre;
    QFont fuente;
    Color color;
  };
  // Each name is typed by hand next to its font and colour. Nothing ties them together, so
  // changing a font in a row means changing its label too.
  const std::vector<Muestra> muestras{
      {"T_SECCION", fuente(T_SECCION), TEXTO},  {"T_CUERPO", fuente(T_CUERPO), GRIS},
      {"T_BOTON", fuente(T_BOTON), TEXTO2},     {"T_MICRO", fuente(T_MICRO), GRIS2},
      {"T_APOYO", fuente(T_APOYO), GRIS},       {"MONO 9", mono(9), GRIS},
      {"MONO 13 negrita", mono(13, true), LIMA}};
  for (const Muestra& m : muestras) {
    QFrame* f = fila(t, TARJETA, 3);
    // The label has a fixed width so that the samples start in the same column whatever the length
    // of the name. The sample text mixes accents, Ñ, digits and a check mark, which shows how each
    // font copes with characters outside ASCII.
    auto* rotulo = new Texto(f, QString::fromLatin1(m.nombre), fuente(T_MICRO), GRIS2, TARJETA);
    rotulo->setFixedWidth(120);
    a_la_izquierda(f, rotulo);
    a_la_izquierda(
        f, new Texto(f, QStringLiteral("Exámenes de Ñuñoa · 11112 ✓"), m.fuente, m.color, TARJETA));
  }
  QFrame* codigo = marco(p, TARJETA, LIMA_20);
  apilar(p, codigo, 14);
  auto* c = new Texto(codigo, QStringLiteral("······"), mono(30, true), LIMA, TARJETA);
  c->setAlignment(Qt::AlignCenter);
  apilar(codigo, c, 8, 8);
}

// Second sheet: cards, rows, flat buttons and warnings, with sample data written in place. It
// passes false to cabecera and, unlike textos, never touches lbl_estado.
void piezas(Kit& k) {
  QFrame* p = k.limpiar();
  k.cabecera(p, false);
  k.encabezado(p, QStringLiteral("Cuenta"), QStringLiteral("◍"));
  QFrame* cuenta = k.tarjeta(p, 10, {16, 12});
  QFrame* f = fila(cuenta, TARJETA);
  a_la_izquierda(f, new Texto(f, QStringLiteral("Comprobando…"), fuente(T_CUERPO), GRIS2, TARJETA),
                 0, true);
  a_la_derecha(
      f, boton_plano(f, QStringLiteral("desconectar"), {},
                     EstiloBoton{TARJETA, GRIS2, TARJETA, ROJO, std::nullopt}, fuente(T_APOYO)));

  k.encabezado(p, QStringLiteral("Configura esto en el equipo de rayos"), QStringLiteral("▤"),
               [] {});
  k.parrafo(p, QStringLiteral("En el software del equipo, en la pantalla de destinos DICOM, agrega "
                              "un destino con estos tres datos. Es una sola vez."));
  QFrame* datos = k.tarjeta(p, 14, {16, 10});
  const std::vector<std::pair<QString, QString>> filas{
      {QStringLiteral("AE TITLE"), QStringLiteral("TOMODIA")},
      {QStringLiteral("IP"), QStringLiteral("192.168.1.20")},
      {QStringLiteral("PUERTO"), QStringLiteral("11112")}};
  for (const auto& [rotulo, valor] : filas) {
    QFrame* r = fila(datos, TARJETA, 5);
    auto* cap = new Texto(r, rotulo, fuente(T_MICRO), GRIS2, TARJETA);
    // The column is ten zeros wide in the label's own font, so it grows with the font: if a zero
    // takes 7 pixels, the column takes 70. The longest label, AE TITLE, has eight characters.
    cap->setFixedWidth(QFontMetrics(cap->font()).horizontalAdvance(QLatin1Char('0')) * 10);
    a_la_izquierda(r, cap);
    a_la_izquierda(r, new Texto(r, valor, mono(13, true), LIMA, TARJETA));
    a_la_derecha(
        r, boton_plano(r, QStringLiteral("copiar"), {},
                       EstiloBoton{TARJETA, GRIS2, TARJETA, LIMA, std::nullopt}, fuente(T_APOYO)));
  }

  k.encabezado(p, QStringLiteral("Carpeta del equipo"), QStringLiteral("🗀"), [] {});
  QFrame* aviso = marco(p, AMBAR_10, AMBAR);
  apilar(p, aviso, 14);
  auto* texto_aviso = new Texto(
      aviso,
      QStringLiteral("⚠  Sin fecha de corte: se va a subir TODO lo que haya en la carpeta. Elige "
                     "la carpeta de nuevo para poner la marca."),
      fuente(T_APOYO), AMBAR, AMBAR_10, 440);
  apilar(aviso, texto_aviso);
  // layout() gives null for a widget without a layout, so this line relies on aviso having
  // received one in the calls above.
  aviso->layout()->setContentsMargins(12, 10, 12, 10);

  k.encabezado(p, QStringLiteral("Subidos"), QStringLiteral("✓"));
  k.encabezado(p, QStringLiteral("Actividad"), QStringLiteral("≡"));
  QFrame* actividad = k.tarjeta(p, 10, {14, 12});
  for (const char* linea : {"◆ entrando: PÉREZ^ANA (CT, 412 cortes)", "● estudio completo",
                            "✓ subido — https://app.tomodia.com/visor/…"}) {
    // These literals hold symbols and accents in UTF-8, hence fromUtf8. The fromLatin1 used
    // elsewhere is enough for plain ASCII names.
    apilar(actividad, new Texto(actividad, QString::fromUtf8(linea), mono(9), GRIS, TARJETA), 1, 1);
  }
  k.boton(p, QStringLiteral("Continuar: conexión directa"), {}, true, 20);
}

// Renders the widget into a pixmap and saves it; Qt takes the format from the .png ending. A saved
// path goes to stdout and a failure to stderr, and the result lets callers count failures and
// carry on. The folder must already exist, which is why main creates it first.
bool guardar(QWidget* w, const QString& ruta) {
  if (w->grab().save(ruta)) {
    std::printf("%s\n", qPrintable(ruta));
    return true;
  }
  std::fprintf(stderr, "no se pudo guardar %s\n", qPrintable(ruta));
  return false;
}

// La ventana activa y el foco en la pieza con ese nombre (sin nombre: donde lo deja la pantalla).
void enfocar(Ventana& v, const char* nombre) {
  v.root->activateWindow();
  QApplication::setActiveWindow(v.root);
  // A window that does not become active only causes a warning: the picture is still taken, though
  // it may lack the focus ring.
  if (!QTest::qWaitForWindowActive(v.root)) std::fprintf(stderr, "la ventana no se activó\n");
  prueba::asentar(100);
  if (!nombre) return;
  // The focus is given with the Tab reason, as if it came from the keyboard, since widgets can
  // tell that apart from a click. A name that matches no widget leaves the focus where it was.
  if (auto* w = v.root->findChild<QWidget*>(QString::fromLatin1(nombre)))
    w->setFocus(Qt::TabFocusReason);
}

// Takes one picture per row of the table and returns how many could not be saved. A failure does
// not stop the remaining rows.
int capturar_pantallas(const QString& carpeta, const QString& sufijo) {
  prueba::ServicioDePrueba servicio;
  // An empty `ir` means the picture shows whatever screen the window opens on. That depends on
  // `ajustes`: "bienvenida" and "modo" both leave `ir` empty and differ only in their settings.
  struct Pantalla {
    const char* nombre;
    std::map<std::string, std::string> ajustes;
    std::function<void(Ventana&)> ir;
  };
  const std::map<std::string, std::string> conectado{{"api_key", "clave-de-prueba"}};
  const std::vector<Pantalla> pantallas{
      {"bienvenida", {}, {}},
      {"vinculacion",
       {},
       [](Ventana& v) {
         v.iniciar_vinculacion();
         // The link address arrives from the local service while events are being processed, so
         // the wait has to keep the event loop turning instead of just sleeping.
         prueba::esperar_con_eventos([&] { return !prueba::url_de_vinculacion(v).empty(); });
       }},
      {"marca", conectado, [](Ventana& v) { v.pantalla_marca(); }},
      {"pasos-carestream", conectado, [](Ventana& v) { v.pantalla_pasos("carestream"); }},
      {"pasos-newtom", conectado, [](Ventana& v) { v.pantalla_pasos("newtom"); }},
      {"modo", conectado, {}},
      {"modo-vatech", {{"api_key", "clave-de-prueba"}, {"marca", "vatech"}}, {}},
      // El anillo del foco: en una tarjeta de marca y en el botón principal de los pasos.
      {"foco-marca", conectado,
       [](Ventana& v) {
         v.pantalla_marca();
         enfocar(v, "tarjeta_sirona");
       }},
      {"foco-pasos", conectado,
       [](Ventana& v) {
         v.pantalla_pasos("sirona");
         enfocar(v, nullptr);
       }},
  };
  int fallas = 0;
  for (const auto& p : pantallas) {
    // Each row gets its own Escenario, destroyed at the end of the pass, and `v` must not be used
    // beyond it. The service is shared by address, so it is declared outside the loop and outlives
    // them all.
    prueba::Escenario e(&servicio, p.ajustes);
    Ventana& v = e.abrir();
    v.root->move(40, 40);
    if (p.ir) p.ir(v);
    // Que Qt termine de acomodar y dibujar antes de copiar la imagen.
    prueba::asentar(300);
    // With folder "out", name "marca" and suffix "2x" this gives out/pantalla-marca-2x.png. The
    // three values go in a single arg call, so a "%2" inside the folder name is not replaced in
    // turn.
    const QString ruta =
        QStringLiteral("%1/pantalla-%2-%3.png").arg(carpeta, QString::fromLatin1(p.nombre), sufijo);
    if (!guardar(v.root, ruta)) ++fallas;
  }
  return fallas;
}

// La pantalla principal con el estado del motor puesto a mano, sin motor que lo cambie: la ventana
// arranca en la bienvenida (sin motor) y se la lleva a la principal con la credencial del servicio
// local, para que la cuenta sea la de verdad.
struct Principal {
  const char* nombre;
  std::map<std::string, std::string> ajustes;
  std::function<void(prueba::Escenario&)> antes;  // historial, cola, estado del motor
  std::function<void(Ventana&)> despues;          // lo que se mira: la cola, la franja…
  // La carpeta vigilada tal como la escribe Windows (en Linux el .ini la tomaría por relativa).
  std::string carpeta = {};
  // Lo que muestra la actividad: lo que el motor habría escrito hasta ese momento.
  std::vector<const char*> actividad = {};
};

// Adds a study with a fresh identifier, so two rows never share one. Nothing is published here:
// the caller fills the vector first and then hands it to EST in one go.
void estudio_en_cola(std::vector<EntradaCola>& cola, const char* paciente, int cortes,
                     const std::string& origen) {
  cola.push_back({prueba::uid_nuevo(), cortes, paciente, origen, false});
}

// Deja a la vista la pieza, desplazando la pantalla si no cabe.
void mostrar_pieza(Ventana& v, QWidget* pieza) {
  if (!pieza) return;
  // All the scroll areas are tried because the piece may sit in any of them; Qt ignores the call
  // in an area that does not contain it. The 40 leaves some vertical margin around the piece.
  for (QScrollArea* area : v.contenido->findChildren<QScrollArea*>())
    area->ensureWidgetVisible(pieza, 0, 40);
}

// Same round as capturar_pantallas, but the state lives in EST, which all the scenes share. Each
// pass resets it, prepares it with `antes`, opens the window, waits for the account, adds the
// activity lines, runs `despues` and saves. The lambdas in the table capture locals by reference,
// so they are only valid inside this function.
int capturar_principal(const QString& carpeta, const QString& sufijo) {
  prueba::ServicioDePrueba servicio;
  const double ahora = ahora_epoch();
  auto subidos = [](prueba::Escenario& e) {
    anotar_en_historial(e.base(), "GARCÍA LÓPEZ, MARÍA", 412, "https://app.tomodia.com/visor/1");
    anotar_en_historial(e.base(), "ROJAS, PEDRO", 1, "https://app.tomodia.com/visor/2");
    anotar_en_historial(e.base(), "MUÑOZ VERA, ANA", 560, "https://app.tomodia.com/visor/3");
  };
  const std::vector<const char*> inicio_red{
      "iniciando… (registro en C:\\Tomodia Vavo\\tomodia-zure.log)",
      "escuchando en el puerto 11112 (AE TOMODIA)"};
  // Takes the vector by value, so inicio_red stays intact for the other scenes. In
  // "principal-red", its two lines plus eight more give ten.
  auto con = [](std::vector<const char*> a, std::initializer_list<const char*> b) {
    a.insert(a.end(), b);
    return a;
  };
  const std::vector<Principal> pantallas{
      {"principal-red",
       {{"activo", "si"}},
       [&](prueba::Escenario& e) {
         subidos(e);
         EST.contar_contacto(ahora - 40);
         EST.poner_ultimo_ae("CS3D_SALA1");
         // Three counts, to agree with the three studies that subidos writes to the history: the
         // counter and the history are filled separately.
         for (int i = 0; i < 3; ++i) EST.contar_subido(ahora - 600);
         EST.poner_ultima_revision(ahora);
       },
       {},
       {},
       con(inicio_red, {"◆ entrando: GARCÍA LÓPEZ, MARÍA   CS 9600 (CS3D_SALA1)",
                        "● estudio completo: 412 cortes", "  comprimiendo 412 archivos…",
                        "  creando examen (208 MB)…", "  subiendo…", "  procesando en el servidor…",
                        "✓ subido — 412 archivos", "  https://app.tomodia.com/visor/1"})},
      {"principal-carpeta",
       {{"entrada", "carpeta"}, {"exportada", "si"}, {"desde", "2026-03-02T09:15:00"}},
       {},
       {},
       "C:\\Exportaciones\\Tomodia",
       {"iniciando… (registro en C:\\Tomodia Vavo\\tomodia-zure.log)",
        "modo carpeta: no se abre ningún puerto DICOM",
        "⏸ sincronización detenida — no se sube ni se lee la carpeta"}},
      {"cola",
       {{"activo", "si"}},
       [&](prueba::Escenario&) {
         std::vector<EntradaCola> cola;
         estudio_en_cola(cola, "GARCÍA LÓPEZ, MARÍA", 412, std::string(ORIGEN_DICOM));
         estudio_en_cola(cola, "ROJAS, PEDRO", 560, std::string(ORIGEN_DICOM));
         estudio_en_cola(cola, "", 3, std::string(ORIGEN_DICOM));
         // The identifier is copied before the queue is moved into EST; after the move, cola[0]
         // can no longer be relied on.
         const std::string activa = cola[0].uid;
         EST.publicar_cola(std::move(cola));
         EST.poner_actividad(Actividad{activa, "subiendo", 0.42});
         EST.contar_contacto(ahora - 8);
         EST.poner_ultimo_ae("CS3D_SALA1");
         EST.poner_ultima_revision(ahora);
       },
       [](Ventana& v) { mostrar_pieza(v, prueba::pieza<QFrame>(v, "marco_lista")); },
       {},
       con(inicio_red, {"◆ entrando: GARCÍA LÓPEZ, MARÍA   CS 9600 (CS3D_SALA1)",
                        "● estudio completo: 412 cortes", "  comprimiendo 412 archivos…",
                        "  creando examen (208 MB)…", "  subiendo…"})},
      {"cola-avisos",
       {{"entrada", "carpeta"}},
       [&](prueba::Escenario&) {
         std::vector<EntradaCola> cola;
         estudio_en_cola(cola, "SOTO, LUIS", 220, "D:\\Imagenes\\Equipo");
         estudio_en_cola(cola, "PAREDES, ROSA", 98, "E:\\Exportado");
         // Both studies are held back but only the first is also marked as rejected, so the
         // picture shows the two cases side by side. The first comes from the folder this scene
         // watches, the second from another one.
         cola[0].rechazado = true;
         std::set<std::string> retenidos{cola[0].uid, cola[1].uid};
         EST.publicar_cola(std::move(cola));
         EST.poner_heredados(std::move(retenidos));
         EST.poner_bloqueo(
             "La cuenta llegó al límite de almacenamiento de su plan — Libera espacio o cambia de "
             "plan en Tomodia → Ajustes → Plan; la cola se sube sola cuando haya lugar.");
       },
       [](Ventana& v) { mostrar_pieza(v, prueba::pieza<QFrame>(v, "marco_lista")); },
       "D:\\Imagenes\\Equipo",
       {"iniciando… (registro en C:\\Tomodia Vavo\\tomodia-zure.log)",
        "modo carpeta: no se abre ningún puerto DICOM",
        "⏸ 2 estudio(s) estaban en la cola de antes y NO se van a subir solos.",
        "  Decide en la ventana: subirlos o descartarlos."}},
      {"version",
       {{"url_actualizaciones", servicio.base() + "/ultima.json"}},
       {},
       [](Ventana& v) {
         prueba::esperar_con_eventos(
             [&] { return prueba::pieza<QFrame>(v, "barra_version")->isVisible(); });
       },
       {},
       inicio_red},
  };
  int fallas = 0;
  for (const auto& p : pantallas) {
    // Must come before `antes`: otherwise the queue, the held studies and the block message of
    // "cola-avisos" would carry over into "version".
    EST.volver_al_inicio();
    prueba::Escenario e(&servicio, p.ajustes);
    e.ips = std::vector<std::string>{"192.168.1.20"};
    if (p.antes) p.antes(e);
    // Only the presence of the key counts, not its value: "activo" set to "no" would also give
    // true. Here it is true for "principal-red" and "cola".
    const bool sincro = p.ajustes.count("activo") != 0;
    Ventana& v = p.carpeta.empty()
                     ? e.abrir_principal(servicio.clave(), "dicom", std::nullopt, sincro)
                     : e.abrir_principal(servicio.clave(), "carpeta",
                                         std::filesystem::path(p.carpeta), sincro);
    v.root->move(40, 40);
    // Waits until the account label exists and has stopped showing its provisional text. The
    // literal has to match the window's wording: if that changed, the wait would end as soon as
    // the label existed, perhaps before the account arrived.
    prueba::esperar_con_eventos([&] {
      return prueba::pieza<Texto>(v, "lbl_cuenta") &&
             prueba::pieza<Texto>(v, "lbl_cuenta")->text() != "Comprobando…";
    });
    for (const char* linea : p.actividad) v.cola->poner(linea);
    prueba::asentar(400);
    // Runs after a first pause, when the pieces already have their final positions and scrolling
    // to one makes sense. The second pause lets the result be drawn before it is copied.
    if (p.despues) p.despues(v);
    prueba::asentar(400);
    const QString ruta =
        QStringLiteral("%1/pantalla-%2-%3.png").arg(carpeta, QString::fromLatin1(p.nombre), sufijo);
    if (!guardar(v.root, ruta)) ++fallas;
    // La pantalla entera, sin desplazar: la ventana estirada hasta que quepa todo.
    if (std::string(p.nombre) == "principal-red") {
      v.root->resize(v.root->width(),
                     v.contenido->findChild<QScrollArea*>()->widget()->sizeHint().height() + 4);
      prueba::asentar(400);
      if (!guardar(v.root,
                   QStringLiteral("%1/pantalla-principal-entera-%2.png").arg(carpeta, sufijo)))
        ++fallas;
    }
  }
  EST.volver_al_inicio();
  return fallas;
}

// The sheets go in a bare QWidget, with no Ventana or service. Each window lives on the stack for
// one pass and destroys its child widgets when it goes.
int capturar_galeria(const QString& carpeta, const QString& sufijo) {
  const std::vector<std::pair<QString, std::function<void(Kit&)>>> hojas{
      {QStringLiteral("textos"), textos}, {QStringLiteral("piezas"), piezas}};
  int fallas = 0;
  for (const auto& [nombre, armar] : hojas) {
    QWidget ventana;
    ventana.setWindowTitle(QStringLiteral("Tomodia Vavo"));
    // The rule selects by the object name "raiz", set just below, so the background applies to
    // this window and is not inherited by each child widget. The two names must match.
    ventana.setStyleSheet(QStringLiteral("QWidget#raiz { background-color: %1; }").arg(css(FONDO)));
    ventana.setObjectName(QStringLiteral("raiz"));
    poner_icono(&ventana);
    ventana.resize(580, 720);
    auto* caja = new QVBoxLayout(&ventana);
    caja->setContentsMargins(0, 0, 0, 0);
    Kit kit;
    // The Kit needs its frame before `armar` runs, because both sheets start by asking it for a
    // clean one.
    kit.contenido = marco(&ventana, FONDO);
    caja->addWidget(kit.contenido);
    armar(kit);
    ventana.show();
    prueba::asentar(300);
    if (!guardar(&ventana, QStringLiteral("%1/galeria-%2-%3.png").arg(carpeta, nombre, sufijo)))
      ++fallas;
  }
  return fallas;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Checked after QApplication is built, because Qt removes its own options, such as -platform,
  // from argc and argv. What remains must be the program name, the folder and the suffix.
  if (argc != 3) {
    std::fprintf(stderr, "uso: capturar CARPETA SUFIJO\n");
    return 2;
  }
  const QString carpeta = QString::fromLocal8Bit(argv[1]);
  const QString sufijo = QString::fromLocal8Bit(argv[2]);
  QDir().mkpath(carpeta);
  // All three run even if one reports failures. C++ does not fix which operand of a sum is
  // evaluated first, so none may depend on another; capturar_principal resets EST on entering each
  // scene and on leaving.
  int fallas = capturar_pantallas(carpeta, sufijo) + capturar_principal(carpeta, sufijo) +
               capturar_galeria(carpeta, sufijo);
  // The count itself is not returned: Linux keeps only the low 8 bits of an exit status, so 256
  // failures would look like success. Status 2 is kept for wrong arguments.
  return fallas == 0 ? 0 : 1;
}
