#pragma once

// La carpeta base y el archivo de configuración tomodia-zure.ini.

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zure {

inline constexpr std::string_view NOMBRE_CONFIG = "tomodia-zure.ini";
inline constexpr std::string_view URL_API_DEFECTO = "https://app.tomodia.com/api/v1";
inline constexpr std::string_view AE_TITLE_DEFECTO = "TOMODIA";
inline constexpr int PUERTO_DEFECTO = 11112;
inline constexpr int QUIETO_S_DEFECTO = 180;
// Diez gigabits por segundo: más que eso no es un límite.
inline constexpr int LIMITE_SUBIDA_KBPS_MAXIMO = 10000000;

// La plantilla que se escribe en el primer arranque, con saltos "\n" (al escribirla se usa el
// fin de línea de la plataforma).
extern const std::string_view CONFIG_DEFECTO;

// Un archivo de configuración que no se entiende, o un valor que no sirve. El texto nombra el
// archivo.
class ErrorDeConfig : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "si", "sí", "true" o "1", después de recortar y pasar a minúsculas (también "SÍ").
bool es_verdadero(std::string_view valor);
// Un interruptor del .ini: si, sí, yes, true o 1 es true; no, false, 0 o vacío es false (sin mirar
// mayúsculas); cualquier otra palabra, nullopt: no puede valer "no" en silencio.
std::optional<bool> si_o_no(std::string_view valor);

// El AE title tiene de 1 a 16 caracteres del repertorio básico de DICOM (ASCII imprimible), sin
// barra invertida, y no es solo blancos.
bool ae_title_valido(std::string_view ae);

// El archivo leído: por sección, clave → valor, con secciones y claves en minúsculas (como el
// lector de INI de Windows, sin mirar mayúsculas) y valores recortados, sin las comillas dobles
// que los rodeen.
struct Config {
  std::filesystem::path ruta;
  std::map<std::string, std::map<std::string, std::string>> secciones;
  // Una línea por sección o clave que no es de este archivo (o que está en otra sección), con su
  // número de línea: quien muestra decide cómo.
  std::vector<std::string> avisos;
  bool creado = false;  // la plantilla se escribió en esta carga

  // nullopt cuando falta la clave o su sección; un valor vacío da "".
  std::optional<std::string> buscar(std::string_view seccion, std::string_view clave) const;
  // El valor, o `si_falta` cuando la clave está ausente (no cuando está vacía).
  std::string texto(std::string_view seccion, std::string_view clave,
                    std::string_view si_falta = "") const;
  bool booleano(std::string_view seccion, std::string_view clave, bool si_falta) const;
  // Como si_o_no; lanza ErrorDeConfig, con el archivo y el valor, si no es ni sí ni no.
  bool si_no(std::string_view seccion, std::string_view clave, bool si_falta) const;
  // Número entero en decimal, entre `minimo` y `maximo`. Lanza ErrorDeConfig si no lo es.
  int entero(std::string_view seccion, std::string_view clave, int si_falta, int minimo,
             int maximo) const;
};

// Carpeta que contiene el ejecutable.
std::filesystem::path carpeta_del_programa();

// La carpeta base: la del programa cuando tiene un tomodia-zure.ini al lado (forma portátil);
// si no, la del usuario (creada si falta); si esa no se puede crear, la del programa.
std::filesystem::path carpeta_base();

// Lee la configuración. Si el archivo no existe, escribe la plantilla (solo para el dueño) y lo
// marca en `creado`. Un archivo que existe pero no se puede abrir se lee vacío. No imprime nada.
// Una sección que aparece dos veces se une a la anterior, y la clave que está en las dos vale lo
// que dice la última. Un archivo que no es UTF-8 válido se lee como Windows-1252. Lanza
// ErrorDeConfig si la plantilla no se puede escribir o el archivo no se entiende (una línea que no
// es sección, ajuste, comentario ni blanco; un ajuste antes de la primera sección).
Config cargar_config(const std::filesystem::path& ruta);

// La fecha de la marca de agua en segundos desde la época, o nullopt si no se entiende. Vacía
// da 0. Acepta fecha ISO 8601 (AAAA-MM-DD), opcionalmente con T o un blanco y hora HH:MM, con
// segundos y fracción opcionales, y opcionalmente Z o un desfase (+HH:MM, +HHMM, +HH). Sin
// desfase es hora local.
std::optional<double> leer_fecha(std::string_view texto);
// La línea que avisa de una fecha que no se entiende, con su color.
std::string aviso_de_fecha(std::string_view texto);
// leer_fecha, y cuando la fecha no se entiende registra el aviso como error y da 0.
double fecha_a_epoch(std::string_view texto);
// "AAAA-MM-DDTHH:MM:SS" en hora local, sin zona: la marca de agua que se guarda al elegir una
// carpeta (leer_fecha la vuelve a leer igual).
std::string fecha_iso_local(std::time_t instante);

// Cambia una sola línea del archivo ("{clave}  = {valor}"), la que se lee (la última de la clave
// en su sección), y deja todos los demás bytes como estaban (un archivo en Windows-1252 pasa a
// UTF-8); si la clave falta, la agrega al final de su sección (o agrega la sección al final).
// El archivo queda solo para el dueño. Dos llamadas nunca se pisan: hay un candado del proceso.
// Lanza std::invalid_argument para una clave que no es de este archivo o un valor con saltos de
// línea, y std::filesystem::filesystem_error si el archivo existe y no se puede leer, o no se
// puede escribir (en ambos casos el archivo queda como estaba).
void guardar_en_ini(const std::filesystem::path& ruta, std::string_view clave,
                    std::string_view valor);

}  // namespace zure
