#pragma once

// Los ajustes del .ini con los valores por omisión de cada forma (la consola y la ventana), lo que
// las dos comprueban antes de abrir la cola y de subir, y los parámetros del motor que salen de
// ellos. Es el único lugar donde se leen los ajustes: la consola y la ventana lo usan igual.
//
// Nada de esto imprime ni registra: los avisos vuelven a quien llama, que decide cómo mostrarlos.

#include <filesystem>
#include <optional>
#include <string>

#include "tomodia_zure/config.hpp"

namespace zure {

struct ParametrosMotor;

// Qué forma lee los ajustes. Difieren solo en el modo y en la carpeta vigilada:
// - consola: `entrada` ausente, vacía o cualquier palabra que no sea "carpeta" es "dicom", y la
//   carpeta vigilada se lee solo en modo carpeta;
// - ventana: `entrada` queda como está, recortada y en minúsculas (vacía o desconocida hace que la
//   ventana pregunte el modo), y la carpeta se lee siempre (el motor la usa solo en modo carpeta).
enum class Forma { consola, ventana };

struct Ajustes {
  Forma forma = Forma::consola;
  std::filesystem::path ruta_config;  // de dónde se leyeron
  std::string api_key;
  std::string api_url;
  std::string ae_title;  // válido (ae_title_valido)
  int puerto = PUERTO_DEFECTO;
  int quieto_s = QUIETO_S_DEFECTO;
  std::string modo;     // ver Forma
  std::string marca;    // en minúsculas; la consola no lo lee
  std::string modelo;   // tal cual; la consola no lo lee
  bool activo = false;  // la sincronización encendida al arrancar
  std::optional<std::filesystem::path> carpeta_vigilada;
  std::string desde_texto;  // la marca de agua tal como está en el .ini
  bool carpeta_exportada = false;
  std::filesystem::path spool;
  std::filesystem::path ca_extra;   // vacía: ninguna
  int limite_subida_kbps = 0;       // 0: sin límite
  std::string url_actualizaciones;  // el manifiesto de versiones; vacía: la de siempre
  std::string nivel_log;            // el del archivo de log; vacío: debug
};

// Lee los ajustes con los valores por omisión de `forma`. Las rutas relativas (spool, vigilar,
// ca_extra) lo son a la carpeta base. Lanza ErrorDeConfig si puerto, quieto_s o
// limite_subida_kbps no son números enteros, si activo o exportada no son ni sí ni no, si
// nivel_log no es un nivel, o si el AE title no sirve.
Ajustes leer_ajustes(const Config& cfg, const std::filesystem::path& base, Forma forma);

// Crea la carpeta de la cola con sus padres; el texto del error si no se puede.
std::optional<std::string> crear_cola(const std::filesystem::path& spool);

// La CA extra y el límite de subida, que valen para toda petición desde ahora. Un archivo de CA
// que es una carpeta o no se puede leer no tiene arreglo sin tocar el .ini: vuelve en `error` y
// no se sigue. Uno que falta, vacío o sin certificados vuelve en `aviso` (cada subida lo vuelve a
// intentar, por si aparece). Los dos textos empiezan por "✗ ca_extra, en tomodia-zure.ini: ".
struct PuestaDeRed {
  std::optional<std::string> error;
  std::optional<std::string> aviso;
};
PuestaDeRed preparar_red(const Ajustes& a, const std::filesystem::path& ruta_config);

// Los parámetros fijos del motor: los ajustes tal como están, el registro subidos.txt y el
// historial de `base`. Las fuentes quedan fijas en los valores de ahora (la carpeta, en modo
// carpeta; la marca de agua `desde`; pausado si `activo` es false): la ventana las cambia por
// fuentes vivas. Sin permiso para los estudios retenidos.
ParametrosMotor parametros_del_motor(const Ajustes& a, const std::filesystem::path& base,
                                     bool subir_activo, double desde);

}  // namespace zure
