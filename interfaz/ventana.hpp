#pragma once

// La ventana del programa: el marco (lee los ajustes, prepara la cola, arma la ventana, la
// bandeja y el área de contenido, y elige la primera pantalla), el motor en un hilo de fondo, el
// puente del registro hacia la actividad y, repartidas en interfaz/pantallas/, las pantallas.
// Cada pantalla es una operación de Ventana que empieza con `limpiar` y se arma con el kit.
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

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpacerItem>
#include <QString>
#include <QWidget>

#include "interfaz/anfitrion_motor.hpp"
#include "interfaz/bandeja.hpp"
#include "interfaz/hilo_de_fondo.hpp"
#include "interfaz/kit/kit.hpp"
#include "interfaz/puente_de_log.hpp"
#include "marcas/marcas.hpp"
#include "sistema/actualizacion.hpp"
#include "sistema/sistema.hpp"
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

// La ventana hereda el kit (dibuja en su área de contenido) y los ajustes con los valores por
// omisión de la ventana: `api_key`, `modo`, `carpeta_vigilada`, `marca`… son los suyos. `activo`
// es el estado del interruptor al arrancar. El modo y la carpeta se cambian solo con
// `_poner_modo_y_carpeta`, que los deja también donde los lee el motor.
class Ventana : public Kit, public Ajustes {
 public:
  static constexpr int ANCHO = 580;
  static constexpr int ALTO = 720;
  static constexpr int ANCHO_MINIMO = 540;
  static constexpr int ALTO_MINIMO = 600;
  static constexpr std::chrono::milliseconds TICK_DRENAJE{200};
  // La actividad guarda las últimas líneas: la ventana pasa meses abierta y el registro entero
  // está en el archivo.
  static constexpr int MAX_LINEAS_ACTIVIDAD = 5000;

  // Arma la ventana entera, en este orden: los ajustes (cargar_config, con los valores por
  // omisión de la ventana) y la cola; la CA extra y el límite de subida; la ventana de 580 × 720
  // (nunca menor que 540 × 600) con su icono; la bandeja; escondida si `oculto` y hay bandeja;
  // el interruptor; el área de contenido; el aviso de versión, armado y escondido; la primera
  // pantalla (bienvenida sin credencial; modo sin modo válido; si no, la principal y el motor).
  // Lanza ErrorDeArranque.
  Ventana(std::filesystem::path base, std::filesystem::path ruta_config, bool oculto = false,
          Costuras costuras = {});
  ~Ventana() override;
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
  static QString _sin_colores(const QString& texto) { return sin_colores(texto); }

  // Un encargo para otro hilo (pedirlo en el hilo de la ventana).
  Encargo encargo();
  // Guarda una clave en el .ini con el editor de una línea. Si no se puede, lo dice y da false:
  // la operación que guardaba termina ahí.
  bool _guardar(std::string_view clave, std::string_view valor);
  // El modo y la carpeta, juntos, aquí y en las fuentes del motor.
  void _poner_modo_y_carpeta(std::string modo_nuevo, std::optional<std::filesystem::path> carpeta);

  // ---- El aviso de versión nueva (interfaz/aviso_version.cpp) ----
  // La franja está armada y escondida desde el arranque. Un hilo de fondo pregunta al arrancar y
  // después una vez por día; con una oferta la muestra ("Después" la esconde por lo que queda de
  // la corrida). "Descargar e instalar" baja el instalador en otro hilo y, verificado, lo entrega
  // al shell.

  void _mirar_version();
  void _ofrecer_version(const sistema::Actualizacion& oferta);
  void _ocultar_version();
  void _actualizar();

  // ---- Las pantallas de la puesta en marcha (interfaz/pantallas/) ----

  void pantalla_bienvenida();
  void iniciar_vinculacion();
  void _mostrar_codigo(const QString& codigo, const QString& url);
  void _abrir_navegador();
  void _error_vinculacion(const QString& texto);
  void _vinculado();
  void pantalla_marca();
  void pantalla_pasos(std::string_view ident);
  void _selector_modelo(QWidget* padre, const marcas::Marca& fila);
  void _guardar_modelo(int indice);
  void pantalla_modo();
  void _tarjeta_modo(QWidget* padre, const QString& titulo, const QString& texto,
                     std::function<void()> comando, bool principal = false);
  // El modo elegido ("dicom" o "carpeta"); `exporta` dice si la carpeta es una a la que se exporta
  // a mano (nullopt: no se dice, queda lo guardado).
  void elegir_modo(const std::string& modo_elegido, std::optional<bool> exporta);
  void modo_prueba();

  // ---- La pantalla principal (interfaz/pantallas/principal.cpp, cuenta.cpp, windows.cpp) ----

  // Arma la pantalla entera y, la primera vez, empieza el drenaje de 200 ms.
  void pantalla_principal();
  void _bloque_cuenta(QWidget* p);
  void _mirar_cuenta();
  void _pintar_cuenta();
  void _desconectar();
  void _revocar_en_servidor(const std::string& credencial);
  void _aviso_revocacion(const QString& motivo);
  void _bloque_dicom(QWidget* p);
  void _bloque_carpeta(QWidget* p);
  // Solo con los servicios de Windows; si no, no hay fila.
  void _fila_firewall(QWidget* p);
  void _pintar_firewall();
  void _abrir_firewall();
  void _tras_firewall();
  void _interruptor(QWidget* p);
  void _pintar_interruptor();
  void _alternar_sincro();
  void _bloque_historial(QWidget* p);
  // Solo con los servicios de Windows; si no, no hay casilla.
  void _casilla_arranque(QWidget* p);
  void _cambiar_arranque(bool activo);
  // Lo de cada 200 ms: lee el estado del motor una vez (EST.vista) y pinta con esa copia la cola,
  // la línea de contacto, el texto de la bandeja y el pie. Nada de archivos, red ni procesos.
  void _pintar_pie();
  void _pintar_contacto(const Estado::Vista& e);

  // ---- La cola y el estado de la bandeja (interfaz/panel_cola.cpp) ----

  void _bloque_cola(QWidget* p);
  void _pintar_cola(const Estado::Vista& e);
  void _pintar_progreso(const Estado::Vista& e);
  void _pintar_bandeja(const Estado::Vista& e);
  void _abrir_registro();
  void _aceptar_heredados();
  void _descartar_uno(const std::string& clave);
  void _descartar_cola();

  // ---- Campos ----

  const std::filesystem::path base;
  const std::filesystem::path ruta_config;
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
  bool _drenando = false;
  bool _aviso_bandeja = false;
  Config cfg;

  QPointer<QWidget> root;
  std::unique_ptr<Bandeja> bandeja;

  QPointer<QFrame> barra_version;
  QPointer<Texto> lbl_version;
  QPointer<QPushButton> btn_luego;
  QPointer<QPushButton> btn_actualizar;
  std::optional<sistema::Actualizacion> version_nueva;

  // La pantalla principal. Las piezas son de la pantalla a la vista: cuando otra la reemplaza
  // quedan nulas, y quien pinta las mira antes.
  QPointer<QPlainTextEdit> txt;
  QPointer<Texto> lbl_pie;
  QPointer<Texto> lbl_cuenta;
  QPointer<Texto> lbl_cuenta2;
  // La cuenta: nullopt, todavía no se preguntó; un objeto vacío, se preguntó y no hubo respuesta;
  // si no, lo que dio consultar_cuenta. Se pregunta una vez (hasta desconectar).
  std::optional<nlohmann::json> _cuenta;
  QPointer<Texto> lbl_contacto;
  QPointer<QFrame> marco_fw;
  QPointer<Texto> lbl_fw;
  QPointer<QPushButton> btn_fw;
  QPointer<Texto> lbl_sincro;
  QPointer<QPushButton> btn_sincro;
  QPointer<QFrame> marco_historial;
  // Lo último leído de historial.txt (las seis más nuevas) y el `subidos` del motor con que se
  // pidió: se vuelve a leer, en un hilo de fondo, solo cuando ese número cambia.
  std::optional<std::vector<EntradaHistorial>> _historial;
  QPointer<QCheckBox> var_arranque;

  // La cola.
  static constexpr int MAX_EN_LISTA = 6;
  QPointer<Texto> lbl_cola;
  QPointer<QPushButton> btn_vaciar;
  QPointer<QFrame> marco_lista;
  QPointer<QFrame> marco_bloqueo;
  QPointer<Texto> lbl_bloqueo;
  QPointer<QFrame> marco_heredados;
  QPointer<Texto> lbl_heredados;
  struct Detalle {
    QPointer<Texto> etiqueta;
    QString texto;
    Color color;
  };
  // Una fila de la lista, armada una sola vez: cuando cambia el estudio que le toca se vuelve a
  // llenar (armar una fila con sus hojas de estilo cuesta varios ms del tick).
  struct FilaCola {
    QPointer<QFrame> marco;
    QSpacerItem* hueco = nullptr;  // los px de arriba, en la caja de la lista; 0 si está escondida
    QPointer<Texto> nombre;
    QPointer<Texto> detalle;
    QPointer<Barra> barra;
    std::string clave;  // el estudio que muestra: lo que saca su ✕
  };
  std::vector<FilaCola> _filas;  // en el orden de la lista, a lo sumo MAX_EN_LISTA
  // Por clave de estudio: su fila, su línea de detalle como se armó, y su barra.
  std::map<std::string, QPointer<QFrame>> _filas_cola;
  std::map<std::string, Detalle> _detalle_cola;
  std::map<std::string, QPointer<Barra>> _barra_cola;
  // La fila "y {n} más…", cuando se ve; `_fila_mas_hecha` la guarda escondida.
  QPointer<QFrame> _fila_mas;
  QPointer<QFrame> _fila_mas_hecha;
  std::optional<std::string> _avisado_bloqueo;
  std::optional<QString> _estado_bandeja;

  // La vinculación.
  std::string url_vinculo;
  QPointer<Texto> lbl_codigo;
  QPointer<Texto> lbl_espera;
  QPointer<QFrame> marco_enlace;
  QPointer<QPushButton> btn_abrir;
  QPointer<QLineEdit> ent_url;
  QPointer<QPushButton> btn_volver;

  QPointer<QComboBox> combo_modelo;

 private:
  void _leer_ajustes();
  void _armar_ventana();
  void _armar_barra_version();
  void _primera_pantalla();
  // Los pasos de arranque del motor; lanza lo que falle.
  void _arrancar_motor();
  void _vincular(std::string api_url_de_ahora);
  // Para el motor y los trabajos de fondo y los espera hasta `limite`; con `cortar`, también la
  // subida, la descarga o la consulta en curso. true si todos terminaron.
  bool _parar_trabajos(std::chrono::milliseconds limite, bool cortar);
  // Un trabajo de fondo; false (y lo dice en la actividad) si no hubo hilo.
  bool _lanzar(std::function<void()> trabajo);
  void _armar_cuadro_principal(QFrame* p);
  void _leer_historial();
  void _pintar_historial();
  void _bajar_e_instalar();
  void _poner_boton_actualizar(const QString& texto);
  void _mostrar_firewall(const sistema::Cortafuegos& estado);
  void _soltar_filas();
  // La fila `i` de la lista, armada la primera vez que hace falta.
  FilaCola& _fila_de_la_lista(std::size_t i);
  bool _a_la_vista(const QWidget* pieza) const;
  bool _con_servicios_de_windows() const;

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
  // El origen de los estudios de la carpeta vigilada (vacío fuera del modo carpeta), tomado al
  // armar la pantalla.
  std::string _origen_vigilado;
  // Mientras vive la ventana; los encargos miran si sigue.
  std::shared_ptr<int> _vida = std::make_shared<int>(0);
  bool _apagada = false;
};

}  // namespace zure::interfaz
