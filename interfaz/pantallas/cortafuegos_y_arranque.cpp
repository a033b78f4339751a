// Lo de la pantalla principal que existe solo en Windows: la fila del cortafuegos (si deja entrar
// al equipo por el puerto DICOM, y el botón que pide permiso de administrador para abrirlo) y la
// casilla del arranque con Windows. Se compila en todo sistema y se arma solo donde hay esos
// servicios (sistema::servicios_de_windows): en los demás no hay fila ni casilla.
//
// La comprobación del cortafuegos (se le pregunta a Windows) corre en un hilo de fondo y su
// respuesta se pinta al llegar, con el motivo: la ventana no se congela mientras tanto.

#include <QCheckBox>
#include <QSignalBlocker>
#include <QTimer>

#include "interfaz/pantallas/principal.hpp"
#include "interfaz/ventana.hpp"
#include "sistema/sistema.hpp"
#include "tomodia_zure/log.hpp"

namespace zure::interfaz {

namespace {

constexpr std::chrono::milliseconds ESPERA_TRAS_PERMISO{2500};

}  // namespace

// ---- La fila y la casilla, en la pantalla principal ----

void PantallaPrincipal::fila_firewall(QWidget* p) {
  QFrame* f = fila(p, FONDO, 12);
  lbl_fw =
      new Texto(f, QStringLiteral("Comprobando el firewall…"), fuente(T_APOYO), GRIS2, FONDO, 330);
  lbl_fw->setObjectName(QStringLiteral("lbl_fw"));
  a_la_izquierda(f, lbl_fw, 0, true);
  btn_fw = boton_plano(
      f, QStringLiteral("Permitir en el firewall"), [this] { emit permitir_firewall(); },
      EstiloBoton{TARJETA, TEXTO2, HOVER, TEXTO, BORDE, 12, 6}, fuente(T_APOYO));
  btn_fw->setObjectName(QStringLiteral("btn_fw"));
  a_la_derecha(f, btn_fw);
}

void PantallaPrincipal::mostrar_firewall(const sistema::Cortafuegos& estado) {
  if (!lbl_fw) return;
  const QString motivo = estado.motivo.empty()
                             ? QString()
                             : QStringLiteral("\n(%1)").arg(QString::fromStdString(estado.motivo));
  if (!estado.abierto) {
    lbl_fw->poner(QStringLiteral("No se pudo comprobar el firewall.") + motivo, GRIS2);
  } else if (*estado.abierto) {
    lbl_fw->poner(QStringLiteral("Firewall: el puerto %1 está permitido.").arg(puerto_) + motivo,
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

void PantallaPrincipal::casilla_arranque(QWidget* p, bool activo) {
  QFrame* f = fila(p, FONDO, 8);
  var_arranque = new QCheckBox(QStringLiteral("  Abrirse solo al iniciar sesión en Windows"), f);
  var_arranque->setObjectName(QStringLiteral("var_arranque"));
  var_arranque->setFont(fuente(T_APOYO));
  var_arranque->setCursor(Qt::PointingHandCursor);
  var_arranque->setStyleSheet(
      QStringLiteral("QCheckBox { background-color: %1; color: %2; border: none; }"
                     " QCheckBox:hover { color: %3; }"
                     " QCheckBox::indicator { width: 13px; height: 13px; background-color: %4;"
                     " border: 1px solid %5; }"
                     " QCheckBox::indicator:checked { background-color: %6; }")
          .arg(css(FONDO), css(GRIS), css(TEXTO), css(TARJETA), css(BORDE), css(LIMA)));
  var_arranque->setChecked(activo);
  QObject::connect(var_arranque, &QCheckBox::toggled, this,
                   [this](bool marcada) { emit arranque_cambiado(marcada); });
  a_la_izquierda(f, var_arranque);
}

void PantallaPrincipal::poner_arranque(bool activo) {
  if (!var_arranque) return;
  QSignalBlocker sin_avisos(var_arranque);
  var_arranque->setChecked(activo);
}

// ---- Lo que la ventana hace con ellas ----

bool Ventana::_con_servicios_de_windows() const {
  return costuras.servicios_de_windows.value_or(sistema::servicios_de_windows());
}

bool Ventana::_autoarranque_activo() const {
  try {
    return costuras.autoarranque_activo();
  } catch (...) {
    // Lo mismo que un arranque apagado: la casilla queda sin marcar.
    log().debug("  no se pudo leer el arranque con Windows: " + texto_de_la_falla());
    return false;
  }
}

namespace {

// La comprobación del cortafuegos, en un hilo de fondo; nullopt si no se pudo.
sistema::Cortafuegos mirar_firewall(const std::function<sistema::Cortafuegos(int)>& mirar,
                                    int puerto) {
  try {
    return mirar(puerto);
  } catch (...) {
    log().debug("  no se pudo comprobar el firewall: " + texto_de_la_falla());
    return {};
  }
}

}  // namespace

void Ventana::_pintar_firewall() {
  Encargo en_la_ventana = encargo();
  auto al_cerrar = cerrando;
  _lanzar([this, en_la_ventana, al_cerrar, mirar = costuras.firewall_abierto, p = ajustes.puerto] {
    const sistema::Cortafuegos estado = mirar_firewall(mirar, p);
    if (!al_cerrar->puesta()) en_la_ventana([this, estado] { _mostrar_firewall(estado); });
  });
}

void Ventana::_mostrar_firewall(const sistema::Cortafuegos& estado) {
  if (auto* p = _a_la_vista(_principal)) p->mostrar_firewall(estado);
}

void Ventana::_abrir_firewall() {
  bool pedido = false;
  try {
    pedido = costuras.abrir_firewall(ajustes.puerto);
  } catch (...) {
    log().debug("  no se pudo pedir que se abra el firewall: " + texto_de_la_falla());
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
  _lanzar([this, en_la_ventana, al_cerrar, lineas, mirar = costuras.firewall_abierto,
           p = ajustes.puerto] {
    const sistema::Cortafuegos estado = mirar_firewall(mirar, p);
    if (estado.abierto == std::optional<bool>(true))
      lineas->poner("✓ el puerto quedó permitido en el firewall");
    else
      lineas->poner(
          "  el firewall sigue igual. Si el diálogo no apareció, puede que una política del "
          "equipo lo impida.");
    if (!al_cerrar->puesta()) en_la_ventana([this, estado] { _mostrar_firewall(estado); });
  });
}

void Ventana::_cambiar_arranque(bool activo_nuevo) {
  bool hecho = false;
  try {
    hecho = costuras.activar_autoarranque(activo_nuevo);
  } catch (...) {
    log().debug("  no se pudo cambiar el arranque con Windows: " + texto_de_la_falla());
    hecho = false;
  }
  if (hecho) return;
  // Vuelve a lo que Windows dice, sin volver a pedir el cambio.
  if (auto* p = _a_la_vista(_principal)) p->poner_arranque(_autoarranque_activo());
  cola->poner(
      "✗ Windows no dejó cambiar el arranque automático (puede ser una política del equipo).");
}

}  // namespace zure::interfaz
