// La pantalla principal (principal.hpp; la cuenta en cuenta.cpp, el cortafuegos y el arranque en
// cortafuegos_y_arranque.cpp) y lo que la ventana hace con ella: armarla, el interruptor, lo
// subido y el tick de 200 ms.
//
// Cada 200 ms el drenaje llama a `_pintar_pie`, que lee el estado del motor una sola vez y pinta
// con esa copia. Lo que necesita archivos o red (la cuenta, el historial) se pide a un hilo de
// fondo, y solo cuando su fuente cambió.

#include "interfaz/pantallas/principal.hpp"

#include <cmath>
#include <ctime>

#include <QBoxLayout>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>

#include "interfaz/pantallas/panel_cola.hpp"
#include "interfaz/puente_de_log.hpp"
#include "interfaz/textos.hpp"
#include "interfaz/ventana.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure::interfaz {

namespace {

// "copiar", "elegir otra…": acciones de texto dentro de una tarjeta.
constexpr EstiloBoton ACCION_EN_TARJETA{TARJETA, GRIS2, TARJETA, LIMA, std::nullopt};
// Background of the "Activar sincronización" button in its active state, over the normal LIMA.
constexpr Color LIMA_ACTIVO{0xb7f14a};

// "hace 12 s", "hace 3 min", "hace 2 h", de los segundos enteros desde el último contacto.
QString hace(long long segundos) {
  // The unit changes at 90 s and at 90 min, and the division drops the remainder: 89 gives "hace
  // 89 s", 90 gives "hace 1 min", 5399 gives "hace 89 min" and 5400 gives "hace 1 h".
  if (segundos < 90) return QStringLiteral("hace %1 s").arg(segundos);
  if (segundos < 5400) return QStringLiteral("hace %1 min").arg(segundos / 60);
  return QStringLiteral("hace %1 h").arg(segundos / 3600);
}

// Origin handed to the queue panel. It is empty outside folder mode, even if a folder from before
// is still in the settings, and also when no folder has been chosen.
std::string origen_vigilado(const Ajustes& a) {
  return a.modo == "carpeta" && a.carpeta_vigilada ? texto_de_origen(*a.carpeta_vigilada)
                                                   : std::string();
}

}  // namespace

// `d` only has to live during construction: the mode, the port and the upload flag are copied
// because later repaints need them. Blocks are stacked in the order they are created, so moving a
// call moves its block on the screen.
PantallaPrincipal::PantallaPrincipal(const Datos& d, QWidget* padre)
    : Pantalla(QStringLiteral("principal"), padre),
      modo_(d.ajustes.modo),
      puerto_(d.ajustes.puerto),
      subir_activo_(d.subir_activo) {
  QFrame* p = hoja;
  kit.cabecera(p);
  // The header creates the status label, so it has to be built before pintar_interruptor() writes
  // in it.
  lbl_estado = kit.lbl_estado;
  lbl_estado->setObjectName(QStringLiteral("lbl_estado"));
  bloque_cuenta(p);
  // Any mode other than "carpeta" gets the DICOM block. Only that block creates lbl_contacto and
  // the firewall row, so whoever paints them has to allow for their absence.
  if (modo_ == "carpeta")
    bloque_carpeta(p, d.ajustes);
  else
    bloque_dicom(p, d);
  interruptor(p);
  cola_ = new PanelCola(origen_vigilado(d.ajustes), p);
  apilar(p, cola_);
  bloque_historial(p);

  kit.encabezado(p, QStringLiteral("Actividad"), QStringLiteral("≡"));
  QFrame* area = marco(p, TARJETA, BORDE);
  apilar(p, area, 10, 0, true);
  txt = new QPlainTextEdit(area);
  txt->setObjectName(QStringLiteral("txt_actividad"));
  txt->setReadOnly(true);
  txt->setAccessibleName(QStringLiteral("Actividad"));
  // Past this limit Qt drops the oldest lines from the top, so the text doesn't grow without end
  // in a program left open for days.
  txt->setMaximumBlockCount(MAX_LINEAS_ACTIVIDAD);
  txt->setFont(mono(9));
  txt->setFrameShape(QFrame::NoFrame);
  txt->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // Long paths and identifiers have no spaces to break at. They are cut anywhere, because with the
  // horizontal bar off the rest could not be reached.
  txt->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  txt->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  txt->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  txt->setMinimumHeight(120);
  // 14 px a los lados y 12 arriba y abajo; 1 px más entre líneas.
  txt->document()->setDocumentMargin(0);
  txt->setStyleSheet(
      QStringLiteral("QPlainTextEdit { background-color: %1; color: %2; border: none;"
                     " padding: 12px 14px; selection-background-color: %3; selection-color: %4; }")
          .arg(css(TARJETA), css(GRIS), css(LIMA_20), css(TEXTO)));
  apilar(area, txt, 1, 1, true);

  lbl_pie = new Texto(p, QStringLiteral("Esperando exámenes…"), fuente(T_APOYO), GRIS2, FONDO);
  lbl_pie->setObjectName(QStringLiteral("lbl_pie"));
  apilar(p, lbl_pie, 12);
  if (d.servicios_de_windows) casilla_arranque(p, d.autoarranque);
  // Goes last: it writes in the header label, the switch's text and its button, which must all
  // exist by now.
  pintar_interruptor(d.sincro);
}

void PantallaPrincipal::agregar_actividad(const std::vector<std::string>& lineas) {
  agregar_a_la_actividad(txt, lineas);
}

// ---- Lo que hay que cargar en el equipo ----

void PantallaPrincipal::bloque_dicom(QWidget* p, const Datos& d) {
  kit.encabezado(p, QStringLiteral("Configura esto en el equipo de rayos"), QStringLiteral("▤"),
                 [this] { emit cambiar_modo(); });
  kit.parrafo(p, QStringLiteral("En el software del equipo, en la pantalla de destinos DICOM, "
                                "añade un destino con estos tres datos. Es una sola vez."));
  QFrame* t = kit.tarjeta(p, 14, {16, 10});
  const std::vector<std::string>& ips = d.ips;
  // The table shows the first address only; when there are several, the paragraph below lists them
  // all, this one included.
  const QString ip = ips.empty() ? QStringLiteral("(no detectada)") : a_qt(ips.front());
  const std::vector<std::pair<QString, QString>> filas{
      {QStringLiteral("AE Title"), a_qt(d.ajustes.ae_title)},
      {QStringLiteral("IP"), ip},
      {QStringLiteral("Puerto"), QString::number(d.ajustes.puerto)}};
  for (const auto& [rotulo, valor] : filas) {
    QFrame* f = marco(t, TARJETA);
    apilar(t, f, 5, 5);
    auto* cap = new Texto(f, rotulo.toUpper(), fuente(T_MICRO), GRIS2, TARJETA);
    // Diez caracteres de ancho, como los de la letra del rótulo.
    cap->setFixedWidth(QFontMetrics(cap->font()).horizontalAdvance(QLatin1Char('0')) * 10);
    a_la_izquierda(f, cap);
    a_la_izquierda(f, new Texto(f, valor, mono(13, true), LIMA, TARJETA));
    // The lambda takes its own copy of the value, since `filas` is gone when this function returns
    // and the button can be pressed much later.
    QPushButton* copiar = boton_plano(
        f, QStringLiteral("copiar"), [this, v = valor] { kit.copiar(v); }, ACCION_EN_TARJETA,
        fuente(T_APOYO));
    // The three buttons all read "copiar"; a screen reader needs the name and value to tell them
    // apart, as in "Copiar Puerto: 104".
    copiar->setAccessibleName(QStringLiteral("Copiar %1: %2").arg(rotulo, valor));
    a_la_derecha(f, copiar);
  }
  if (ips.size() > 1) {
    QStringList todas;
    for (const std::string& una : ips) todas << a_qt(una);
    kit.parrafo(p,
                QStringLiteral("Este PC tiene más de una dirección: ") +
                    todas.join(QStringLiteral(" · ")) +
                    QStringLiteral(". Usa la que esté en la misma red que el equipo."),
                GRIS, 8);
  }
  // Created empty: pintar_contacto() fills it on each repaint.
  lbl_contacto = new Texto(p, QString(), fuente(T_APOYO), GRIS2, FONDO, 460);
  lbl_contacto->setObjectName(QStringLiteral("lbl_contacto"));
  apilar(p, lbl_contacto, 10);
  if (d.servicios_de_windows) fila_firewall(p);
}

void PantallaPrincipal::pintar_contacto(const Estado::Vista& e, double ahora) {
  // In folder mode there is no such label and nothing to paint.
  if (!lbl_contacto) return;
  if (e.contactos == 0) {
    lbl_contacto->poner(
        QStringLiteral("Ningún equipo se ha conectado todavía a este puerto. Si ya lo configuraste "
                       "y el botón Verify falla, el problema está antes: firewall, IP o puerto."),
        GRIS2);
    return;
  }
  // `ahora` and the last contact must come from the same clock, in seconds. With no time recorded
  // it counts as just now.
  const double desde = e.ultimo_contacto ? ahora - *e.ultimo_contacto : 0;
  // If the clock was set back the difference is negative and is taken as 0. A difference of 125.7
  // becomes 125 and reads "hace 2 min".
  const QString cuando = hace(static_cast<long long>(std::floor(std::max(desde, 0.0))));
  // A recorded failure wins over the connection count, so the person sees the reason before any
  // good news. Both texts go in one arg() call: a "%2" inside the failure message is left as it is
  // instead of being replaced.
  if (e.ultimo_fallo_dicom) {
    lbl_contacto->poner(QStringLiteral("⚠  %1 (%2). Mira la actividad de abajo: dice qué quiso "
                                       "mandar y por qué no se aceptó.")
                            .arg(a_qt(*e.ultimo_fallo_dicom), cuando),
                        AMBAR);
    return;
  }
  // The name is the one the equipment announces, and it may be missing or empty; then the sentence
  // says "un equipo".
  const QString quien =
      e.ultimo_ae && !e.ultimo_ae->empty() ? a_qt(*e.ultimo_ae) : QStringLiteral("un equipo");
  lbl_contacto->poner(
      QStringLiteral("✓  %1 se conectó %2 · %3 desde que abrió el programa")
          .arg(quien, cuando,
               cantidad(e.contactos, QStringLiteral("conexión"), QStringLiteral("conexiones"))),
      GRIS);
}

// ---- La carpeta vigilada ----

void PantallaPrincipal::bloque_carpeta(QWidget* p, const Ajustes& a) {
  // carpeta_exportada changes only the heading and the explanation; the path, its button and the
  // cutoff notice below are the same in both cases.
  kit.encabezado(p,
                 a.carpeta_exportada ? QStringLiteral("Carpeta de exportación")
                                     : QStringLiteral("Carpeta del equipo"),
                 QStringLiteral("🗀"), [this] { emit cambiar_modo(); });
  kit.parrafo(p, a.carpeta_exportada
                     ? QStringLiteral("Exporta aquí los exámenes desde tu software y se suben "
                                      "solos. Mientras nadie exporte, no va a aparecer nada — y "
                                      "eso es lo normal, no un fallo.")
                     : QStringLiteral("El programa mira esta carpeta y sube lo que aparezca de "
                                      "ahora en adelante. Solo lee: nunca mueve ni borra nada, "
                                      "porque es la biblioteca del propio equipo."));
  QFrame* t = kit.tarjeta(p, 14, {16, 12});
  QFrame* f = fila(t, TARJETA);
  auto* ruta = a.carpeta_vigilada
                   ? new Texto(f, a_qt(utf8_de_ruta(*a.carpeta_vigilada)), mono(9), LIMA, TARJETA)
                   : new Texto(f, QStringLiteral("Ninguna elegida"), mono(9), GRIS2, TARJETA);
  a_la_izquierda(f, ruta, 0, true);
  a_la_derecha(f, boton_plano(
                      f, QStringLiteral("elegir otra…"), [this] { emit elegir_carpeta(); },
                      ACCION_EN_TARJETA, fuente(T_APOYO)));
  // An empty text means there is no cutoff date, and the notice turns amber to ask for the folder
  // again.
  if (!a.desde_texto.empty()) {
    kit.parrafo(p,
                QStringLiteral("Solo lo guardado después del %1. Lo anterior se ignora.")
                    .arg(fecha_legible(a.desde_texto)),
                GRIS, 8);
  } else {
    kit.parrafo(p,
                QStringLiteral("⚠ Sin fecha de corte: se va a subir TODO lo que haya en la "
                               "carpeta. Elige la carpeta de nuevo para poner la marca."),
                AMBAR, 8);
  }
}

// ---- El interruptor de sincronización ----

void PantallaPrincipal::interruptor(QWidget* p) {
  QFrame* t = kit.tarjeta(p, 18, {16, 12});
  QFrame* f = fila(t, TARJETA);
  lbl_sincro = new Texto(f, QString(), fuente(T_APOYO), GRIS, TARJETA, 330);
  lbl_sincro->setObjectName(QStringLiteral("lbl_sincro"));
  a_la_izquierda(f, lbl_sincro, 0, true);
  // The button only emits the request. Its text and colours change when the window has saved the
  // new state and calls pintar_interruptor(), so a failed save leaves the switch as it was.
  btn_sincro = boton_plano(
      f, QString(), [this] { emit alternar_sincro(); }, {}, fuente(T_BOTON));
  btn_sincro->setObjectName(QStringLiteral("btn_sincro"));
  // Un respiro entre el texto partido y el botón, que con "Activar sincronización" es ancho.
  a_la_derecha(f, btn_sincro, 0, 12);
}

// Paints the switch, its sentence, the Enter target and the header status from one value. It
// changes no setting: it is called when the screen is built and after each toggle.
void PantallaPrincipal::pintar_interruptor(bool encendido) {
  if (encendido) {
    btn_sincro->setText(QStringLiteral("Detener"));
    pintar_boton(btn_sincro, EstiloBoton{TARJETA, TEXTO, BORDE, TEXTO, BORDE, 18, 9});
    lbl_sincro->poner(QStringLiteral("Sincronización activa. Los exámenes nuevos se suben solos."),
                      GRIS);
  } else {
    btn_sincro->setText(QStringLiteral("Activar sincronización"));
    pintar_boton(btn_sincro,
                 EstiloBoton{LIMA, SOBRE_LIMA, LIMA_ACTIVO, SOBRE_LIMA, std::nullopt, 18, 9});
    lbl_sincro->poner(
        QStringLiteral("Sincronización detenida. No se sube nada hasta que la actives."), AMBAR);
  }
  // pintar_estado() reads this on each tick, so the header agrees with the switch between toggles.
  encendido_ = encendido;
  // Enter activa la sincronización; detenerla pide el botón mismo, nunca un Enter perdido.
  por_defecto(encendido ? nullptr : btn_sincro);
  // Has to follow poner(), because it copies the sentence just written.
  btn_sincro->setAccessibleDescription(lbl_sincro->text());
  // With uploads off the header says test mode whatever the switch says, and pintar_estado()
  // respects it by returning early.
  if (!subir_activo_)
    lbl_estado->poner(QStringLiteral("● Modo prueba"), AMBAR);
  else if (encendido)
    lbl_estado->poner(QStringLiteral("● Sincronizando"), LIMA);
  else
    lbl_estado->poner(QStringLiteral("● Detenido"), AMBAR);
}

void PantallaPrincipal::pintar_estado(const Estado::Vista& e, bool heredados_permitidos) {
  // Sin motor (todavía no arrancó, o se detuvo por una falla que ya dice la actividad) queda lo
  // que dice el interruptor.
  const Salud salud = salud_de(e, heredados_permitidos);
  // The order of the checks is the priority: needing attention wins even with the switch off, then
  // the switch, then the lost connection. With the switch off and no network, for example, the
  // header says "Detenido".
  if (!subir_activo_ || salud == Salud::apagado) return;
  if (salud == Salud::necesita_atencion) {
    lbl_estado->poner(QStringLiteral("● Necesita atención"), ROJO);
  } else if (!encendido_) {
    // El interruptor manda aunque el motor recién lo vea en su próxima pasada.
    lbl_estado->poner(QStringLiteral("● Detenido"), AMBAR);
  } else if (e.sin_conexion_desde) {
    // The stored moment is in seconds since the epoch; the cast drops the fraction. Both parts are
    // padded to two digits, so five past nine reads "09:05".
    std::tm tm = plataforma::hora_local(static_cast<std::time_t>(*e.sin_conexion_desde));
    lbl_estado->poner(QStringLiteral("● Sin conexión desde las %1:%2")
                          .arg(tm.tm_hour, 2, 10, QLatin1Char('0'))
                          .arg(tm.tm_min, 2, 10, QLatin1Char('0')),
                      ROJO);
  } else {
    lbl_estado->poner(QStringLiteral("● Sincronizando"), LIMA);
  }
}

// ---- Lo subido ----

void PantallaPrincipal::bloque_historial(QWidget* p) {
  // The frame takes its place between the queue and the activity from the start, hidden. The
  // history arrives later, and pintar_historial() can fill it without disturbing the order.
  marco_historial = marco(p, FONDO);
  marco_historial->setObjectName(QStringLiteral("marco_historial"));
  auto* caja = new QVBoxLayout(marco_historial);
  caja->setContentsMargins(0, 0, 0, 0);
  caja->setSpacing(0);
  apilar(p, marco_historial);
  marco_historial->hide();
}

void PantallaPrincipal::pintar_historial(const std::vector<EntradaHistorial>& entradas) {
  auto* caja = qobject_cast<QBoxLayout*>(marco_historial->layout());
  // takeAt(0) shifts the rest down and returns null when nothing is left. The layout item passes
  // to the caller and doesn't own its widget, so each is released separately; deleteLater() waits
  // for the event loop, in case one of those widgets is still handling a click.
  while (QLayoutItem* item = caja->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  // The old rows are already gone at this point, so an empty history hides the heading too.
  if (entradas.empty()) {
    marco_historial->hide();
    return;
  }
  kit.encabezado(marco_historial, QStringLiteral("Subidos"), QStringLiteral("✓"));
  QFrame* t = kit.tarjeta(marco_historial, 10, {14, 10});
  for (const EntradaHistorial& h : entradas) {
    QFrame* f = marco(t, TARJETA);
    apilar(t, f, 3, 3);
    // Un nombre largo se corta con "…" (entero al pasar el puntero); la fecha y "abrir" quedan.
    auto* nombre = new Texto(f, a_qt(h.paciente), fuente(T_APOYO), TEXTO2, TARJETA);
    nombre->setObjectName(QStringLiteral("nombre_subido"));
    nombre->cortar_con_puntos();
    a_la_izquierda(f, nombre);
    bool es_numero = false;
    // The count is stored as text. If it is a number, cantidad() picks singular or plural; if not,
    // the text is shown as it came, followed by "cortes".
    const long long cortes = a_qt(h.cortes).toLongLong(&es_numero);
    auto* cuando = new Texto(
        f,
        QStringLiteral("%1  ·  %2")
            .arg(fecha_legible(h.cuando),
                 es_numero ? cantidad(cortes, QStringLiteral("corte"), QStringLiteral("cortes"))
                           : a_qt(h.cortes) + QStringLiteral(" cortes")),
        fuente(8), GRIS2, TARJETA);
    cuando->setObjectName(QStringLiteral("cuando_subido"));
    // Fixing the minimum at the full width makes the name give way when space is short, not the
    // date.
    cuando->setMinimumWidth(cuando->sizeHint().width());
    a_la_izquierda(f, cuando, 10);
    if (!h.url.empty()) {
      // The address is copied into the lambda because the window replaces its list of entries on
      // each new read. A row without an address gets no button.
      QPushButton* abrir = boton_plano(
          f, QStringLiteral("abrir"), [this, url = h.url] { emit abrir_enlace(url); },
          EstiloBoton{TARJETA, LIMA, TARJETA, LIMA_VIVO, std::nullopt}, fuente(T_APOYO));
      abrir->setAccessibleName(QStringLiteral("Abrir ") + a_qt(h.paciente));
      a_la_derecha(f, abrir);
    }
  }
  marco_historial->show();
}

// ---- Cada 200 ms ----

void PantallaPrincipal::pintar(const Estado::Vista& e, double ahora, bool heredados_permitidos) {
  // The panel, the contact line, the header and the footer all use the same copy `e`, so they
  // can't contradict each other within a tick.
  cola_->pintar(e, heredados_permitidos, ahora);
  pintar_contacto(e, ahora);
  pintar_estado(e, heredados_permitidos);
  QStringList partes;
  // Los errores son estudios, no intentos: uno que falló tres veces es uno.
  const auto con_error = static_cast<long long>(e.con_error.size());
  // Uploads are named even at zero if there are errors: with none uploaded and two failed it reads
  // "0 subidos · 2 con error".
  if (e.subidos != 0 || con_error != 0) {
    partes << cantidad(e.subidos, QStringLiteral("subido"), QStringLiteral("subidos"));
    if (con_error != 0) partes << QStringLiteral("%1 con error").arg(con_error);
  }
  if (e.ultima_revision) {
    std::tm tm = plataforma::hora_local(static_cast<std::time_t>(*e.ultima_revision));
    partes << QStringLiteral("última revisión %1:%2:%3")
                  .arg(tm.tm_hour, 2, 10, QLatin1Char('0'))
                  .arg(tm.tm_min, 2, 10, QLatin1Char('0'))
                  .arg(tm.tm_sec, 2, 10, QLatin1Char('0'));
  } else if (modo_ == "carpeta") {
    partes << QStringLiteral("todavía sin revisar la carpeta…");
  }
  // A full footer looks like "3 subidos · 1 con error · última revisión 09:05:07". With no parts,
  // it goes back to the waiting text.
  lbl_pie->poner(
      partes.isEmpty() ? QStringLiteral("Esperando exámenes…") : partes.join(QStringLiteral(" · ")),
      GRIS2);
}

// ---- Lo que la ventana hace con la pantalla principal ----

void Ventana::pantalla_principal() {
  // The auto-start state is only queried where there are Windows services; elsewhere the && stops
  // before the call.
  auto* p = new PantallaPrincipal({ajustes, costuras.ips_locales(), _con_servicios_de_windows(),
                                   _con_servicios_de_windows() && _autoarranque_activo(),
                                   subir_activo, fuentes->sincro.puesta()},
                                  contenido);
  _principal = p;
  QObject::connect(p, &PantallaPrincipal::cambiar_modo, p, [this] { pantalla_modo(); });
  QObject::connect(p, &PantallaPrincipal::elegir_carpeta, p,
                   [this] { elegir_modo("carpeta", std::nullopt); });
  QObject::connect(p, &PantallaPrincipal::desconectar, p, [this] { _desconectar(); });
  QObject::connect(p, &PantallaPrincipal::alternar_sincro, p, [this] { _alternar_sincro(); });
  QObject::connect(p, &PantallaPrincipal::permitir_firewall, p, [this] { _abrir_firewall(); });
  QObject::connect(p, &PantallaPrincipal::arranque_cambiado, p,
                   [this](bool activo) { _cambiar_arranque(activo); });
  QObject::connect(p, &PantallaPrincipal::abrir_enlace, p, [this](const std::string& url) {
    // An exception must not leave a slot and reach Qt's event loop. If the browser can't be
    // opened, it is only noted in the log.
    try {
      costuras.abrir_navegador(url);
    } catch (...) {
      log().debug("  no se pudo abrir el enlace del historial: " + texto_de_la_falla());
    }
  });
  PanelCola* panel = p->cola();
  QObject::connect(panel, &PanelCola::abrir_registro, p, [this] { _abrir_registro(); });
  QObject::connect(panel, &PanelCola::aceptar_heredados, p, [this] { _aceptar_heredados(); });
  QObject::connect(panel, &PanelCola::descartar_todos, p, [this] { _descartar_cola(); });
  QObject::connect(panel, &PanelCola::deshacer, p, [this] { _deshacer_descarte(); });
  QObject::connect(panel, &PanelCola::ver_descartados, p, [this] { _ver_descartados(); });
  QObject::connect(panel, &PanelCola::descartar, p,
                   [this](const QString& clave) { _descartar_uno(clave.toStdString()); });
  // Shown before painting, because _pintar_pie() and the history callback only paint a main screen
  // that _a_la_vista() returns.
  _mostrar(p);

  // An account already known is painted at once; otherwise it is requested.
  if (_cuenta)
    p->pintar_cuenta(*_cuenta, a_qt(_nombre_del_pc()));
  else
    _mirar_cuenta();
  // Same conditions under which bloque_dicom() created the firewall row.
  if (_con_servicios_de_windows() && ajustes.modo != "carpeta") _pintar_firewall();
  // Con lo ya leído se pinta en el acto; si el motor subió algo desde entonces, o nunca se leyó,
  // se lee de nuevo en un hilo de fondo y se vuelve a pintar al llegar.
  if (_historial) p->pintar_historial(*_historial);
  if (!_historial || _historial_de != EST.subidos()) _leer_historial();

  // Pintada ya, sin esperar al primer tick: nada de "Cola vacía" por 200 ms con la cola llena.
  _pintar_pie();
  // The screen is built anew on each visit, but the drain must start only once. The timer hangs
  // from `root`, not from the screen, so leaving the screen doesn't cancel it.
  if (!_drenando) {
    _drenando = true;
    QTimer::singleShot(TICK_DRENAJE, root, [this] { vaciar_cola(); });
  }
}

// In both directions the setting is saved first, and only then do the flag and the settings in
// memory change. If saving fails, the switch keeps its state, and what is on disk still matches
// what the engine does.
void Ventana::_alternar_sincro() {
  if (fuentes->sincro.puesta()) {
    if (!_guardar("activo", "no")) return;
    fuentes->sincro.quitar();
    ajustes.activo = false;
    cola->poner("⏸ sincronización detenida — no se sube ni se lee la carpeta");
  } else {
    if (!_guardar("activo", "si")) return;
    fuentes->sincro.poner();
    ajustes.activo = true;
    cola->poner("▶ sincronización activada");
  }
  if (auto* p = _a_la_vista(_principal)) p->pintar_interruptor(fuentes->sincro.puesta());
  _pintar_menu_de_bandeja();
}

void Ventana::_leer_historial() {
  // One read at a time. _pintar_pie() may call on every tick while the read lasts, and those calls
  // end here.
  if (_leyendo_historial) return;
  _leyendo_historial = true;
  // Noted before reading, not after. If the count is 4 and a fifth upload ends during the read,
  // _historial_de stays at 4, differs from 5 on the next tick and the history is read again.
  const int pedido = EST.subidos();
  Encargo en_la_ventana = encargo();
  auto al_cerrar = cerrando;
  // The background thread works with copies of the folder and the closing flag; members of the
  // window are only touched in the function handed to `en_la_ventana`.
  const bool lanzado = _lanzar([this, en_la_ventana, al_cerrar, pedido, carpeta = base] {
    auto entradas = leer_historial(carpeta, PanelCola::MAX_EN_LISTA);
    // If the window began closing during the read, the result is dropped instead of being handed
    // to it.
    if (al_cerrar->puesta()) return;
    en_la_ventana([this, pedido, entradas = std::move(entradas)] {
      _leyendo_historial = false;
      _historial = entradas;
      _historial_de = pedido;
      // The person may have gone to another screen meanwhile. The entries are kept anyway, and
      // pantalla_principal() paints them on return.
      if (auto* p = _a_la_vista(_principal)) p->pintar_historial(*_historial);
    });
  });
  if (!lanzado) {
    // No se vuelve a intentar en cada tick: hasta la próxima subida.
    _leyendo_historial = false;
    _historial_de = pedido;
  }
}

void Ventana::_pintar_pie() {
  PantallaPrincipal* p = _a_la_vista(_principal);
  // With another screen in view nothing below runs, neither the tray nor the account refresh.
  if (!p) return;
  // Una sola copia, bajo el candado del estado; se pinta con el candado ya suelto.
  const Estado::Vista e = EST.vista();
  p->pintar(e, costuras.reloj(), fuentes->heredados_ok.load());
  _avisar_parada(e);
  _pintar_bandeja(e);
  _refrescar_cuenta(e.subidos);
  // The expired undo is cleared before the panel is told, so the offer disappears in this same
  // tick.
  if (!_deshacer.empty() && costuras.reloj() >= _deshacer_hasta) _deshacer.clear();
  p->cola()->ofrecer_deshacer(!_deshacer.empty());
  // Lo subido se vuelve a leer cuando el motor cuenta una subida más (el historial ya la tiene).
  if (e.subidos != _historial_de) _leer_historial();
}

}  // namespace zure::interfaz
