// El aviso de versión nueva: la franja lima sobre todas las pantallas (aviso_version.hpp), la
// comprobación diaria en un hilo de fondo y la descarga del instalador en otro.
//
// Hilos: los dos trabajos nunca tocan una pieza. La oferta y cada cambio del botón se encargan al
// hilo de la ventana; sus líneas van a `cola`. Los dos miran `cerrando` (encendida al cerrar, no
// cambia al desconectar): la comprobación deja de esperar en cuanto se enciende, y la descarga
// la corta la bandera de interrupción que el cierre enciende antes de esperar a los trabajos.

#include "interfaz/pantallas/aviso_version.hpp"

#include <thread>

#include <QBoxLayout>
#include <QFontMetrics>

#include "interfaz/ventana.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/texto.hpp"
#include "tomodia_zure/version.hpp"

namespace zure::interfaz {

namespace fs = std::filesystem;

namespace {

constexpr Color FONDO_VERSION{0x1d2410};
constexpr Color LIMA_VIVO_VERSION{0xb7f14a};
// Lo más que tarda la comprobación en ver que se cierra el programa.
constexpr std::chrono::milliseconds PASO_DE_ESPERA{200};

// Espera `total` mirando la señal; false si se encendió.
bool esperar_salvo(const Senal& senal, std::chrono::milliseconds total) {
  const auto fin = std::chrono::steady_clock::now() + total;
  while (!senal.puesta()) {
    const auto resta = fin - std::chrono::steady_clock::now();
    if (resta <= std::chrono::milliseconds(0)) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(resta, PASO_DE_ESPERA));
  }
  return false;
}

}  // namespace

AvisoVersion::AvisoVersion(QWidget* padre) : QFrame(padre) {
  setObjectName(QStringLiteral("barra_version"));
  // Como un marco del kit: el fondo y el borde alcanzan solo a la franja.
  setProperty("kit", QStringLiteral("marco"));
  setStyleSheet(QStringLiteral("*[kit=\"marco\"] { background-color: %1; border: 1px solid %2; }")
                    .arg(css(FONDO_VERSION), css(LIMA)));
  auto* fila_v = new QHBoxLayout(this);
  fila_v->setContentsMargins(0, 0, 0, 0);
  fila_v->setSpacing(0);
  lbl_version = new Texto(this, QString(), fuente(9, true), LIMA, FONDO_VERSION);
  lbl_version->setObjectName(QStringLiteral("lbl_version"));
  fila_v->addSpacing(14);
  fila_v->addWidget(lbl_version, 1, Qt::AlignVCenter);
  btn_actualizar = boton_plano(
      this, QStringLiteral("Descargar e instalar"), [this] { emit actualizar(); },
      EstiloBoton{LIMA, SOBRE_LIMA, LIMA_VIVO_VERSION, SOBRE_LIMA, std::nullopt, 12, 5},
      fuente(9, true));
  btn_actualizar->setObjectName(QStringLiteral("btn_actualizar"));
  // "Después" la esconde por lo que queda de la corrida: con una oferta no se pregunta más.
  QPushButton* btn_luego = boton_plano(
      this, QStringLiteral("Después"), [this] { hide(); },
      EstiloBoton{FONDO_VERSION, GRIS, FONDO_VERSION, TEXTO, std::nullopt}, fuente(T_APOYO));
  btn_luego->setObjectName(QStringLiteral("btn_luego"));
  fila_v->addWidget(btn_actualizar, 0, Qt::AlignVCenter);
  fila_v->addSpacing(10);
  fila_v->addWidget(btn_luego, 0, Qt::AlignVCenter);
  fila_v->addSpacing(12);
  // 9 px arriba y abajo del texto: el alto de la franja.
  setMinimumHeight(QFontMetrics(lbl_version->font()).height() + 18);
  hide();
}

void AvisoVersion::ofrecer(const QString& version) {
  lbl_version->setText(QStringLiteral("Hay una versión nueva: %1").arg(version));
  show();
}

void AvisoVersion::poner_boton(const QString& texto, bool habilitado) {
  btn_actualizar->setText(texto);
  btn_actualizar->setEnabled(habilitado);
}

// ---- Lo que la ventana hace: preguntar, y bajar el instalador ----

void Ventana::_mirar_version() {
  const std::string url = ajustes.url_actualizaciones.empty() ? std::string(sistema::URL_ULTIMA)
                                                              : ajustes.url_actualizaciones;
  Encargo en_la_ventana = encargo();
  auto al_cerrar = cerrando;
  const auto espera = costuras.espera_entre_versiones;
  _lanzar([this, url, en_la_ventana, al_cerrar, espera] {
    while (!al_cerrar->puesta()) {
      if (auto oferta = sistema::buscar_actualizacion(VERSION, url)) {
        // Con una oferta no se pregunta más en esta corrida.
        if (!al_cerrar->puesta()) en_la_ventana([this, o = *oferta] { _ofrecer_version(o); });
        return;
      }
      if (!esperar_salvo(*al_cerrar, espera)) return;
    }
  });
}

void Ventana::_ofrecer_version(const sistema::Actualizacion& oferta) {
  version_nueva = oferta;
  const QString version = a_qt(oferta.version);
  if (barra_version) barra_version->ofrecer(version);
  // Escondida en la bandeja, el globo lo avisa; la franja queda para cuando se abra.
  bandeja->avisar(QStringLiteral("Tomodia Vavo"),
                  QStringLiteral("Hay una versión nueva (%1).").arg(version));
}

void Ventana::_poner_boton_actualizar(const QString& texto) {
  if (barra_version) barra_version->poner_boton(texto, true);
}

void Ventana::_actualizar() {
  if (!version_nueva || !barra_version) return;
  // Apagado antes de que arranque el hilo: nunca corren dos descargas.
  barra_version->poner_boton(QStringLiteral("Descargando…"), false);
  _bajar_e_instalar();
}

void Ventana::_bajar_e_instalar() {
  Encargo en_la_ventana = encargo();
  auto al_cerrar = cerrando;
  auto lineas = cola;
  const sistema::Actualizacion oferta = *version_nueva;
  const fs::path carpeta = base / "descargas";
  auto abrir = costuras.abrir_instalador;
  auto entregar = [en_la_ventana, al_cerrar](std::function<void()> accion) {
    if (!al_cerrar->puesta()) en_la_ventana(std::move(accion));
  };
  const bool lanzado = _lanzar([this, entregar, lineas, oferta, carpeta, abrir] {
    lineas->poner("descargando la versión " + oferta.version + "…");
    // Solo da una ruta con el instalador entero y con el SHA-256 del manifiesto: lo que llegó
    // cortado, cambiado o sin digesto no se entrega nunca al shell.
    const std::optional<fs::path> instalador = sistema::descargar_instalador(oferta, carpeta);
    if (!instalador) {
      entregar([this] { _poner_boton_actualizar(QStringLiteral("Reintentar")); });
      lineas->poner(
          "✗ no se pudo descargar la actualización (o el archivo no llegó entero). No se instaló "
          "nada.");
      return;
    }
    const std::string ruta = utf8_de_ruta(*instalador);
    lineas->poner("✓ descargada en " + ruta);
    lineas->poner("  se abre el instalador: acepta y se actualiza solo.");
    bool abierto = false;
    try {
      abierto = abrir(*instalador);
    } catch (...) {
      // Como un shell que no lo abrió: la línea de abajo dice dónde está.
      log().debug("  no se pudo entregar el instalador al shell: " + texto_de_la_falla());
      abierto = false;
    }
    if (!abierto) lineas->poner("  ábrela a mano: " + ruta);
    entregar([this] { _poner_boton_actualizar(QStringLiteral("Abrir el instalador")); });
  });
  if (!lanzado) _poner_boton_actualizar(QStringLiteral("Reintentar"));
}

}  // namespace zure::interfaz
