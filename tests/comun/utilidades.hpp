#pragma once

// Piezas comunes de las pruebas: carpetas temporales, procesos reales, puertos libres y la
// captura del registro.

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "tomodia_zure/texto.hpp"

// Windows no tiene estas señales. Proceso::senal las entiende igual: SIGKILL termina el proceso
// con sus hijos, y las demás van a un par de Linux como señales de verdad.
#ifndef SIGKILL
#define SIGKILL 9
#endif
#ifndef SIGHUP
#define SIGHUP 1
#endif

namespace prueba {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Carpeta nueva bajo el temporal del sistema; se borra al destruirse.
class CarpetaTemporal {
 public:
  explicit CarpetaTemporal(const std::string& prefijo = "tomodia");
  ~CarpetaTemporal();
  CarpetaTemporal(const CarpetaTemporal&) = delete;
  CarpetaTemporal& operator=(const CarpetaTemporal&) = delete;

  const fs::path& ruta() const { return ruta_; }
  fs::path operator/(const fs::path& p) const { return ruta_ / p; }

 private:
  fs::path ruta_;
};

void escribir(const fs::path& ruta, const std::string& contenido);
std::string leer(const fs::path& ruta);

// El texto con el fin de línea con que el programa escribe sus archivos: CR LF en Windows.
std::string con_fin_de_linea(std::string_view texto);

// Cambia la hora de modificación de un archivo o de una carpeta (en Windows fs::last_write_time
// no puede con una carpeta).
void cambiar_hora(const fs::path& ruta, fs::file_time_type hora);

// Lo que lleva al final el nombre de un ejecutable: ".exe" en Windows.
#ifdef _WIN32
inline constexpr std::string_view SUFIJO_EJECUTABLE = ".exe";
#else
inline constexpr std::string_view SUFIJO_EJECUTABLE = "";
#endif

struct OpcionesProceso {
  std::map<std::string, std::string> entorno;  // se agrega al entorno actual
  std::vector<std::string> sin_entorno;        // variables que se quitan
  std::optional<std::string> entrada;          // nullopt: la entrada es /dev/null
  fs::path carpeta;                            // vacía: la actual
  std::chrono::milliseconds limite = 120s;
};

struct Resultado {
  int estado = -1;  // código de salida; -señal si terminó por una señal
  std::string salida;
  std::string error;
  bool vencido = false;
};

// Corre un programa hasta que termina (o vence el límite, y entonces lo mata).
//
// Las pruebas de Windows corren bajo Wine (tests/windows/pruebas.sh): un programa cuyo nombre
// termina en .exe se arranca con CreateProcess; cualquier otro es de Linux (los pares DICOM, el
// servicio local, bash) y lo arranca el lanzador de Linux, porque Wine no devuelve el estado de
// salida de un proceso de Linux. Allá las rutas de Windows de los argumentos, de la carpeta y del
// entorno pasan a ser las de Linux.
Resultado correr(const std::vector<std::string>& argumentos, const OpcionesProceso& op = {});

// Un proceso que queda corriendo mientras la prueba trabaja.
class Proceso {
 public:
  Proceso(const std::vector<std::string>& argumentos, const OpcionesProceso& op = {});
  ~Proceso();  // SIGKILL si sigue vivo
  Proceso(const Proceso&) = delete;
  Proceso& operator=(const Proceso&) = delete;

  int pid() const;
  // Espera a que la salida estándar o la de error contenga el texto.
  bool esperar_texto(const std::string& texto, std::chrono::milliseconds limite = 30s);
  std::string salida() const;
  std::string error() const;
  // En Windows, SIGINT es Ctrl+Break en el grupo propio del proceso, que el programa atiende
  // como Ctrl+C; SIGKILL lo termina con sus hijos; otra señal solo llega a un par de Linux.
  void senal(int numero);
  // Espera el final, y lo que quedaba en las tuberías; nullopt si vence el límite.
  std::optional<int> esperar(std::chrono::milliseconds limite = 30s);
  bool vivo();

 private:
  // Lo que cada sistema guarda del proceso (utilidades_posix.cpp, utilidades_windows.cpp).
  struct Sistema;

  // Lo que leyó de la salida (o del error) el lector de cada sistema.
  void llego(bool de_error, const char* datos, std::size_t n);
  // Una de las dos salidas llegó a su final.
  void cerro_una_salida();
  // El proceso terminó, pero su última salida puede estar todavía en camino. Un nieto que heredó
  // la tubería puede tenerla abierta más tiempo: no se lo espera para siempre.
  void esperar_lo_que_falta();

  std::unique_ptr<Sistema> sistema_;
  std::optional<int> estado_;
  mutable std::mutex m_;
  std::condition_variable leido_;
  int lectores_ = 2;  // salidas que todavía no llegaron al final
  std::string salida_, error_;
  std::thread lector_salida_, lector_error_;
};

// Un puerto TCP libre en 127.0.0.1 en este momento.
int puerto_libre();

// Bytes que este proceso escribió hasta ahora (write y afines); 0 si el sistema no los cuenta.
std::uint64_t bytes_escritos();

// Repite `condicion` hasta que dé true o venza el límite.
bool esperar_hasta(const std::function<bool()>& condicion, std::chrono::milliseconds limite = 10s,
                   std::chrono::milliseconds paso = 20ms);

std::string ejecutable_tomodia();
std::string ejecutable_servicio();

// La carpeta base del programa para un usuario cuya carpeta personal es `casa`, y el entorno que
// se la da: HOME y .tomodia-zure en POSIX; LOCALAPPDATA y "Tomodia Vavo" en Windows.
fs::path base_de_usuario(const fs::path& casa);
void poner_casa(OpcionesProceso& op, const fs::path& casa);

// Cambia una variable del entorno de este proceso (vacía: la quita), también para la biblioteca
// de C (TZ).
void poner_variable(const std::string& nombre, const std::string& valor);

// Los modos de archivo de POSIX (la carpeta base 0700, sus archivos 0600). En Windows no hay
// modos que mirar: los archivos del programa ya son solo del usuario por estar en su carpeta.
#ifdef _WIN32
inline constexpr bool CON_MODOS_POSIX = false;
#else
inline constexpr bool CON_MODOS_POSIX = true;
#endif

// La ruta como la ve un programa de Linux, para escribirla dentro de un archivo que él lee (en
// los argumentos el lanzador ya las pasa). Fuera de Windows, la misma.
std::string ruta_para_linux(const fs::path& ruta);

#ifdef _WIN32
// Tiene `ruta` abierto sin compartir nada, como un antivirus que revisa un archivo nuevo, hasta
// que se destruye o se llama a soltar.
class ArchivoRetenido {
 public:
  explicit ArchivoRetenido(const fs::path& ruta);
  ~ArchivoRetenido() { soltar(); }
  ArchivoRetenido(const ArchivoRetenido&) = delete;
  ArchivoRetenido& operator=(const ArchivoRetenido&) = delete;
  bool abierto() const { return manija_ != nullptr; }
  void soltar();

 private:
  void* manija_ = nullptr;
};
#endif

// Captura lo que pasa por el registro "zure" mientras vive.
class CapturaDeLog {
 public:
  struct Linea {
    std::string nivel;  // "debug", "info", "warning", "error"
    std::string texto;  // el mensaje tal cual, con colores si los lleva
  };
  CapturaDeLog();
  ~CapturaDeLog();
  std::vector<Linea> lineas() const;
  // Mensajes sin secuencias de color.
  std::vector<std::string> textos() const;
  bool contiene(const std::string& fragmento) const;
  std::size_t cuantas(const std::string& fragmento) const;

 private:
  class Destino;
  std::shared_ptr<Destino> destino_;
};

// El texto sin colores, como lo muestra la ventana.
using zure::sin_colores;

}  // namespace prueba
