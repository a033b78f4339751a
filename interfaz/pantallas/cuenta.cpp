// La cuenta en la pantalla principal: a qué cuenta sube este PC (la ventana la consulta una vez,
// en un hilo de fondo) y desconectarlo. Al desconectar la credencial sale del PC sea cual sea la
// respuesta de Tomodia: si Tomodia no se enteró, se avisa que allá sigue activa.

#include <QMessageBox>
#include <QPushButton>

#include "interfaz/pantallas/principal.hpp"
#include "interfaz/ventana.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure::interfaz {

using nlohmann::json;

namespace {

// El texto de un campo de la cuenta; vacío si falta o no es texto.
std::string campo(const json& cuenta, const char* nombre) {
  auto it = cuenta.find(nombre);
  return it != cuenta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool verdadero(const json& cuenta, const char* nombre) {
  auto it = cuenta.find(nombre);
  return it != cuenta.end() && it->is_boolean() && it->get<bool>();
}

// "{usado} de {limite} usados", con los dos como números enteros y un límite mayor que 0.
std::optional<QString> uso(const json& cuenta) {
  auto a = cuenta.find("almacenamiento");
  if (a == cuenta.end() || !a->is_object()) return std::nullopt;
  auto usado = a->find("usado");
  auto limite = a->find("limite");
  if (usado == a->end() || limite == a->end() || !usado->is_number_integer() ||
      !limite->is_number_integer())
    return std::nullopt;
  const auto tope = limite->get<std::int64_t>();
  if (tope <= 0) return std::nullopt;
  return QStringLiteral("%1 de %2 usados")
      .arg(a_qt(peso_legible(usado->get<std::int64_t>())), a_qt(peso_legible(tope)));
}

}  // namespace

bool preguntar(QWidget* padre, const QString& titulo, const QString& texto) {
  QMessageBox caja(QMessageBox::Question, titulo, texto, QMessageBox::NoButton, padre);
  QPushButton* si = caja.addButton(QStringLiteral("Sí"), QMessageBox::YesRole);
  QPushButton* no = caja.addButton(QStringLiteral("No"), QMessageBox::NoRole);
  // Enter no hace lo que se pregunta por descuido.
  caja.setDefaultButton(no);
  caja.exec();
  return caja.clickedButton() == si;
}

void PantallaPrincipal::bloque_cuenta(QWidget* p) {
  kit.encabezado(p, QStringLiteral("Cuenta"), QStringLiteral("◍"));
  QFrame* t = kit.tarjeta(p, 10, {16, 12});
  QFrame* f = fila(t, TARJETA);
  lbl_cuenta = new Texto(f, QStringLiteral("Comprobando…"), fuente(T_CUERPO), GRIS2, TARJETA);
  lbl_cuenta->setObjectName(QStringLiteral("lbl_cuenta"));
  a_la_izquierda(f, lbl_cuenta, 0, true);
  a_la_derecha(f, boton_plano(
                      f, QStringLiteral("desconectar"), [this] { emit desconectar(); },
                      EstiloBoton{TARJETA, GRIS2, TARJETA, ROJO, std::nullopt}, fuente(T_APOYO)));
  lbl_cuenta2 = new Texto(t, QString(), fuente(T_APOYO), GRIS2, TARJETA, 440);
  lbl_cuenta2->setObjectName(QStringLiteral("lbl_cuenta2"));
  apilar(t, lbl_cuenta2, 6);
}

void PantallaPrincipal::pintar_cuenta(const json& c, const QString& pc) {
  if (c.is_object() && verdadero(c, "revocada")) {
    lbl_cuenta->poner(QStringLiteral("Este PC ya no tiene acceso"), ROJO);
    lbl_cuenta2->poner(
        QStringLiteral("La credencial fue revocada desde Tomodia, así que no se está subiendo "
                       "nada. Desconecta y vuelve a conectar este PC para seguir."),
        ROJO);
    return;
  }
  const std::string email = c.is_object() ? campo(c, "email") : std::string();
  if (email.empty()) {
    lbl_cuenta->poner(QStringLiteral("No se pudo comprobar la cuenta"), GRIS);
    lbl_cuenta2->poner((pc.isEmpty() ? QString() : QStringLiteral("Este PC: ") + pc) +
                           QStringLiteral("  ·  Se vuelve a intentar al abrir la ventana."),
                       GRIS2);
    return;
  }
  QStringList detalles;
  const std::string clinica = campo(c, "clinica");
  const std::string titular = clinica.empty() ? campo(c, "nombre") : clinica;
  if (!titular.empty()) detalles << a_qt(titular);
  if (const std::string plan = recortar(campo(c, "plan")); !plan.empty())
    detalles << QStringLiteral("plan ") + a_qt(plan);
  if (verdadero(c, "prueba")) detalles << QStringLiteral("credencial de prueba");
  if (auto u = uso(c)) detalles << *u;
  if (!pc.isEmpty()) detalles << QStringLiteral("este PC: ") + pc;
  lbl_cuenta->poner(a_qt(email), TEXTO);
  lbl_cuenta2->poner(detalles.join(QStringLiteral("  ·  ")), GRIS2);
}

// ---- Lo que la ventana hace con la cuenta ----

void Ventana::_mirar_cuenta() {
  if (_mirando_cuenta) return;
  _mirando_cuenta = true;
  _cuenta_pedida = std::chrono::steady_clock::now();
  _cuenta_de_subidos = EST.subidos();
  const int generacion = _generacion_cuenta;
  Encargo en_la_ventana = encargo();
  auto al_cerrar = cerrando;
  const bool lanzado = _lanzar(
      [this, en_la_ventana, al_cerrar, generacion, clave = ajustes.api_key, url = ajustes.api_url] {
        json cuenta = consultar_cuenta(clave, url).value_or(json::object());
        if (al_cerrar->puesta()) return;
        en_la_ventana([this, generacion, cuenta = std::move(cuenta)] {
          // La de una credencial que ya se desconectó no sirve.
          if (generacion != _generacion_cuenta) return;
          _mirando_cuenta = false;
          _cuenta = cuenta;
          _pintar_cuenta();
        });
      });
  if (!lanzado) {
    _mirando_cuenta = false;
    _cuenta = json::object();
    _pintar_cuenta();
  }
}

void Ventana::_refrescar_cuenta(int subidos) {
  // Solo con una respuesta ya pintada (la primera consulta la hace la pantalla al armarse).
  if (!_cuenta || _mirando_cuenta || subidos == _cuenta_de_subidos) return;
  if (std::chrono::steady_clock::now() - _cuenta_pedida < costuras.espera_entre_cuentas) return;
  _mirar_cuenta();
}

void Ventana::_pintar_cuenta() {
  if (auto* p = _a_la_vista(_principal); p && _cuenta)
    p->pintar_cuenta(*_cuenta, a_qt(_nombre_del_pc()));
}

void Ventana::_desconectar() {
  const std::string email = _cuenta && _cuenta->is_object() ? campo(*_cuenta, "email") : "";
  const QString correo = email.empty() ? QStringLiteral("esta cuenta") : a_qt(email);
  if (!preguntar(root, QStringLiteral("Desconectar este PC"),
                 QStringLiteral("Este PC dejará de subir exámenes a %1.\n\nLos exámenes ya "
                                "subidos no se tocan. Lo que esté en la cola se queda en el PC y "
                                "se sube si vuelves a conectarlo.\n\n¿Desconectar?")
                     .arg(correo)))
    return;

  fuentes->sincro.quitar();
  ajustes.activo = false;
  // El motor se suelta sin esperarlo: termina solo al ver su señal (una subida en curso, al
  // terminar) y el anfitrión lo junta después. El próximo motor recibe una señal nueva.
  motor.soltar();
  parar = std::make_shared<Senal>();

  const std::string vieja = ajustes.api_key;
  ajustes.api_key.clear();
  _cuenta.reset();
  _mirando_cuenta = false;
  ++_generacion_cuenta;
  // Se sale del modo de prueba también: lo que siga es una vinculación de verdad.
  subir_activo = true;
  _guardar("api_key", "");
  _guardar("activo", "no");
  pantalla_bienvenida();
  _revocar_en_servidor(vieja);
}

void Ventana::_revocar_en_servidor(const std::string& credencial) {
  Encargo en_la_ventana = encargo();
  auto al_cerrar = cerrando;
  _lanzar([this, en_la_ventana, al_cerrar, credencial, url = ajustes.api_url] {
    const Desvinculo d = desvincular(credencial, url);
    if (d.revocada || al_cerrar->puesta()) return;
    en_la_ventana([this, motivo = a_qt(d.motivo)] { _aviso_revocacion(motivo); });
  });
}

void Ventana::_aviso_revocacion(const QString& motivo) {
  try {
    QMessageBox caja(QMessageBox::Warning, QStringLiteral("Tomodia Vavo"),
                     QStringLiteral("Este PC quedó desconectado y ya no sube nada.\n\nPero no "
                                    "se pudo avisar a Tomodia (%1), así que la credencial sigue "
                                    "activa allá. Ciérrala desde Tomodia → Ajustes → Dispositivos.")
                         .arg(motivo),
                     QMessageBox::NoButton, root);
    caja.addButton(QStringLiteral("Aceptar"), QMessageBox::AcceptRole);
    caja.exec();
  } catch (...) {
    // El aviso es una cortesía: la credencial ya salió del PC.
    log().debug("  no se pudo mostrar el aviso de la revocación: " + texto_de_la_falla());
  }
}

}  // namespace zure::interfaz
