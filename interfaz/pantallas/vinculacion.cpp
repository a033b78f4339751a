// Conectar la cuenta con un código: el PC pide un código a Tomodia, lo muestra y abre el
// navegador en la página de confirmación; la persona entra con su cuenta y aprieta «Conectar este
// equipo». Mientras, un hilo de fondo consulta hasta la aprobación (vincular_pc, del núcleo).

#include "interfaz/pantallas/vinculacion.hpp"

#include <QLineEdit>

#include "interfaz/ventana.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure::interfaz {

namespace fs = std::filesystem;

PantallaVinculacion::PantallaVinculacion(QWidget* padre)
    : Pantalla(QStringLiteral("vinculacion"), padre) {
  QFrame* p = hoja;
  kit.cabecera(p, false);
  kit.titulo(p, QStringLiteral("Conecta tu cuenta"), 19, TEXTO, 14);
  kit.parrafo(p, QStringLiteral("En cuanto Tomodia dé un código se abre tu navegador. Ahí entras "
                                "con tu cuenta y pulsas «Conectar este equipo»."));

  QFrame* caja = marco(p, TARJETA, LIMA_20);
  apilar(p, caja, 22);
  auto* leyenda = new Texto(caja, QStringLiteral("CÓDIGO EN LA PANTALLA DEL PROGRAMA"),
                            fuente(T_MICRO), GRIS2, TARJETA);
  leyenda->setAlignment(Qt::AlignCenter);
  apilar(caja, leyenda, 16, 6);
  lbl_codigo = new Texto(caja, QStringLiteral("······"), mono(30, true), LIMA, TARJETA);
  lbl_codigo->setObjectName(QStringLiteral("lbl_codigo"));
  lbl_codigo->setAlignment(Qt::AlignCenter);
  lbl_codigo->setAccessibleName(QStringLiteral("Código"));
  apilar(caja, lbl_codigo, 0, 18);

  lbl_espera =
      new Texto(p, QStringLiteral("Pidiendo un código…"), fuente(T_CUERPO), GRIS, FONDO, 470);
  lbl_espera->setObjectName(QStringLiteral("lbl_espera"));
  apilar(p, lbl_espera, 16);

  // El grupo del enlace se arma ahora y se coloca recién cuando hay código.
  marco_enlace = marco(p, FONDO);
  marco_enlace->setObjectName(QStringLiteral("marco_enlace"));
  marco_enlace->hide();
  kit.boton(
         marco_enlace, QStringLiteral("Abrir el navegador"),
         [this] {
           if (!url_.isEmpty()) emit abrir_navegador(url_);
         },
         false, 14)
      ->setObjectName(QStringLiteral("btn_abrir"));
  apilar(marco_enlace,
         new Texto(marco_enlace, QStringLiteral("O copia esta dirección en el navegador:"),
                   fuente(T_APOYO), GRIS, FONDO),
         10, 2);
  ent_url = new QLineEdit(marco_enlace);
  ent_url->setObjectName(QStringLiteral("ent_url"));
  ent_url->setFont(mono(9));
  ent_url->setReadOnly(true);
  ent_url->setAccessibleName(QStringLiteral("Dirección de la página de confirmación"));
  ent_url->setFrame(false);
  ent_url->setStyleSheet(
      QStringLiteral("QLineEdit { background-color: %1; color: %2; border: 1px solid %3;"
                     " padding: 6px 6px; selection-background-color: %4; selection-color: %2; }"
                     " QLineEdit:focus { border-color: %2; }")
          .arg(css(TARJETA), css(TEXTO), css(BORDE), css(LIMA_20)));
  apilar(marco_enlace, ent_url);

  btn_volver = kit.boton(
      p, QStringLiteral("Volver"), [this] { emit volver(); }, false, 22);
  btn_volver->setObjectName(QStringLiteral("btn_volver"));
}

void PantallaVinculacion::mostrar_codigo(const QString& codigo, const QString& url) {
  url_ = url;
  lbl_codigo->setText(codigo);
  lbl_espera->setText(QStringLiteral("Esperando la confirmación…"));
  lbl_espera->colorear(GRIS);
  ent_url->setText(url);
  ent_url->setCursorPosition(0);
  if (marco_enlace->isHidden()) {
    apilar_antes(marco_enlace->parentWidget(), marco_enlace, btn_volver);
    marco_enlace->show();
    por_defecto(marco_enlace->findChild<QPushButton*>(QStringLiteral("btn_abrir")));
  }
}

void PantallaVinculacion::avisar(const QString& texto) {
  lbl_espera->setText(texto);
  lbl_espera->colorear(AMBAR);
}

void PantallaVinculacion::fallar(const QString& texto) {
  lbl_espera->setText(texto);
  lbl_espera->colorear(ROJO);
}

void PantallaVinculacion::sin_navegador() {
  avisar(
      QStringLiteral("No se pudo abrir el navegador desde aquí. Copia la dirección de abajo y "
                     "pégala en Chrome o Edge."));
}

// ---- Lo que la ventana hace mientras se conecta la cuenta ----
//
// El hilo de la vinculación no se detiene al salir de la pantalla: sus avisos se aplican a la
// pantalla de vinculación que esté a la vista cuando llegan (ninguna, si no hay), y la aprobación
// lleva a las marcas desde cualquier pantalla.

void Ventana::iniciar_vinculacion() {
  auto* p = new PantallaVinculacion(contenido);
  _vinculacion = p;
  QObject::connect(p, &PantallaVinculacion::abrir_navegador, p,
                   [this](const QString& url) { _abrir_navegador(url.toStdString()); });
  QObject::connect(p, &PantallaVinculacion::volver, p, [this] { pantalla_bienvenida(); });
  _mostrar(p);
  _vincular(ajustes.api_url);
}

void Ventana::_vincular(std::string api_url_de_ahora) {
  Encargo en_la_ventana = encargo();
  auto al_cerrar = cerrando;
  const fs::path ini = ruta_config;
  RelojDeVinculacion reloj = costuras.reloj_de_vinculacion;
  auto trabajo = [this, en_la_ventana, al_cerrar, ini, reloj, url = std::move(api_url_de_ahora)] {
    // Nada llega a la ventana después de que empezó a cerrarse.
    auto entregar = [&](std::function<void()> accion) {
      if (!al_cerrar->puesta()) en_la_ventana(std::move(accion));
    };
    std::string credencial;
    AvisosDeVinculacion avisos{
        [&](const std::string& codigo, const std::string& pagina) {
          entregar([this, codigo, pagina] {
            auto* p = _a_la_vista(_vinculacion);
            if (!p) return;
            p->mostrar_codigo(a_qt(codigo), a_qt(pagina));
            _abrir_navegador(pagina);
          });
        },
        [&](const std::string& texto) {
          entregar([this, texto] {
            if (auto* p = _a_la_vista(_vinculacion)) p->fallar(a_qt(texto));
          });
        },
        [&](const std::string& texto) {
          entregar([this, texto] {
            if (auto* p = _a_la_vista(_vinculacion)) p->avisar(a_qt(texto));
          });
        },
        [&] {
          // La credencial pasa a la ventana en su hilo, antes de seguir a las marcas.
          entregar([this, credencial] {
            ajustes.api_key = credencial;
            pantalla_marca();
          });
        },
    };
    vincular_pc(
        url, avisos,
        [&](const std::string& clave) {
          guardar_en_ini(ini, "api_key", clave);
          credencial = clave;
        },
        std::nullopt, reloj, [al_cerrar] { return al_cerrar->puesta(); });
  };
  try {
    _trabajos.lanzar(std::move(trabajo));
  } catch (const std::exception& e) {
    if (auto* p = _a_la_vista(_vinculacion))
      p->fallar(QStringLiteral("No se pudo empezar la conexión: ") +
                QString::fromStdString(e.what()));
  }
}

void Ventana::_abrir_navegador(const std::string& url) {
  bool abierto = false;
  try {
    abierto = costuras.abrir_navegador(url);
  } catch (...) {
    // La pantalla dice que se copie la dirección, como cuando el navegador no se abre.
    log().debug("  no se pudo abrir el navegador: " + texto_de_la_falla());
    abierto = false;
  }
  if (abierto) return;
  if (auto* p = _a_la_vista(_vinculacion)) p->sin_navegador();
}

}  // namespace zure::interfaz
