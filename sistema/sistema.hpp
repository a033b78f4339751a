#pragma once

// Lo que el programa pide al sistema operativo, aparte de dibujar: sus archivos de recursos, el
// arranque con Windows, la regla del cortafuegos para el puerto DICOM, la guardia de una sola
// instancia y entregar un archivo al shell.
//
// Ninguna operación deja escapar un fallo: todo error del sistema, del registro o de un proceso
// hijo se atrapa dentro y solo se ve en el resultado (false, o nullopt donde el resultado es un
// valor). Ninguna muestra mensajes, que son cosa de quien llama; lo que falló queda en el log, en
// nivel debug.
//
// Esta cabecera solo usa la biblioteca estándar: la incluyen también los archivos de Windows.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zure::sistema {

// Siempre bajo HKEY_CURRENT_USER.
inline constexpr std::string_view NOMBRE_ARRANQUE = "Tomodia Vavo";
inline constexpr std::string_view CLAVE_RUN = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view REGLA_FIREWALL = "Tomodia Vavo";
// El instalador busca este mismo nombre para encontrar una copia en marcha: no cambia nunca. Va
// en el espacio Global\ para que lo vea también un instalador que corre como SYSTEM, desde una
// herramienta de gestión, en otra sesión.
inline constexpr std::string_view MUTEX = "TomodiaZure_UnaSolaInstancia";
inline constexpr std::string_view MUTEX_GLOBAL = "Global\\TomodiaZure_UnaSolaInstancia";
// Un motor por carpeta base, en todo sistema: un cerrojo sobre este archivo de la carpeta base,
// que el sistema suelta cuando el proceso termina, de cualquier manera que termine.
inline constexpr std::string_view ARCHIVO_BLOQUEO = "tomodia-zure.bloqueo";

// true donde hay arranque con el sistema y cortafuegos que abrir (Windows): la ventana muestra
// entonces la fila del cortafuegos y la casilla del arranque.
bool servicios_de_windows();

// Ruta de un archivo de recursos (tomodia.png, tomodia.ico) junto al ejecutable; nullopt si no
// está. La ventana busca antes los que lleva dentro (interfaz::recurso).
std::optional<std::filesystem::path> ruta_recurso(std::string_view nombre);

// Ruta completa del ejecutable, en UTF-8.
std::string _programa();
// La orden que guarda el arranque con Windows: el ejecutable entre comillas y " --oculto".
std::string _comando_arranque();

// El valor de arranque existe y no está vacío (apunte o no a este ejecutable). Fuera de Windows,
// false.
bool autoarranque_activo();
// Pone o quita el valor de arranque; true si después el estado es `activo`. Fuera de Windows,
// false.
bool activar_autoarranque(bool activo);

// Lo que el cortafuegos de Windows hace con una conexión entrante al puerto: abierto, bloqueado
// o nullopt (no se sabe), con el motivo en palabras para la fila de la ventana.
struct Cortafuegos {
  // Sin motivo, de solo la respuesta: una costura de las pruebas puede dar nada más que eso.
  Cortafuegos(std::optional<bool> abierto_ = std::nullopt, std::string motivo_ = {})
      : abierto(abierto_), motivo(std::move(motivo_)) {}
  std::optional<bool> abierto;
  std::string motivo;
};

// Se lo pregunta a Windows (INetFwPolicy2): si el cortafuegos está encendido en los perfiles de
// red activos y si una regla de entrada habilitada deja pasar a este programa o al puerto, sin
// una de bloqueo que la anule. Lo que encontró queda en el log, en nivel debug. Fuera de
// Windows, no se sabe.
Cortafuegos comprobar_firewall(int puerto);
// Lo mismo, solo la respuesta.
std::optional<bool> firewall_abierto(int puerto);
// Lanza, con el aviso de elevación de Windows, la consola que rehace las dos reglas de entrada.
// true dice solo que se lanzó: quien llama comprueba luego con firewall_abierto.
bool abrir_firewall(int puerto);

// true cuando este proceso es el único motor de `carpeta_base`: un cerrojo sobre ARCHIVO_BLOQUEO
// dentro de ella, el mismo en la ventana y en la consola. Dos carpetas base (dos copias
// portátiles) corren una cada una. En Windows, además, cada motor abre el mutex MUTEX_GLOBAL, que
// existe mientras corra alguno en el PC: es como el instalador encuentra una copia en marcha; no
// decide quién corre, eso lo dice el cerrojo. Si no se puede comprobar, true: una instancia que no
// puede mirar corre igual. Lo reservado dura toda la vida del proceso.
bool reservar_instancia(const std::filesystem::path& carpeta_base);

// Entrega la ruta a la acción "abrir" del shell (un ejecutable se ejecuta). Fuera de Windows,
// false sin intentar nada.
bool abrir_archivo(const std::filesystem::path& ruta);

// Abre la dirección en el navegador que el sistema tiene por omisión; true si se le entregó (no
// dice que el navegador la mostró). Solo direcciones https:// o http:// sin blancos ni caracteres
// de control: la dirección viene de la red, y el shell de Windows abriría igual un programa o un
// archivo del disco. En Windows, la acción "abrir" del shell; en los demás, xdg-open.
bool abrir_en_navegador(std::string_view url);

// Piezas puras, iguales en todo sistema, para que las pruebas vean los textos exactos.

// Si `url` es una dirección web que se puede entregar al navegador (ver abrir_en_navegador).
bool _es_direccion_web(std::string_view url);

// Busca `nombre` como archivo común en cada carpeta, en orden; se saltan las carpetas vacías.
std::optional<std::filesystem::path> _buscar_recurso(
    std::string_view nombre, const std::vector<std::filesystem::path>& carpetas);

std::string _comando_arranque_para(std::string_view programa);

// Lo que el cortafuegos tiene, como lo da INetFwPolicy2, para decidir sin Windows.
inline constexpr int PERFIL_DOMINIO = 1;
inline constexpr int PERFIL_PRIVADO = 2;
inline constexpr int PERFIL_PUBLICO = 4;
inline constexpr int PROTOCOLO_TCP = 6;
inline constexpr int PROTOCOLO_CUALQUIERA = 256;

struct ReglaDeFirewall {
  std::string nombre;
  bool habilitada = true;
  bool entrada = true;        // dirección: de afuera hacia el PC
  bool permite = true;        // false: bloquea
  int perfiles = 0x7fffffff;  // en qué perfiles vale (todos por omisión)
  std::string programa;       // vacío: cualquier programa
  int protocolo = PROTOCOLO_CUALQUIERA;
  std::string puertos_locales;  // "*", vacío, "104", "100-200,11112"
};

struct PerfilDeFirewall {
  int tipo = PERFIL_PRIVADO;
  bool encendido = true;
  bool bloquea_toda_entrada = false;  // "bloquear todas las conexiones entrantes"
  bool entrada_permitida_por_omision = false;
};

struct PoliticaDeFirewall {
  std::vector<PerfilDeFirewall> activos;  // los perfiles de las redes conectadas
  std::vector<ReglaDeFirewall> reglas;
};

// La decisión: abierto solo si lo está en cada perfil activo. En un perfil, el cortafuegos
// apagado deja pasar; "bloquear todas las entrantes" no; después, una regla de bloqueo que
// corresponde al programa o al puerto gana a una de permiso; sin ninguna, vale la acción por
// omisión del perfil (bloquear). Sin perfiles activos, no se sabe.
Cortafuegos _decidir_firewall(const PoliticaDeFirewall& politica, std::string_view programa,
                              int puerto);

// Los parámetros de cmd.exe que borran las reglas de ese nombre y agregan la del programa y la
// del puerto TCP.
std::string _parametros_firewall(std::string_view programa, int puerto);

}  // namespace zure::sistema
