#pragma once

// Piezas comunes de las pruebas: carpetas temporales, procesos reales, puertos libres y la
// captura del registro.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "tomodia_zure/texto.hpp"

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

struct OpcionesProceso {
  std::map<std::string, std::string> entorno;  // se agrega al entorno actual
  std::vector<std::string> sin_entorno;        // variables que se quitan
  std::optional<std::string> entrada;          // nullopt: la entrada es /dev/null
  fs::path carpeta;                            // vacía: la actual
  std::chrono::milliseconds limite = 120s;
};

struct Resultado {
  int estado = -1;    // código de salida; -señal si terminó por una señal
  std::string salida;
  std::string error;
  bool vencido = false;
};

// Corre un programa hasta que termina (o vence el límite, y entonces lo mata).
Resultado correr(const std::vector<std::string>& argumentos, const OpcionesProceso& op = {});

// Un proceso que queda corriendo mientras la prueba trabaja.
class Proceso {
 public:
  Proceso(const std::vector<std::string>& argumentos, const OpcionesProceso& op = {});
  ~Proceso();  // SIGKILL si sigue vivo
  Proceso(const Proceso&) = delete;
  Proceso& operator=(const Proceso&) = delete;

  int pid() const { return pid_; }
  // Espera a que la salida estándar o la de error contenga el texto.
  bool esperar_texto(const std::string& texto, std::chrono::milliseconds limite = 30s);
  std::string salida() const;
  std::string error() const;
  void senal(int numero);
  // Espera el final, y lo que quedaba en las tuberías; nullopt si vence el límite.
  std::optional<int> esperar(std::chrono::milliseconds limite = 30s);
  bool vivo();

 private:
  void leer_tuberia(int fd, std::string& destino);

  int pid_ = -1;
  std::optional<int> estado_;
  mutable std::mutex m_;
  std::condition_variable leido_;
  int lectores_ = 2;  // tuberías que todavía no llegaron al final
  std::string salida_, error_;
  std::thread lector_salida_, lector_error_;
};

// Un puerto TCP libre en 127.0.0.1 en este momento.
int puerto_libre();

// Repite `condicion` hasta que dé true o venza el límite.
bool esperar_hasta(const std::function<bool()>& condicion,
                   std::chrono::milliseconds limite = 10s,
                   std::chrono::milliseconds paso = 20ms);

std::string ejecutable_tomodia();
std::string ejecutable_servicio();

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
