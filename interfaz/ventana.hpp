#pragma once

// La ventana del programa: el marco (lee los ajustes, prepara la cola, arma la ventana, la
// bandeja, la franja de versión y el área de contenido, y elige la primera pantalla), la
// navegación entre pantallas, el motor en un hilo de fondo y el puente del registro hacia la
// actividad. Cada pantalla es una pieza propia en interfaz/pantallas/ (Pantalla): muestra lo que
// la ventana le da y avisa con señales lo que hizo la persona; la ventana guarda, pregunta a la
// red y al disco en hilos de fondo, y lleva a la pantalla siguiente. Cada archivo de
// interfaz/pantallas/ tiene su pantalla y, al final, lo que la ventana hace con ella.
//
// Hilos: solo el hilo de la ventana toca la ventana. Cualquier otro hilo le encarga lo que tenga
// que cambiar en pantalla con un `Encargo` (pedido en el hilo de la ventana) o, si solo tiene una
// línea para la actividad, la pone en `cola`. El motor, la vinculación y cualquier otro trabajo
// de fondo nunca tocan una pieza; la ventana nunca espera a la red, al disco ni al motor.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QFrame>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "interfaz/anfitrion_motor.hpp"
#include "interfaz/bandeja.hpp"
#include "interfaz/hilo_de_fondo.hpp"
#include "interfaz/kit/kit.hpp"
#include "interfaz/pantallas/aviso_version.hpp"
#include "interfaz/pantallas/pantalla.hpp"
#include "interfaz/pantallas/principal.hpp"
#include "interfaz/pantallas/vinculacion.hpp"
#include "interfaz/puente_de_log.hpp"
#include "marcas/marcas.hpp"
#include "sistema/actualizacion.hpp"
#include "tomodia_zure/ajustes.hpp"
#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/cola_de_log.hpp"
#include "tomodia_zure/config.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/nube/nube.hpp"

namespace zure::interfaz {

// Lo que las pruebas reemplazan. Vacío, lo de verdad.
struct Costuras {
  // Abre la dirección en el navegador; false si no se pudo. Por omisión,
  // sistema::abrir_en_navegador.
  std::function<bool(const std::string& url)> abrir_navegador;
  // Pide una carpeta con ese título; nullopt si se canceló. Por omisión, el diálogo del sistema.
  std::function<std::optional<std::filesystem::path>(const QString& titulo)> elegir_carpeta;
  // Las pausas y el plazo de la vinculación.
  RelojDeVinculacion reloj_de_vinculacion;
  // Entrega un archivo al shell (el registro, el instalador ya verificado); false si no se pudo.
  // Por omisión, sistema::abrir_archivo, que fuera de Windows no ejecuta nada y da false. Se
  // llama también desde el hilo de la descarga.
  std::function<bool(const std::filesystem::path&)> abrir_archivo;
  // Abre el instalador ya verificado de una actualización; false si no se pudo. Por omisión,
  // sistema::abrir_instalador: en Windows lo corre en modo silencioso, en los demás es
  // abrir_archivo. Se llama desde el hilo de la descarga.
  std::function<bool(const std::filesystem::path&)> abrir_instalador;
  // Las direcciones de la red local del PC. Por omisión, ips_locales.
  std::function<std::vector<std::string>()> ips_locales;
  // La hora, en segundos desde la época, para los "hace {n}" de la pantalla. Por omisión, la del
  // sistema.
  std::function<double()> reloj;
  // Entre dos preguntas por una versión nueva, mientras no haya oferta.
  std::chrono::milliseconds espera_entre_versiones{std::chrono::hours(24)};
  // La fila del cortafuegos y la casilla del arranque existen solo donde hay esos servicios
  // (Windows; sistema::servicios_de_windows). Las pruebas pueden darlos en cualquier sistema.
  // Las cuatro operaciones son las de sistema/ por omisión; la del cortafuegos corre en un hilo
  // de fondo.
  std::optional<bool> servicios_de_windows;
  std::function<sistema::Cortafuegos(int puerto)> firewall_abierto;
  std::function<bool(int puerto)> abrir_firewall;
  std::function<bool()> autoarranque_activo;
  std::function<bool(bool activo)> activar_autoarranque;
};

// Los ajustes no se pueden leer, la cola no se puede crear o la CA extra no se puede usar: la
// ventana no se arma. El texto dice qué y dónde.
class ErrorDeArranque : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Encarga una acción al hilo de la ventana (demora 0): corre ahí en cuanto se pueda, y no corre si
// la ventana ya no está. Se puede llamar desde cualquier hilo.
using Encargo = std::function<void(std::function<void()> accion)>;

// `ajustes` son los del .ini con los valores por omisión de la ventana; `ajustes.activo` es el
// estado del interruptor al arrancar. El modo y la carpeta se cambian solo con
// `_poner_modo_y_carpeta`, que los deja también donde los lee el motor. Las pantallas reciben lo
// que necesitan de ellos al armarse.
class Ventana {
 public:
  static constexpr int ANCHO = 580;
  static constexpr int ALTO = 720;
  static constexpr int ANCHO_MINIMO = 540;
  static constexpr int ALTO_MINIMO = 600;
  static constexpr std::chrono::milliseconds TICK_DRENAJE{200};
  static constexpr int MAX_LINEAS_ACTIVIDAD = PantallaPrincipal::MAX_LINEAS_ACTIVIDAD;

  // Arma la ventana entera, en este orden: los ajustes (cargar_config, con los valores por
  // omisión de la ventana) y la cola; la CA extra y el límite de subida; la ventana de 580 × 720
  // (nunca menor que 540 × 600) con su icono; la bandeja; escondida si `oculto` y hay bandeja;
  // el interruptor; el área de contenido; el aviso de versión, armado y escondido; la primera
  // pantalla (bienvenida sin credencial; modo sin modo válido; si no, la principal y el motor).
  // Lanza ErrorDeArranque.
  Ventana(std::filesystem::path base, std::filesystem::path ruta_config, bool oculto = false,
          Costuras costuras = {});
  ~Ventana();
  Ventana(const Ventana&) = delete;
  Ventana& operator=(const Ventana&) = delete;

  // ---- El marco ----

  // Corre el bucle de eventos hasta que la ventana se destruye (cerrar).
  void abrir();
  // El botón de cerrar de la ventana: sin bandeja termina el programa; con ella, esconde la
  // ventana (la primera vez, con un globo). El motor y los temporizadores siguen.
  void esconder();
  // Muestra la ventana, la trae al frente y le da el foco.
  void mostrar();
  // Termina el programa: enciende `parar`, saca el icono de la bandeja y destruye la ventana. No
  // espera al motor.
  void cerrar();
  // Al salir, después de `abrir`: para el motor y todo trabajo de fondo, con la subida en curso
  // cortada, y espera a lo sumo `limite`. true si todos terminaron; si no, quedan sueltos y el
  // proceso tiene que terminar sin esperarlos.
  bool apagar(std::chrono::milliseconds limite);

  // Arranca el motor, salvo que uno esté corriendo.
  void arrancar_motor();
  // Un tick del drenaje: lo que haya en `cola` pasa a la actividad. Se vuelve a programar solo.
  void vaciar_cola();

  // Un encargo para otro hilo (pedirlo en el hilo de la ventana).
  Encargo encargo();
  // El modo y la carpeta, juntos, aquí y en las fuentes del motor.
  void _poner_modo_y_carpeta(std::string modo_nuevo, std::optional<std::filesystem::path> carpeta);

  // ---- La navegación: cada una arma su pantalla y la pone en lugar de la que está ----

  void pantalla_bienvenida();
  void iniciar_vinculacion();
  void pantalla_marca();
  // Guarda la marca y muestra sus pasos; si no se pudo guardar, la pantalla queda.
  void pantalla_pasos(std::string_view ident);
  void pantalla_modo();
  // La pantalla principal y, la primera vez, el drenaje de 200 ms.
  void pantalla_principal();
  // El modo elegido ("dicom" o "carpeta"); `exporta` dice si la carpeta es una a la que se exporta
  // a mano (nullopt: no se dice, queda lo guardado).
  void elegir_modo(const std::string& modo_elegido, std::optional<bool> exporta);
  void modo_prueba();

  // ---- Campos ----

  const std::filesystem::path base;
  const std::filesystem::path ruta_config;
  Ajustes ajustes;
  Costuras costuras;
  // La cola de líneas de la actividad, para cualquier hilo.
  std::shared_ptr<ColaDeLineas> cola = std::make_shared<ColaDeLineas>();
  // La señal de parada del motor de ahora; se reemplaza por una nueva al desconectar, así que solo
  // el hilo de la ventana la mira en este campo (el motor recibe su copia al arrancar).
  std::shared_ptr<Senal> parar = std::make_shared<Senal>();
  // Se enciende una vez, al cerrar el programa, y no cambia nunca: la que miran los trabajos de
  // fondo (la vinculación, la comprobación de versiones) con la copia que toman al empezar.
  std::shared_ptr<Senal> cerrando = std::make_shared<Senal>();
  // Lo que el motor lee mientras corre: `sincro`, `heredados_ok`, `desde_segundos` y, copiados
  // por `_poner_modo_y_carpeta`, el modo y la carpeta.
  std::shared_ptr<FuentesVivas> fuentes = std::make_shared<FuentesVivas>();
  // El hilo del motor (`hilo`): motor.arrancado(), motor.vivo().
  AnfitrionDelMotor motor{cola, fuentes};
  bool subir_activo = true;  // false en el modo de prueba
  Config cfg;

  // La ventana de arriba; se destruye al cerrar.
  QPointer<QWidget> root;
  std::unique_ptr<Bandeja> bandeja;
  // Donde va la pantalla a la vista, debajo de la franja de versión.
  QPointer<QFrame> contenido;
  QPointer<AvisoVersion> barra_version;
  std::optional<sistema::Actualizacion> version_nueva;

 private:
  void _leer_ajustes();
  void _armar_ventana();
  void _primera_pantalla();
  // Pone `nueva` (armada con el área de contenido como padre) en el área y suelta la que estaba. La
  // que se va se destruye al volver al bucle de eventos: quien llama puede ser un botón suyo,
  // todavía dentro de su click.
  void _mostrar(Pantalla* nueva);
  // La pantalla, si es la que está a la vista; si no, nula.
  template <typename P>
  P* _a_la_vista(const QPointer<P>& pantalla) const {
    return pantalla && pantalla.data() == _pantalla.data() ? pantalla.data() : nullptr;
  }
  // Los pasos de arranque del motor; lanza lo que falle.
  void _arrancar_motor();
  // Guarda una clave en el .ini con el editor de una línea. Si no se puede, lo dice y da false:
  // la operación que guardaba termina ahí.
  bool _guardar(std::string_view clave, std::string_view valor);
  // Para el motor y los trabajos de fondo y los espera hasta `limite`; con `cortar`, también la
  // subida, la descarga o la consulta en curso. true si todos terminaron.
  bool _parar_trabajos(std::chrono::milliseconds limite, bool cortar);
  // Un trabajo de fondo; false (y lo dice en la actividad) si no hubo hilo.
  bool _lanzar(std::function<void()> trabajo);

  // La vinculación (pantallas/vinculacion.cpp).
  void _vincular(std::string api_url_de_ahora);
  void _abrir_navegador(const std::string& url);
  // La pantalla principal (pantallas/principal.cpp, cuenta.cpp, cortafuegos_y_arranque.cpp).
  void _mirar_cuenta();
  void _pintar_cuenta();
  void _desconectar();
  void _revocar_en_servidor(const std::string& credencial);
  void _aviso_revocacion(const QString& motivo);
  bool _con_servicios_de_windows() const;
  bool _autoarranque_activo() const;
  void _pintar_firewall();
  void _mostrar_firewall(const sistema::Cortafuegos& estado);
  void _abrir_firewall();
  void _tras_firewall();
  void _cambiar_arranque(bool activo);
  void _alternar_sincro();
  void _leer_historial();
  // Lo de cada 200 ms: lee el estado del motor una vez (EST.vista) y pinta con esa copia la
  // pantalla principal, el globo de una parada y el texto de la bandeja. Nada de archivos, red ni
  // procesos.
  void _pintar_pie();
  // La cola (pantallas/panel_cola.cpp).
  void _avisar_parada(const Estado::Vista& e);
  void _pintar_bandeja(const Estado::Vista& e);
  void _abrir_registro();
  void _aceptar_heredados();
  void _descartar_uno(const std::string& clave);
  void _descartar_cola();
  // El aviso de versión (pantallas/aviso_version.cpp): un hilo de fondo pregunta al arrancar y
  // después una vez por día; con una oferta muestra la franja. "Descargar e instalar" baja el
  // instalador en otro hilo y, verificado, lo entrega al shell.
  void _mirar_version();
  void _ofrecer_version(const sistema::Actualizacion& oferta);
  void _actualizar();
  void _bajar_e_instalar();
  void _poner_boton_actualizar(const QString& texto);

  // La pantalla a la vista, y las dos a las que les llegan cosas de otros hilos (nulas cuando no
  // existen; `_a_la_vista` dice si son la de ahora).
  QPointer<Pantalla> _pantalla;
  QPointer<PantallaVinculacion> _vinculacion;
  QPointer<PantallaPrincipal> _principal;

  bool _drenando = false;
  bool _aviso_bandeja = false;
  // La cuenta: nullopt, todavía no se preguntó; un objeto vacío, se preguntó y no hubo respuesta;
  // si no, lo que dio consultar_cuenta. Se pregunta una vez (hasta desconectar).
  std::optional<nlohmann::json> _cuenta;
  // Lo último leído de historial.txt (las seis más nuevas) y el `subidos` del motor con que se
  // pidió: se vuelve a leer, en un hilo de fondo, solo cuando ese número cambia.
  std::optional<std::vector<EntradaHistorial>> _historial;
  std::optional<std::string> _avisado_bloqueo;
  std::optional<QString> _estado_bandeja;

  // Los avisos del arranque (del .ini, de la CA extra), para el registro cuando lo haya.
  std::vector<std::pair<spdlog::level::level_enum, std::string>> _avisos_de_arranque;
  std::unique_ptr<EngancheDelLog> _log_enganchado;
  // La vinculación, la cuenta, la revocación, el historial, el cortafuegos, las versiones y la
  // descarga: cada uno en su hilo, que ninguno deja al programa esperando al salir.
  TrabajosDeFondo _trabajos;
  bool _mirando_cuenta = false;
  // Cambia al desconectar: la respuesta de una consulta de la cuenta vieja ya no sirve.
  int _generacion_cuenta = 0;
  bool _leyendo_historial = false;
  int _historial_de = -1;
  // Mientras vive la ventana; los encargos miran si sigue.
  std::shared_ptr<int> _vida = std::make_shared<int>(0);
  bool _apagada = false;
};

}  // namespace zure::interfaz
