// Conectar la cuenta con un código: el PC pide un código a Tomodia, lo muestra y abre el
// navegador en la página de confirmación; la persona entra con su cuenta y aprieta «Conectar este
// equipo». Mientras, un hilo de fondo consulta hasta la aprobación (vincular_pc, del núcleo).
//
// El hilo de la vinculación no se detiene al salir de la pantalla: sus avisos se aplican a la
// pantalla de vinculación que esté a la vista cuando llegan (ninguna, si no hay), y la aprobación
// lleva a las marcas desde cualquier pantalla.

#include <QFontMetrics>

#include "interfaz/ventana.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure::interfaz {

namespace fs = std::filesystem;

void Ventana::iniciar_vinculacion() {
  QFrame* p = limpiar();
  cabecera(p, false);
  titulo(p, QStringLiteral("Conecta tu cuenta"), 19, TEXTO, 14);
  parrafo(p, QStringLiteral("En cuanto Tomodia dé un código se abre tu navegador. Ahí entras con "
                            "tu cuenta y pulsas «Conectar este equipo»."));

  QFrame* caja = marco(p, TARJETA, LIMA_20);
  apilar(p, caja, 22);
  auto* leyenda = new Texto(caja, QStringLiteral("CÓDIGO EN LA PANTALLA DEL PROGRAMA"),
                            fuente(T_MICRO), GRIS2, TARJETA);
  leyenda->setAlignment(Qt::AlignCenter);
  apilar(caja, leyenda, 16, 6);
  lbl_codigo = new Texto(caja, QStringLiteral("······"), mono(30, true), LIMA, TARJETA);
  lbl_codigo->setAlignment(Qt::AlignCenter);
  apilar(caja, lbl_codigo, 0, 18);

  lbl_espera =
      new Texto(p, QStringLiteral("Pidiendo un código…"), fuente(T_CUERPO), GRIS, FONDO, 470);
  apilar(p, lbl_espera, 16);

  // El grupo del enlace se arma ahora y se coloca recién cuando hay código.
  marco_enlace = marco(p, FONDO);
  marco_enlace->hide();
  btn_abrir = boton(
      marco_enlace, QStringLiteral("Abrir el navegador"), [this] { _abrir_navegador(); }, false,
      14);
  apilar(marco_enlace,
         new Texto(marco_enlace, QStringLiteral("O copia esta dirección en el navegador:"),
                   fuente(T_APOYO), GRIS, FONDO),
         10, 2);
  ent_url = new QLineEdit(marco_enlace);
  ent_url->setFont(mono(9));
  ent_url->setReadOnly(true);
  ent_url->setFrame(false);
  ent_url->setStyleSheet(
      QStringLiteral("QLineEdit { background-color: %1; color: %2; border: 1px solid %3;"
                     " padding: 6px 6px; selection-background-color: %4; selection-color: %2; }")
          .arg(css(TARJETA), css(TEXTO), css(BORDE), css(LIMA_20)));
  apilar(marco_enlace, ent_url);

  btn_volver = boton(
      p, QStringLiteral("Volver"), [this] { pantalla_bienvenida(); }, false, 22);

  url_vinculo.clear();
  _vincular(api_url);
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
          entregar([this, codigo, pagina] { _mostrar_codigo(a_qt(codigo), a_qt(pagina)); });
        },
        [&](const std::string& texto) {
          entregar([this, texto] { _error_vinculacion(a_qt(texto)); });
        },
        [&](const std::string& texto) {
          entregar([this, texto] {
            if (!_a_la_vista(lbl_espera)) return;
            lbl_espera->setText(a_qt(texto));
            lbl_espera->colorear(AMBAR);
          });
        },
        [&] {
          // La credencial pasa a la ventana en su hilo, antes de seguir a las marcas.
          entregar([this, credencial] {
            api_key = credencial;
            _vinculado();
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
    _error_vinculacion(QStringLiteral("No se pudo empezar la conexión: ") +
                       QString::fromStdString(e.what()));
  }
}

void Ventana::_mostrar_codigo(const QString& codigo, const QString& url) {
  if (!_a_la_vista(lbl_codigo)) return;
  url_vinculo = url.toStdString();
  lbl_codigo->setText(codigo);
  if (lbl_espera) {
    lbl_espera->setText(QStringLiteral("Esperando la confirmación…"));
    lbl_espera->colorear(GRIS);
  }
  if (ent_url) {
    ent_url->setText(url);
    ent_url->setCursorPosition(0);
  }
  if (marco_enlace && marco_enlace->isHidden()) {
    apilar_antes(marco_enlace->parentWidget(), marco_enlace, btn_volver);
    marco_enlace->show();
  }
  _abrir_navegador();
}

void Ventana::_abrir_navegador() {
  if (url_vinculo.empty()) return;
  bool abierto = false;
  try {
    abierto = costuras.abrir_navegador(url_vinculo);
  } catch (...) {
    abierto = false;
  }
  if (abierto || !_a_la_vista(lbl_espera)) return;
  lbl_espera->setText(
      QStringLiteral("No se pudo abrir el navegador desde aquí. Copia la dirección de abajo y "
                     "pégala en Chrome o Edge."));
  lbl_espera->colorear(AMBAR);
}

void Ventana::_error_vinculacion(const QString& texto) {
  if (!_a_la_vista(lbl_espera)) return;
  lbl_espera->setText(texto);
  lbl_espera->colorear(ROJO);
}

void Ventana::_vinculado() {
  pantalla_marca();
}

}  // namespace zure::interfaz
