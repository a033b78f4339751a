#pragma once

// Servicios del sistema operativo que el núcleo necesita. Las versiones de Windows viven en
// plataforma_windows.cpp (solo biblioteca estándar y <windows.h>); las demás en
// plataforma_posix.cpp. Esta cabecera solo usa la biblioteca estándar.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zure::plataforma {

// true en la compilación para Windows.
extern const bool ES_WINDOWS;

// Con qué se instala en este sistema lo que el programa necesita para arrancar: la orden de apt
// fuera de Windows; en Windows, el instalador del programa.
extern const std::string_view ORDEN_DE_INSTALACION;

enum class Flujo { salida, error, entrada };

// El flujo existe (un ejecutable con ventana en Windows arranca sin ninguno).
bool flujo_presente(Flujo flujo);
bool es_terminal(Flujo flujo);

// Deja la salida y el error siempre escribibles: un flujo ausente pasa a descartar todo, y una
// tubería cerrada no mata el proceso (SIGPIPE ignorada).
void asegurar_flujos();

// Un ejecutable con ventana (Windows) arranca sin consola. Para la forma de consola y para lo que
// escribe algo (--version, --help, --info, los errores): usa la consola de quien lo arrancó o, si
// no hay (desde el Explorador) y algún flujo no viene redirigido, abre una nueva; los flujos que
// no venían redirigidos pasan a ella. Con aunque_todo_este_redirigido abre una también cuando
// todo viene redirigido, escondida: sin consola no llegan Ctrl+C ni los avisos de cierre.
// Devuelve true si abrió una que se ve. Fuera de Windows, y donde ya hay consola, no hace nada.
bool abrir_consola(bool aunque_todo_este_redirigido);

// El texto (UTF-8) en la salida o en el error, volcado enseguida. En una consola de Windows va con
// WriteConsoleW: la biblioteca de C de Wine no respeta la página UTF-8 de la consola y lo
// codifica dos veces. A una tubería o un archivo, los bytes tal cual.
void escribir(Flujo flujo, std::string_view texto);

// Una línea de la entrada estándar, sin su fin de línea; nullopt al final o sin entrada. En una
// consola de Windows con ReadConsoleW: en la consola que abre abrir_consola la biblioteca de C de
// Wine no reabre stdin, y leer de ella da fin de archivo enseguida.
std::optional<std::string> leer_linea();

// Enciende las secuencias VT (los colores) en la consola de la salida estándar. true solo si la
// consola las va a interpretar: ya lo hacía, o aceptó el modo y lo tiene al volver a mirarlo. Una
// consola vieja que no las conoce, o una salida que no es una consola, da false: se escribe sin
// colores. Fuera de Windows no hace nada y da true.
bool activar_secuencias_vt();

// La elección de activar_secuencias_vt, sin Windows, para probarla. Los bits de Windows:
inline constexpr std::uint32_t SALIDA_PROCESADA = 0x1;  // ENABLE_PROCESSED_OUTPUT
inline constexpr std::uint32_t AJUSTE_DE_LINEA = 0x2;   // ENABLE_WRAP_AT_EOL_OUTPUT
inline constexpr std::uint32_t SECUENCIAS_VT = 0x4;     // ENABLE_VIRTUAL_TERMINAL_PROCESSING
// El modo que se pide: el que tiene, con la salida procesada y las secuencias VT; nada se quita.
std::uint32_t _modo_con_secuencias(std::uint32_t antes);
// Si hay colores: `antes` es el modo que dio la consola (nullopt: no es una consola), `aceptado`
// lo que contestó SetConsoleMode y `despues` el modo al volver a mirarlo.
bool _colores_en_consola(std::optional<std::uint32_t> antes, bool aceptado,
                         std::optional<std::uint32_t> despues);

// Los argumentos del proceso en UTF-8. En Windows se leen otra vez de la línea de órdenes en
// UTF-16 (GetCommandLineW): los de main vienen en la página de códigos ANSI y pierden lo que no
// cabe en ella. En los demás, argv tal cual.
std::vector<std::string> argumentos_del_proceso(int argc, char** argv);

// Variable de entorno en UTF-8; ausente o vacía da nullopt.
std::optional<std::string> variable(const char* nombre);

std::filesystem::path carpeta_personal();
std::filesystem::path ruta_del_ejecutable();

// Lectura y escritura solo para el dueño, donde el sistema tiene permisos de archivo.
void solo_para_el_dueno(const std::filesystem::path& ruta);
// Una carpeta solo para su dueño (0700), donde el sistema tiene permisos de archivo.
void carpeta_solo_para_el_dueno(const std::filesystem::path& carpeta);
// Todo archivo y carpeta que el proceso cree desde ahora nace solo para el dueño (máscara 077):
// la cola, el log y el historial llevan nombres de pacientes. Fuera de POSIX no hace nada.
void crear_solo_para_el_dueno();

// El pedido de cerrar la consola: Ctrl+C, SIGTERM y SIGHUP; en Windows, Ctrl+C, Ctrl+Break, el
// cierre de la ventana de consola, y el cierre de sesión y el apagado, que llegan como
// WM_ENDSESSION a una ventana escondida con un hilo propio (vive lo que la captura). Mientras haya
// una captura, cada pedido llama a `al_pedir`, que corre en un manejador de señal (o en un hilo del
// sistema en Windows): solo puede tocar atómicos. Después del primer pedido, un segundo Ctrl+C ya
// termina el proceso. Las capturas se anidan; solo la más externa pone y quita los manejadores.
void capturar_cierre(void (*al_pedir)());
// Quita la captura. En Windows el sistema espera a que esto pase (unos segundos como mucho)
// antes de cerrar la consola: la línea de cierre se escribe antes.
void soltar_cierre();

// El contenido entero de un archivo; nullopt si no existe o no se puede leer. En Windows se abre
// compartiendo también el borrado, para que reemplazarlo con un renombrado no falle mientras se
// lee, y un uso compartido pasajero (otro lo está reemplazando) se reintenta unos milisegundos.
std::optional<std::string> leer_entero(const std::filesystem::path& ruta);

// Hasta cuándo se reintenta un renombrado que otro impide por un momento: un antivirus que mira
// un archivo recién escrito, un programa que tiene abierto el que se reemplaza.
inline constexpr std::chrono::milliseconds ESPERA_USO_COMPARTIDO{10000};

struct Renombrado {
  std::error_code error;  // vacío: quedó hecho
  int reintentos = 0;     // cuántas veces se volvió a intentar tras un uso compartido
};

// Pone `desde` bajo el nombre `hacia`, reemplazando de una vez lo que hubiera. En Windows, con
// escritura directa; si otro tiene `hacia` abierto, con la semántica POSIX del renombrado donde
// el sistema de archivos la tiene (NTFS desde Windows 10 1709), que no espera a que lo cierre; y
// un uso compartido o un acceso denegado pasajero se reintenta, con pausas que crecen, hasta
// `espera`. Mientras reintenta, las lecturas de leer_entero de este proceso esperan: un lector
// que lee seguido no deja sin turno al que reemplaza. En POSIX, rename: nada que reintentar.
Renombrado renombrar_reemplazando(const std::filesystem::path& desde,
                                  const std::filesystem::path& hacia,
                                  std::chrono::milliseconds espera = ESPERA_USO_COMPARTIDO);

// Vuelca a disco el contenido de un archivo ya escrito (fsync / FlushFileBuffers).
bool sincronizar_archivo(const std::filesystem::path& ruta);
// Vuelca la entrada de una carpeta, para que un renombrado dentro de ella sobreviva a un corte.
bool sincronizar_carpeta(const std::filesystem::path& carpeta);

// Los bytes libres de un volumen para este proceso: en POSIX los que puede usar un usuario sin
// privilegios (sin la reserva de root); en Windows los del volumen entero.
std::uintmax_t bytes_libres(const std::filesystem::space_info& info);

// Errores de escritura propios del sistema que no tienen un std::errc: la cuota de disco en
// POSIX; en Windows, el disco lleno y el volumen protegido o sin acceso.
bool es_disco_lleno(const std::error_code& ec);
bool es_sin_permiso(const std::error_code& ec);

// Devuelve al sistema la memoria que el proceso ya liberó y el asignador se guarda (glibc conserva
// los bloques grandes de una subida, varios MB, como si fueran a volver). Donde no hay cómo
// pedirlo, no hace nada.
void devolver_memoria_libre();

// Con true el sistema no se suspende por inactividad (la pantalla sí puede apagarse); con false
// vuelve a poder. En Windows, SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED), que
// vale para el hilo que llama hasta que él mismo lo cambia o termina: solo lo llama el hilo del
// motor. Devuelve si el sistema lo aceptó. Fuera de Windows no hace nada y da true.
bool mantener_despierto(bool despierto);

// Identificador del proceso, para nombres temporales únicos.
std::uint64_t id_de_proceso();

// La consola de Windows muestra la salida como UTF-8 (flechas, recuadros, acentos). Fuera de
// Windows no hace nada.
void consola_en_utf8();

// Carpeta de los archivos del programa para este usuario: en Windows "Tomodia Vavo" dentro de
// LOCALAPPDATA (o de la carpeta personal si falta); en los demás, ".tomodia-zure" en la
// carpeta personal. No la crea.
std::filesystem::path carpeta_por_usuario();

// Nombre del anfitrión en UTF-8 (en Windows, el nombre DNS del PC); vacío si el sistema no lo da.
std::string nombre_de_host();

// La hora local de un instante (localtime_r / localtime_s, seguras con otros hilos).
std::tm hora_local(std::time_t t);

// Direcciones IPv4 del nombre, como texto y en el orden del resolvedor; nullopt si la
// resolución falla.
std::optional<std::vector<std::string>> resolver_ipv4(const std::string& nombre);

// Dirección local que el sistema elige para llegar a `destino` por UDP. Conectar un socket UDP
// no manda nada. nullopt si algo falla.
std::optional<std::string> ipv4_de_salida(const std::string& destino, int puerto);

// Una dirección IPv4 de una interfaz conectada del PC.
struct DireccionLocal {
  std::string ipv4;
  std::string interfaz;  // nombre y descripción, para el log
  // Un adaptador que no es la red de la clínica: Hyper-V, WSL, VPN, VirtualBox, VMware, Docker…
  bool virtual_ = false;
};

// Las direcciones de las interfaces conectadas, con su adaptador; nullopt si el sistema no las da.
// En Windows, GetAdaptersAddresses (el tipo de interfaz y el nombre dicen si es virtual); en los
// demás, getifaddrs (solo el nombre).
std::optional<std::vector<DireccionLocal>> direcciones_de_interfaces();

// Si un adaptador es virtual por su nombre o su descripción ("vEthernet (WSL)", "Hyper-V Virtual
// Ethernet Adapter", "TAP-Windows Adapter V9", "docker0"…).
bool _es_adaptador_virtual(std::string_view nombre);

// El orden en que se muestran: primero la de la interfaz que tiene la ruta por omisión
// (`de_salida`, la que el sistema elige para salir), después las demás de la red local, las de
// enlace local (169.254) y al final las de adaptadores virtuales. Sin repetidas ni de loopback;
// solo bloques privados. Ninguna se pierde.
std::vector<std::string> _ordenar_direcciones(const std::vector<DireccionLocal>& direcciones,
                                              const std::optional<std::string>& de_salida);

// Por qué no se puede escuchar en un puerto TCP de todas las interfaces, probándolo.
enum class CausaDePuerto {
  libre,        // ahora sí se pudo
  en_uso,       // otro programa escucha en él
  sin_permiso,  // los puertos de menos de 1024 piden privilegios (POSIX)
  reservado,    // Windows no lo deja usar: uso exclusivo de otro o rango reservado del sistema
  otra,
};
struct PuertoQueNoAbre {
  CausaDePuerto causa = CausaDePuerto::otra;
  std::string programa;  // quién lo usa, "storescp (pid 1234)", si el sistema lo deja ver
};
PuertoQueNoAbre por_que_no_abre(int puerto);

// Direcciones IPv4 de la red local del PC, la primera es la que se escribe en el equipo de rayos X
// (direcciones.cpp).
std::vector<std::string> ips_locales();
// La elección de ips_locales sobre lo que dio el resolvedor (nullopt si falló) y, cuando nada
// sirve, lo que dé la sonda UDP.
std::vector<std::string> ips_locales_de(
    const std::optional<std::vector<std::string>>& resueltas,
    const std::function<std::optional<std::string>()>& sonda_udp);

}  // namespace zure::plataforma
