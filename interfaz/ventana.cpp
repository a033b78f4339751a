#include "interfaz/ventana.hpp"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QFileDialog>
#include <QMessageBox>
#include <QMetaObject>
#include <QTimer>

#include "interfaz/imagenes.hpp"
#include "sistema/instalador.hpp"
#include "sistema/sistema.hpp"
#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/destinos_log.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure::interfaz {

namespace fs = std::filesystem;

namespace {

// La ventana de arriba: su botón de cerrar no la cierra, la esconde (Ventana::esconder decide).
class Raiz final : public QWidget {
 public:
  explicit Raiz(std::function<void()> al_cerrar) : al_cerrar_(std::move(al_cerrar)) {}

 protected:
  void closeEvent(QCloseEvent* e) override {
    e->ignore();
    // Encargado: esconder puede terminar destruyendo esta misma ventana.
    QMetaObject::invokeMethod(this, al_cerrar_, Qt::QueuedConnection);
  }

 private:
  std::function<void()> al_cerrar_;
};

}  // namespace

Ventana::Ventana(fs::path base_, fs::path ruta_config_, bool oculto, Costuras costuras_)
    : base(std::move(base_)), ruta_config(std::move(ruta_config_)), costuras(std::move(costuras_)) {
  if (!costuras.abrir_navegador)
    costuras.abrir_navegador = [](const std::string& url) {
      return sistema::abrir_en_navegador(url);
    };
  if (!costuras.elegir_carpeta)
    costuras.elegir_carpeta = [this](const QString& titulo) -> std::optional<fs::path> {
      QString elegida = QFileDialog::getExistingDirectory(root, titulo);
      if (elegida.isEmpty()) return std::nullopt;
      return ruta_de_utf8(elegida.toStdString());
    };
  if (!costuras.abrir_archivo)
    costuras.abrir_archivo = [](const fs::path& ruta) { return sistema::abrir_archivo(ruta); };
  if (!costuras.abrir_instalador)
    costuras.abrir_instalador = [](const fs::path& ruta) {
      return sistema::abrir_instalador(ruta);
    };
  if (!costuras.ips_locales) costuras.ips_locales = [] { return plataforma::ips_locales(); };
  if (!costuras.reloj) costuras.reloj = [] { return ahora_epoch(); };
  if (!costuras.firewall_abierto)
    costuras.firewall_abierto = [](int p) { return sistema::comprobar_firewall(p); };
  if (!costuras.abrir_firewall)
    costuras.abrir_firewall = [](int p) { return sistema::abrir_firewall(p); };
  if (!costuras.autoarranque_activo)
    costuras.autoarranque_activo = [] { return sistema::autoarranque_activo(); };
  if (!costuras.activar_autoarranque)
    costuras.activar_autoarranque = [](bool si) { return sistema::activar_autoarranque(si); };
  _leer_ajustes();
  _armar_ventana();
  bandeja = std::make_unique<Bandeja>(
      root, [this] { mostrar(); }, [this] { cerrar(); });
  bandeja->arrancar();
  // Escondida con --oculto solo si hay bandeja donde volver a abrirla; sin globo.
  const bool a_la_vista = !(oculto && bandeja->disponible());
  if (ajustes.activo) fuentes->sincro.poner();
  auto* pila = qobject_cast<QBoxLayout*>(root->layout());
  barra_version = new AvisoVersion(root);
  QObject::connect(barra_version, &AvisoVersion::actualizar, barra_version,
                   [this] { _actualizar(); });
  pila->addWidget(barra_version);
  contenido = marco(root, FONDO);
  auto* caja = new QVBoxLayout(contenido);
  caja->setContentsMargins(0, 0, 0, 0);
  caja->setSpacing(0);
  pila->addWidget(contenido, 1);
  _mirar_version();
  _primera_pantalla();
  if (a_la_vista) root->show();
}

Ventana::~Ventana() {
  // Sin cortar una subida: es una ventana que se destruye sin que el programa termine.
  if (!_apagada) _parar_trabajos(AnfitrionDelMotor::ESPERA_AL_SALIR, false);
  _vida.reset();
  bandeja.reset();
  delete root.data();
}

void Ventana::_leer_ajustes() {
  try {
    cfg = cargar_config(ruta_config);
    ajustes = leer_ajustes(cfg, base, Forma::ventana);
  } catch (const ErrorDeConfig& e) {
    throw ErrorDeArranque(std::string("✗ ") + e.what());
  }
  if (auto error = crear_cola(ajustes.spool)) throw ErrorDeArranque(*error);
  // La vinculación ya habla HTTPS: la CA extra y el límite valen desde ahora.
  PuestaDeRed red = preparar_red(ajustes, ruta_config);
  if (red.error) throw ErrorDeArranque(*red.error);
  using spdlog::level::level_enum;
  if (cfg.creado)
    _avisos_de_arranque.emplace_back(level_enum::info,
                                     C::p(C::GRIS, "  se creó " + utf8_de_ruta(ruta_config)));
  for (const auto& aviso : cfg.avisos)
    _avisos_de_arranque.emplace_back(level_enum::warn, C::p(C::AMAR, "⚠ " + aviso));
  if (red.aviso) {
    _avisos_de_arranque.emplace_back(level_enum::err, C::p(C::ROJO, *red.aviso));
    _avisos_de_arranque.emplace_back(
        level_enum::info, C::p(C::GRIS, "  Las subidas van a fallar hasta que se corrija."));
  }
  fuentes->poner_modo_y_carpeta(ajustes.modo, ajustes.carpeta_vigilada);
}

void Ventana::_armar_ventana() {
  auto* r = new Raiz([this] { esconder(); });
  root = r;
  r->setObjectName(QStringLiteral("raiz"));
  r->setWindowTitle(QStringLiteral("Tomodia Vavo"));
  r->setAttribute(Qt::WA_StyledBackground, true);
  r->setStyleSheet(QStringLiteral("QWidget#raiz { background-color: %1; }").arg(css(FONDO)));
  r->resize(ANCHO, ALTO);
  r->setMinimumSize(ANCHO_MINIMO, ALTO_MINIMO);
  poner_icono(r);
  // El aviso de versión (cuando se muestra) y debajo el área de contenido, que llena el resto.
  auto* pila = new QVBoxLayout(r);
  pila->setContentsMargins(0, 0, 0, 0);
  pila->setSpacing(0);
}

void Ventana::_primera_pantalla() {
  if (ajustes.api_key.empty()) {
    pantalla_bienvenida();
  } else if (ajustes.modo != "dicom" && ajustes.modo != "carpeta") {
    pantalla_modo();
  } else {
    pantalla_principal();
    arrancar_motor();
  }
}

void Ventana::abrir() {
  if (!root) return;
  QEventLoop bucle;
  QObject::connect(root, &QObject::destroyed, &bucle, &QEventLoop::quit);
  bucle.exec();
}

void Ventana::esconder() {
  if (!root) return;
  if (!bandeja->disponible()) {
    cerrar();
    return;
  }
  root->hide();
  if (!_aviso_bandeja) {
    _aviso_bandeja = true;
    bandeja->avisar(QStringLiteral("Tomodia Vavo sigue funcionando"),
                    QStringLiteral("Queda junto al reloj. Doble click para volver a abrirlo."));
  }
}

void Ventana::mostrar() {
  if (!root) return;
  root->show();
  root->setWindowState((root->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  root->raise();
  root->activateWindow();
}

void Ventana::cerrar() {
  parar->poner();
  cerrando->poner();
  bandeja->parar();
  if (root) root->deleteLater();
}

bool Ventana::apagar(std::chrono::milliseconds limite) {
  return _parar_trabajos(limite, true);
}

bool Ventana::_parar_trabajos(std::chrono::milliseconds limite, bool cortar) {
  _apagada = true;
  const auto fin = std::chrono::steady_clock::now() + limite;
  cerrando->poner();
  parar->poner();
  // El motor enciende la bandera de interrupción con `cortar`: corta también la descarga y las
  // consultas a medio camino, que la miran en cada transferencia. Los demás trabajos miran
  // `cerrando` entre un paso y otro.
  bool todos = motor.apagar(limite, cortar);
  if (!_trabajos.esperar(fin)) todos = false;
  return todos;
}

bool Ventana::_lanzar(std::function<void()> trabajo) {
  try {
    _trabajos.lanzar(std::move(trabajo));
    return true;
  } catch (const std::exception& e) {
    cola->poner(std::string("✗ No se pudo empezar un trabajo de fondo: ") + e.what());
    return false;
  }
}

Encargo Ventana::encargo() {
  std::weak_ptr<int> vida = _vida;
  return [vida](std::function<void()> accion) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app,
        [vida, accion = std::move(accion)] {
          if (!vida.expired()) accion();
        },
        Qt::QueuedConnection);
  };
}

bool Ventana::_guardar(std::string_view clave, std::string_view valor) {
  try {
    guardar_en_ini(ruta_config, clave, valor);
    return true;
  } catch (const std::exception& e) {
    const std::string texto = "No se pudo guardar «" + std::string(clave) + "» en " +
                              utf8_de_ruta(ruta_config) + ": " + e.what();
    cola->poner("✗ " + texto);
    QMessageBox::warning(root, QStringLiteral("Tomodia Vavo"), a_qt(texto));
    return false;
  }
}

void Ventana::_poner_modo_y_carpeta(std::string modo_nuevo, std::optional<fs::path> carpeta) {
  ajustes.modo = std::move(modo_nuevo);
  ajustes.carpeta_vigilada = std::move(carpeta);
  fuentes->poner_modo_y_carpeta(ajustes.modo, ajustes.carpeta_vigilada);
}

void Ventana::_mostrar(Pantalla* nueva) {
  if (QWidget* vieja = _pantalla.data()) {
    // Se suelta ya (sus piezas dejan de estar en la ventana al instante) y se destruye al volver
    // al bucle de eventos.
    vieja->hide();
    vieja->setParent(nullptr);
    vieja->deleteLater();
  }
  _pantalla = nueva;
  // Armada ya dentro del área (así el estilo de cada pieza se resuelve una sola vez).
  if (nueva->parentWidget() != contenido) nueva->setParent(contenido);
  contenido->layout()->addWidget(nueva);
  // Con la ventana escondida (al arrancar) se muestra con ella: mostrarla ya resolvería ahora el
  // estilo de todas sus piezas, y el pico de memoria del arranque sube medio MB.
  if (contenido->isVisible()) nueva->show();
}

void Ventana::arrancar_motor() {
  if (motor.vivo()) return;
  cola->poner("iniciando… (registro en " + utf8_de_ruta(base / NOMBRE_LOG) + ")");
  try {
    _arrancar_motor();
  } catch (const std::exception& e) {
    cola->poner("✗ No se pudo arrancar: " + clase_de_falla(e) + ": " + e.what());
    cola->poner(
        "  Prueba a copiar el programa a una carpeta donde puedas escribir, por ejemplo "
        "C:\\Tomodia Vavo\\.");
  }
}

void Ventana::_arrancar_motor() {
  // El archivo guarda lo que diga [avanzado] nivel_log, como en la consola.
  NivelesDeLog niveles;
  if (auto n = nivel_de_log(ajustes.nivel_log)) niveles.archivo = *n;
  configurar_log(base, niveles);
  if (!_log_enganchado) {
    _log_enganchado = std::make_unique<EngancheDelLog>(cola);
    // Lo que el arranque tenía para decir, ahora que hay registro: llega al archivo y a la
    // actividad.
    for (const auto& [nivel, aviso] : _avisos_de_arranque) log().log(nivel, aviso);
    _avisos_de_arranque.clear();
  }
  fuentes->desde_segundos.store(fecha_a_epoch(ajustes.desde_texto));
  motor.arrancar(ajustes, base, subir_activo, parar);
}

void Ventana::vaciar_cola() {
  auto otra_vez = [this] {
    if (root) QTimer::singleShot(TICK_DRENAJE, root, [this] { vaciar_cola(); });
  };
  // Con otra pantalla a la vista las líneas esperan en la cola.
  PantallaPrincipal* p = _a_la_vista(_principal);
  if (!p) {
    otra_vez();
    return;
  }
  p->agregar_actividad(cola->tomar());
  _pintar_pie();
  otra_vez();
}

}  // namespace zure::interfaz
