#pragma once

// Servicios del sistema operativo que el núcleo necesita. Las versiones de Windows viven en
// plataforma_windows.cpp (solo biblioteca estándar y <windows.h>); las demás en
// plataforma_posix.cpp. Esta cabecera solo usa la biblioteca estándar.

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

// Modo de consola 7 (salida procesada, ajuste de línea y secuencias VT) en la salida estándar.
// Devuelve false cuando la llamada no se puede hacer. Fuera de Windows no hace nada y da true.
bool activar_secuencias_vt();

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
// cierre de la ventana de consola, el cierre de sesión y el apagado. Mientras haya una captura,
// cada pedido llama a `al_pedir`, que corre en un manejador de señal (o en un hilo del sistema
// en Windows): solo puede tocar atómicos. Después del primer pedido, un segundo Ctrl+C ya
// termina el proceso. Las capturas se anidan; solo la más externa pone y quita los manejadores.
void capturar_cierre(void (*al_pedir)());
// Quita la captura. En Windows el sistema espera a que esto pase (unos segundos como mucho)
// antes de cerrar la consola: la línea de cierre se escribe antes.
void soltar_cierre();

// El contenido entero de un archivo; nullopt si no existe o no se puede leer. En Windows se abre
// compartiendo también el borrado, para que reemplazarlo con un renombrado no falle mientras se
// lee, y un uso compartido pasajero (otro lo está reemplazando) se reintenta unos milisegundos.
std::optional<std::string> leer_entero(const std::filesystem::path& ruta);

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
