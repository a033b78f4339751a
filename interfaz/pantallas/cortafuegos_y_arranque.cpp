// Lo de la pantalla principal que existe solo en Windows: la fila del cortafuegos (si deja entrar
// al equipo por el puerto DICOM, y el botón que pide permiso de administrador para abrirlo) y la
// casilla del arranque con Windows. Se compila en todo sistema y se arma solo donde hay esos
// servicios (sistema::servicios_de_windows): en los demás no hay fila ni casilla.
//
// La comprobación del cortafuegos (se le pregunta a Windows) corre en un hilo de fondo y su
// respuesta se pinta al llegar, con el motivo: la ventana no se congela mientras tanto.

#include <QSignalBlocker>
#include <QTimer>

#include "interfaz/ventana.hpp"
#include "sistema/sistema.hpp"

namespace zure::interfaz {

namespace {

constexpr std::chrono::milliseconds ESPERA_TRAS_PERMISO{2500};

}  // namespace

bool Ventana::_con_servicios_de_windows() const {
  return costuras.servicios_de_windows.value_or(sistema::servicios_de_windows());
}

void Ventana::_fila_firewall(QWidget* p) {
  if (!_con_servicios_de_windows()) return;
  marco_fw = fila(p, FONDO, 12);
  lbl_fw = new Texto(marco_fw, QStringLiteral("Comprobando el firewall…"), fuente(T_APOYO), GRIS2,
                     FONDO, 330);
  a_la_izquierda(marco_fw, lbl_fw, 0, true);
  btn_fw = boton_plano(
      marco_fw, QStringLiteral("Permitir en el firewall"), [this] { _abrir_firewall(); },
      EstiloBoton{TARJETA, TEXTO2, HOVER, TEXTO, BORDE, 12, 6}, fuente(T_APOYO));
  a_la_derecha(marco_fw, btn_fw);
  _pintar_firewall();
}

void Ventana::_pintar_firewall() {
  if (!_a_la_vista(lbl_fw)) return;
  Encargo en_la_ventana = encargo();
  auto al_cerrar = cerrando;
  _lanzar([this, en_la_ventana, al_cerrar, mirar = costuras.firewall_abierto, p = puerto] {
    sistema::Cortafuegos estado;
    try {
      estado = mirar(p);
    } catch (...) {
      // La costura no debería lanzar; si lo hace, es que no se sabe.
      estado = {};
    }
    if (!al_cerrar->puesta()) en_la_ventana([this, estado] { _mostrar_firewall(estado); });
  });
}

void Ventana::_mostrar_firewall(const sistema::Cortafuegos& estado) {
  if (!_a_la_vista(lbl_fw)) return;
  // El motivo, en una línea aparte: qué regla, qué red o qué no contestó Windows.
  const QString motivo = estado.motivo.empty()
                             ? QString()
                             : QStringLiteral("\n(%1)").arg(QString::fromStdString(estado.motivo));
  if (!estado.abierto) {
    lbl_fw->poner(QStringLiteral("No se pudo comprobar el firewall.") + motivo, GRIS2);
  } else if (*estado.abierto) {
    lbl_fw->poner(QStringLiteral("Firewall: el puerto %1 está permitido.").arg(puerto) + motivo,
                  GRIS2);
    btn_fw->setText(QStringLiteral("Volver a aplicar"));
  } else {
    lbl_fw->poner(QStringLiteral("Windows está bloqueando el puerto. El equipo no va a poder "
                                 "conectarse.") +
                      motivo,
                  AMBAR);
    btn_fw->setText(QStringLiteral("Permitir en el firewall"));
  }
}

void Ventana::_abrir_firewall() {
  bool pedido = false;
  try {
    pedido = costuras.abrir_firewall(puerto);
  } catch (...) {
    pedido = false;
  }
  if (!pedido) {
    cola->poner(
        "✗ no se pudo pedir permiso de administrador para el firewall (¿se canceló el diálogo?)");
    return;
  }
  cola->poner("se pidió permiso para abrir el puerto en el firewall…");
  QTimer::singleShot(ESPERA_TRAS_PERMISO, root, [this] { _tras_firewall(); });
}

void Ventana::_tras_firewall() {
  // Una comprobación pinta la fila (si sigue a la vista) y dice cómo quedó (aunque la pantalla ya
  // sea otra).
  Encargo en_la_ventana = encargo();
  auto al_cerrar = cerrando;
  auto lineas = cola;
  _lanzar([this, en_la_ventana, al_cerrar, lineas, mirar = costuras.firewall_abierto, p = puerto] {
    sistema::Cortafuegos estado;
    try {
      estado = mirar(p);
    } catch (...) {
      // La costura no debería lanzar; si lo hace, es que no se sabe.
      estado = {};
    }
    if (estado.abierto == std::optional<bool>(true))
      lineas->poner("✓ el puerto quedó permitido en el firewall");
    else
      lineas->poner(
          "  el firewall sigue igual. Si el diálogo no apareció, puede que una política del "
          "equipo lo impida.");
    if (!al_cerrar->puesta()) en_la_ventana([this, estado] { _mostrar_firewall(estado); });
  });
}

void Ventana::_casilla_arranque(QWidget* p) {
  if (!_con_servicios_de_windows()) return;
  QFrame* f = fila(p, FONDO, 8);
  auto* casilla = new QCheckBox(QStringLiteral("  Abrirse solo al iniciar sesión en Windows"), f);
  var_arranque = casilla;
  casilla->setFont(fuente(T_APOYO));
  casilla->setCursor(Qt::PointingHandCursor);
  casilla->setStyleSheet(
      QStringLiteral("QCheckBox { background-color: %1; color: %2; border: none; }"
                     " QCheckBox:hover { color: %3; }"
                     " QCheckBox::indicator { width: 13px; height: 13px; background-color: %4;"
                     " border: 1px solid %5; }"
                     " QCheckBox::indicator:checked { background-color: %6; }")
          .arg(css(FONDO), css(GRIS), css(TEXTO), css(TARJETA), css(BORDE), css(LIMA)));
  bool activo_ahora = false;
  try {
    activo_ahora = costuras.autoarranque_activo();
  } catch (...) {
    activo_ahora = false;
  }
  casilla->setChecked(activo_ahora);
  QObject::connect(casilla, &QCheckBox::toggled, casilla,
                   [this](bool marcada) { _cambiar_arranque(marcada); });
  a_la_izquierda(f, casilla);
}

void Ventana::_cambiar_arranque(bool activo_nuevo) {
  bool hecho = false;
  try {
    hecho = costuras.activar_autoarranque(activo_nuevo);
  } catch (...) {
    hecho = false;
  }
  if (hecho) return;
  if (var_arranque) {
    bool real = false;
    try {
      real = costuras.autoarranque_activo();
    } catch (...) {
      real = false;
    }
    // Vuelve a lo que Windows dice, sin volver a pedir el cambio.
    QSignalBlocker sin_avisos(var_arranque);
    var_arranque->setChecked(real);
  }
  cola->poner(
      "✗ Windows no dejó cambiar el arranque automático (puede ser una política del equipo).");
}

}  // namespace zure::interfaz
