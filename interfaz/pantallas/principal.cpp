// La pantalla principal, de arriba abajo como la lee la clínica: la cabecera con su estado, la
// cuenta (cuenta.cpp), lo que hay que cargar en el equipo o la carpeta vigilada, el cortafuegos
// (cortafuegos_y_arranque.cpp), el interruptor de sincronización, la cola (panel_cola.cpp), lo
// subido, la actividad, el pie con el resumen y el arranque con Windows.
//
// Cada 200 ms el drenaje llama a `_pintar_pie`, que lee el estado del motor una sola vez y pinta
// con esa copia. Lo que necesita archivos o red (la cuenta, el historial) se pide a un hilo de
// fondo, y solo cuando su fuente cambió.

#include <cmath>
#include <ctime>

#include <QBoxLayout>
#include <QScrollBar>
#include <QTimer>

#include "interfaz/ventana.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure::interfaz {

namespace {

// "copiar", "elegir otra…": acciones de texto dentro de una tarjeta.
constexpr EstiloBoton ACCION_EN_TARJETA{TARJETA, GRIS2, TARJETA, LIMA, std::nullopt};
constexpr Color LIMA_ACTIVO{0xb7f14a};

// "hace 12 s", "hace 3 min", "hace 2 h", de los segundos enteros desde el último contacto.
QString hace(long long segundos) {
  if (segundos < 90) return QStringLiteral("hace %1 s").arg(segundos);
  if (segundos < 5400) return QStringLiteral("hace %1 min").arg(segundos / 60);
  return QStringLiteral("hace %1 h").arg(segundos / 3600);
}

}  // namespace

void Ventana::pantalla_principal() {
  QFrame* p = limpiar();
  cabecera(p);
  _bloque_cuenta(p);
  lbl_contacto = nullptr;
  marco_fw = nullptr;
  lbl_fw = nullptr;
  btn_fw = nullptr;
  if (modo == "carpeta")
    _bloque_carpeta(p);
  else
    _bloque_dicom(p);
  _interruptor(p);
  _bloque_cola(p);
  _bloque_historial(p);

  encabezado(p, QStringLiteral("Actividad"), QStringLiteral("≡"));
  QFrame* area = marco(p, TARJETA, BORDE);
  apilar(p, area, 10, 0, true);
  auto* texto = new QPlainTextEdit(area);
  txt = texto;
  texto->setReadOnly(true);
  texto->setMaximumBlockCount(MAX_LINEAS_ACTIVIDAD);
  texto->setFont(mono(9));
  texto->setFrameShape(QFrame::NoFrame);
  texto->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  texto->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  texto->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  texto->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  texto->setMinimumHeight(120);
  // 14 px a los lados y 12 arriba y abajo; 1 px más entre líneas.
  texto->document()->setDocumentMargin(0);
  texto->setStyleSheet(
      QStringLiteral("QPlainTextEdit { background-color: %1; color: %2; border: none;"
                     " padding: 12px 14px; selection-background-color: %3; selection-color: %4; }")
          .arg(css(TARJETA), css(GRIS), css(LIMA_20), css(TEXTO)));
  apilar(area, texto, 1, 1, true);

  lbl_pie = new Texto(p, QStringLiteral("Esperando exámenes…"), fuente(T_APOYO), GRIS2, FONDO);
  apilar(p, lbl_pie, 12);
  var_arranque = nullptr;
  _casilla_arranque(p);

  // Pintada ya, sin esperar al primer tick: nada de "Cola vacía" por 200 ms con la cola llena.
  _pintar_pie();
  if (!_drenando) {
    _drenando = true;
    QTimer::singleShot(TICK_DRENAJE, root, [this] { vaciar_cola(); });
  }
}

// ---- Lo que hay que cargar en el equipo ----

void Ventana::_bloque_dicom(QWidget* p) {
  encabezado(p, QStringLiteral("Configura esto en el equipo de rayos"), QStringLiteral("▤"),
             [this] { pantalla_modo(); });
  parrafo(p, QStringLiteral("En el software del equipo, en la pantalla de destinos DICOM, agrega "
                            "un destino con estos tres datos. Es una sola vez."));
  QFrame* t = tarjeta(p, 14, {16, 10});
  const std::vector<std::string> ips = costuras.ips_locales();
  const QString ip = ips.empty() ? QStringLiteral("(no detectada)") : a_qt(ips.front());
  const std::vector<std::pair<QString, QString>> filas{
      {QStringLiteral("AE Title"), a_qt(ae_title)},
      {QStringLiteral("IP"), ip},
      {QStringLiteral("Puerto"), QString::number(puerto)}};
  for (const auto& [rotulo, valor] : filas) {
    QFrame* f = marco(t, TARJETA);
    apilar(t, f, 5, 5);
    auto* cap = new Texto(f, rotulo.toUpper(), fuente(T_MICRO), GRIS2, TARJETA);
    // Diez caracteres de ancho, como los de la letra del rótulo.
    cap->setFixedWidth(QFontMetrics(cap->font()).horizontalAdvance(QLatin1Char('0')) * 10);
    a_la_izquierda(f, cap);
    a_la_izquierda(f, new Texto(f, valor, mono(13, true), LIMA, TARJETA));
    a_la_derecha(f, boton_plano(
                        f, QStringLiteral("copiar"), [this, v = valor] { copiar(v); },
                        ACCION_EN_TARJETA, fuente(T_APOYO)));
  }
  if (ips.size() > 1) {
    QStringList todas;
    for (const std::string& una : ips) todas << a_qt(una);
    parrafo(p,
            QStringLiteral("Este PC tiene más de una dirección: ") +
                todas.join(QStringLiteral(" · ")) +
                QStringLiteral(". Usa la que esté en la misma red que el equipo."),
            GRIS, 8);
  }
  lbl_contacto = new Texto(p, QString(), fuente(T_APOYO), GRIS2, FONDO, 460);
  apilar(p, lbl_contacto, 10);
  _pintar_contacto(EST.vista());
  _fila_firewall(p);
}

void Ventana::_pintar_contacto(const Estado::Vista& e) {
  if (!_a_la_vista(lbl_contacto)) return;
  if (e.contactos == 0) {
    lbl_contacto->poner(
        QStringLiteral("Ningún equipo se ha conectado todavía a este puerto. Si ya lo configuraste "
                       "y el botón Verify falla, el problema está antes: firewall, IP o puerto."),
        GRIS2);
    return;
  }
  const double desde = e.ultimo_contacto ? costuras.reloj() - *e.ultimo_contacto : 0;
  const QString cuando = hace(static_cast<long long>(std::floor(std::max(desde, 0.0))));
  if (e.ultimo_fallo_dicom) {
    lbl_contacto->poner(QStringLiteral("⚠  %1 (%2). Mira la actividad de abajo: dice qué quiso "
                                       "mandar y por qué no se aceptó.")
                            .arg(a_qt(*e.ultimo_fallo_dicom), cuando),
                        AMBAR);
    return;
  }
  const QString quien =
      e.ultimo_ae && !e.ultimo_ae->empty() ? a_qt(*e.ultimo_ae) : QStringLiteral("un equipo");
  lbl_contacto->poner(
      QStringLiteral("✓  %1 se conectó %2 · %3 conexión(es) desde que abrió el programa")
          .arg(quien, cuando)
          .arg(e.contactos),
      GRIS);
}

// ---- La carpeta vigilada ----

void Ventana::_bloque_carpeta(QWidget* p) {
  encabezado(p,
             carpeta_exportada ? QStringLiteral("Carpeta de exportación")
                               : QStringLiteral("Carpeta del equipo"),
             QStringLiteral("🗀"), [this] { pantalla_modo(); });
  parrafo(p, carpeta_exportada
                 ? QStringLiteral("Exporta aquí los exámenes desde tu software y se suben solos. "
                                  "Mientras nadie exporte, no va a aparecer nada — y eso es lo "
                                  "normal, no un fallo.")
                 : QStringLiteral("El programa mira esta carpeta y sube lo que aparezca de ahora "
                                  "en adelante. Solo lee: nunca mueve ni borra nada, porque es la "
                                  "biblioteca del propio equipo."));
  QFrame* t = tarjeta(p, 14, {16, 12});
  QFrame* f = fila(t, TARJETA);
  auto* ruta = carpeta_vigilada
                   ? new Texto(f, a_qt(utf8_de_ruta(*carpeta_vigilada)), mono(9), LIMA, TARJETA)
                   : new Texto(f, QStringLiteral("Ninguna elegida"), mono(9), GRIS2, TARJETA);
  a_la_izquierda(f, ruta, 0, true);
  a_la_derecha(
      f, boton_plano(
             f, QStringLiteral("elegir otra…"), [this] { elegir_modo("carpeta", std::nullopt); },
             ACCION_EN_TARJETA, fuente(T_APOYO)));
  if (!desde_texto.empty()) {
    parrafo(p,
            QStringLiteral("Solo lo guardado después del %1. Lo anterior se ignora.")
                .arg(a_qt(desde_texto).replace(QLatin1Char('T'), QStringLiteral(" a las "))),
            GRIS, 8);
  } else {
    parrafo(p,
            QStringLiteral("⚠ Sin fecha de corte: se va a subir TODO lo que haya en la carpeta. "
                           "Elige la carpeta de nuevo para poner la marca."),
            AMBAR, 8);
  }
}

// ---- El interruptor de sincronización ----

void Ventana::_interruptor(QWidget* p) {
  QFrame* t = tarjeta(p, 18, {16, 12});
  QFrame* f = fila(t, TARJETA);
  lbl_sincro = new Texto(f, QString(), fuente(T_APOYO), GRIS, TARJETA, 330);
  a_la_izquierda(f, lbl_sincro, 0, true);
  btn_sincro = boton_plano(
      f, QString(), [this] { _alternar_sincro(); }, {}, fuente(T_BOTON));
  btn_sincro->setFocusPolicy(Qt::NoFocus);
  // Un respiro entre el texto partido y el botón, que con "Activar sincronización" es ancho.
  a_la_derecha(f, btn_sincro, 0, 12);
  _pintar_interruptor();
}

void Ventana::_pintar_interruptor() {
  const bool encendido = fuentes->sincro.puesta();
  if (!_a_la_vista(btn_sincro)) return;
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
  if (!_a_la_vista(lbl_estado)) return;
  if (!subir_activo)
    lbl_estado->poner(QStringLiteral("● Modo prueba"), AMBAR);
  else if (encendido)
    lbl_estado->poner(QStringLiteral("● Sincronizando"), LIMA);
  else
    lbl_estado->poner(QStringLiteral("● Detenido"), AMBAR);
}

void Ventana::_alternar_sincro() {
  if (fuentes->sincro.puesta()) {
    if (!_guardar("activo", "no")) return;
    fuentes->sincro.quitar();
    activo = false;
    cola->poner("⏸ sincronización detenida — no se sube ni se lee la carpeta");
  } else {
    if (!_guardar("activo", "si")) return;
    fuentes->sincro.poner();
    activo = true;
    cola->poner("▶ sincronización activada");
  }
  _pintar_interruptor();
}

// ---- Lo subido ----

void Ventana::_bloque_historial(QWidget* p) {
  marco_historial = marco(p, FONDO);
  auto* caja = new QVBoxLayout(marco_historial);
  caja->setContentsMargins(0, 0, 0, 0);
  caja->setSpacing(0);
  apilar(p, marco_historial);
  // Con lo ya leído se pinta en el acto; si el motor subió algo desde entonces, o nunca se leyó,
  // se lee de nuevo en un hilo de fondo y se vuelve a pintar al llegar.
  _pintar_historial();
  if (!_historial || _historial_de != EST.subidos()) _leer_historial();
}

void Ventana::_leer_historial() {
  if (_leyendo_historial) return;
  _leyendo_historial = true;
  const int pedido = EST.subidos();
  Encargo en_la_ventana = encargo();
  auto al_cerrar = cerrando;
  const bool lanzado = _lanzar([this, en_la_ventana, al_cerrar, pedido, carpeta = base] {
    auto entradas = leer_historial(carpeta, MAX_EN_LISTA);
    if (al_cerrar->puesta()) return;
    en_la_ventana([this, pedido, entradas = std::move(entradas)] {
      _leyendo_historial = false;
      _historial = entradas;
      _historial_de = pedido;
      _pintar_historial();
    });
  });
  if (!lanzado) {
    // No se vuelve a intentar en cada tick: hasta la próxima subida.
    _leyendo_historial = false;
    _historial_de = pedido;
  }
}

void Ventana::_pintar_historial() {
  if (!_a_la_vista(marco_historial)) return;
  auto* caja = qobject_cast<QBoxLayout*>(marco_historial->layout());
  while (QLayoutItem* item = caja->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  // Sin nada subido, la sección no está: ni título ni tarjeta.
  if (!_historial || _historial->empty()) {
    marco_historial->hide();
    return;
  }
  encabezado(marco_historial, QStringLiteral("Subidos"), QStringLiteral("✓"));
  QFrame* t = tarjeta(marco_historial, 10, {14, 10});
  for (const EntradaHistorial& h : *_historial) {
    QFrame* f = marco(t, TARJETA);
    apilar(t, f, 3, 3);
    a_la_izquierda(f, new Texto(f, a_qt(h.paciente), fuente(T_APOYO), TEXTO2, TARJETA));
    a_la_izquierda(
        f,
        new Texto(f, QStringLiteral("%1  ·  %2 cortes").arg(a_qt(h.cuando), a_qt(h.cortes)),
                  fuente(8), GRIS2, TARJETA),
        10);
    if (!h.url.empty()) {
      a_la_derecha(
          f, boton_plano(
                 f, QStringLiteral("abrir"),
                 [this, url = h.url] {
                   try {
                     costuras.abrir_navegador(url);
                   } catch (...) {
                   }
                 },
                 EstiloBoton{TARJETA, LIMA, TARJETA, LIMA_VIVO, std::nullopt}, fuente(T_APOYO)));
    }
  }
  marco_historial->show();
}

// ---- Cada 200 ms ----

void Ventana::_pintar_pie() {
  if (!_a_la_vista(lbl_pie)) return;
  // Una sola copia, bajo el candado del estado; se pinta con el candado ya suelto.
  const Estado::Vista e = EST.vista();
  _pintar_cola(e);
  _pintar_contacto(e);
  _pintar_bandeja(e);
  QStringList partes;
  if (e.subidos != 0 || e.fallidos != 0) {
    partes << QStringLiteral("%1 subidos").arg(e.subidos);
    if (e.fallidos != 0) partes << QStringLiteral("%1 con error").arg(e.fallidos);
  }
  if (e.ultima_revision) {
    std::tm tm = plataforma::hora_local(static_cast<std::time_t>(*e.ultima_revision));
    partes << QStringLiteral("última revisión %1:%2:%3")
                  .arg(tm.tm_hour, 2, 10, QLatin1Char('0'))
                  .arg(tm.tm_min, 2, 10, QLatin1Char('0'))
                  .arg(tm.tm_sec, 2, 10, QLatin1Char('0'));
  } else if (modo == "carpeta") {
    partes << QStringLiteral("todavía sin revisar la carpeta…");
  }
  lbl_pie->poner(
      partes.isEmpty() ? QStringLiteral("Esperando exámenes…") : partes.join(QStringLiteral(" · ")),
      GRIS2);
  // Lo subido se vuelve a leer cuando el motor cuenta una subida más (el historial ya la tiene).
  if (e.subidos != _historial_de) _leer_historial();
}

}  // namespace zure::interfaz
