#pragma once

// Cliente de la nube Tomodia: la subida de un estudio y el latido (nube.cpp), la cuenta y la
// desvinculación (cuenta.cpp) y la vinculación por código (vinculacion.cpp). Toda llamada bloquea
// el hilo que la hace; ninguna va en el hilo de la ventana.
//
// La credencial, el secreto de la vinculación y la consulta de la URL firmada nunca llegan al
// log, a la consola ni al texto de un error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tomodia_zure/dicom.hpp"

namespace zure {

// Límites de tiempo de cada llamada. El del envío acota cada espera de datos y no el envío
// entero: 800 MB por una línea de 1 Mbit/s tardan casi dos horas.
struct LimitesDeNube {
  std::chrono::seconds crear{60};
  std::chrono::seconds enviar{3600};
  // Un envío del ZIP sin un byte que salga durante este tiempo se corta y se reintenta: un
  // almacenamiento atascado no detiene la cola en silencio por una hora.
  std::chrono::seconds sin_avance{60};
  std::chrono::seconds procesar{900};
  std::chrono::seconds latido{20};
  std::chrono::seconds cuenta{20};
  std::chrono::seconds pedir_codigo{20};
  std::chrono::seconds consultar_codigo{15};
};
// Los límites en uso. Solo las pruebas los cambian, antes de llamar.
LimitesDeNube& limites_de_nube();

// "Tomodia-Vavo/0.8.0"
std::string agente_de_usuario();

// ---- Subida ----

struct ResultadoSubida {
  bool duplicado = false;
  std::optional<long long> files_extracted;
  std::string viewer_url;
  nlohmann::json respuesta;  // la respuesta del servicio tal cual
};

// Un rechazo del servicio, ya clasificado.
class ErrorDeSubida : public std::runtime_error {
 public:
  explicit ErrorDeSubida(const std::string& mensaje, int status_ = 0, bool permanente_ = false,
                         bool global = false, std::string consejo_ = {})
      : std::runtime_error(mensaje),
        status(status_),
        permanente(permanente_),
        global_(global),
        consejo(std::move(consejo_)) {}

  int status = 0;
  bool permanente = false;  // reintentar no sirve
  bool global_ = false;     // es de la cuenta entera, no de este estudio
  std::string consejo;      // lo que tiene que hacer la persona; vacío si nada
  // Lo que el servicio pidió esperar (Retry-After); nada si no lo dijo.
  std::optional<std::chrono::seconds> reintentar_tras;

  // Sin status HTTP lo decidió este PC antes de mandar nada: el servidor no lo vio.
  bool es_local() const { return status == 0; }
};

ErrorDeSubida clasificar(int status, std::string_view texto);

// "AAAAMMDD" → "AAAA-MM-DD"; vacío si no son ocho dígitos o están fuera de rango.
std::string fecha_de_nacimiento(std::optional<std::string_view> valor);

// Los datos del examen para crearlo, con sus campos en orden.
nlohmann::ordered_json datos_del_examen(const Cabecera& primera, std::uint64_t bytes_zip);

// Lee el archivo mientras se manda y publica el progreso en EST: (estudio, "subiendo",
// leído / total, nunca más de 1.0).
class LectorConProgreso {
 public:
  LectorConProgreso(std::istream& archivo, std::uint64_t tamano, std::string estudio);
  std::uint64_t largo() const { return total_; }
  // Lo leído sobre el total, nunca más de 1.0.
  double fraccion() const;
  // Hasta n bytes; 0 al final. Lanza si el archivo falla o termina antes de su tamaño,
  // Interrumpido con la bandera.
  std::size_t leer(char* destino, std::size_t n);

 private:
  std::istream& archivo_;
  std::uint64_t tamano_;
  std::uint64_t total_;
  std::uint64_t leidos_ = 0;
  std::string estudio_;
};

// Sube un estudio quieto: arma (o reutiliza) su ZIP, crea el examen, manda el ZIP y pide el
// procesado; después borra lo que Tomodia reconoció: solo los archivos que están en ese ZIP y no
// cambiaron desde que se armó. Lo que llegó después queda para otra subida. Un ZIP que ya llegó
// al almacenamiento no se vuelve a mandar: el intento siguiente va directo al procesado. Un
// rechazo del servicio sale como ErrorDeSubida; cualquier otra falla, como std::exception
// simple, sin haber borrado nada que Tomodia no tenga.
ResultadoSubida subir(const std::filesystem::path& carpeta,
                      const std::vector<std::filesystem::path>& archivos,
                      const std::string& api_key, const std::string& api_url);

// Ritmo máximo del envío del ZIP de cada estudio, en kilobits por segundo (1000 bits); 0: sin
// límite. Una tomografía de 1 GB no tiene que llenar la salida a internet de la clínica. Se pone
// al arrancar; vale para los envíos que empiecen después.
void poner_limite_de_subida_kbps(int kbps);
int limite_de_subida_kbps();

// Lo que contestó el latido, para decir qué anda mal en los ajustes.
struct RespuestaDeLatido {
  int status = 0;             // 0: sin respuesta, o sin credencial (no se mandó nada)
  std::string cuerpo;         // el de la respuesta, sin secretos
  std::string tipo_de_falla;  // sin respuesta: la clase de falla de red ("dirección no válida"…)
  std::string falla;          // sin respuesta: el texto de la falla de red
};

// Manda el latido y devuelve lo que contestó. Nunca lanza ni registra nada.
RespuestaDeLatido latido_con_respuesta(const std::string& api_key, const std::string& api_url,
                                       const std::string& modo, int en_cola,
                                       const std::string& marca = "",
                                       const std::string& modelo = "");

// Qué dice el latido de los ajustes de la cuenta. Los textos nombran la URL y el ajuste que hay
// que mirar, en el archivo `ini` (su ruta; vacía: "el .ini").
struct DiagnosticoDeLatido {
  enum class Clase { bien, direccion, api_equivocada, credencial, cuenta, pasajero };
  Clase clase = Clase::bien;
  // Ningún reintento lo arregla (una dirección mal escrita, una URL que no es la de la API): hay
  // que cambiar el ajuste y volver a abrir el programa.
  bool definitivo = false;
  std::string texto;    // la línea de la falla, sin glifo ni color
  std::string consejo;  // qué cambiar
};

// Lo que impide usar `api_url` sin siquiera mandar nada (un comentario pegado después, blancos,
// otra cosa que https://); nullopt si se puede intentar.
std::optional<DiagnosticoDeLatido> direccion_imposible(const std::string& api_url,
                                                       const std::string& ini);

// El diagnóstico de una respuesta al latido. `en_consola` elige cómo se dice lo que se hace en la
// ventana (volver a vincular).
DiagnosticoDeLatido diagnosticar_latido(const RespuestaDeLatido& r, const std::string& api_url,
                                        const std::string& api_key, const std::string& ini,
                                        bool en_consola);

// El status de la respuesta al latido; 0 sin credencial o sin respuesta. Nunca lanza ni registra
// nada.
int enviar_latido(const std::string& api_key, const std::string& api_url, const std::string& modo,
                  int en_cola, const std::string& marca = "", const std::string& modelo = "");
// true si el servicio contestó con status menor que 400. Nunca lanza ni registra nada.
bool latir(const std::string& api_key, const std::string& api_url, const std::string& modo,
           int en_cola, const std::string& marca = "", const std::string& modelo = "");

// ---- Cuenta y desvinculación ----

// Los datos de la cuenta; {"revocada": true} si el servicio rechaza la credencial; nullopt
// sin credencial o sin respuesta útil. Nunca lanza.
std::optional<nlohmann::json> consultar_cuenta(const std::string& api_key,
                                               const std::string& api_url);

struct Desvinculo {
  bool revocada = false;  // la credencial ya no sirve en el servicio
  std::string motivo;     // para la persona, cuando no se pudo revocar
};
// Nunca lanza.
Desvinculo desvincular(const std::string& api_key, const std::string& api_url);

// Nombre del PC (el del anfitrión) cortado a 40 caracteres; vacío si el sistema no lo da.
std::string _nombre_del_pc();

// ---- Vinculación por código ----

inline constexpr std::chrono::seconds VINCULO_PAUSA{2};
inline constexpr std::chrono::seconds VINCULO_VIDA{900};
inline constexpr int VINCULO_FALLOS = 30;
inline constexpr std::size_t VINCULO_DETALLE = 160;

// La base web: api_url sin ninguna aparición de "/api/v1".
std::string web_de(std::string_view api_url);
// "{web}/api/dispositivos/vincular"
std::string url_de_vinculacion(std::string_view api_url);

// Lo que la vinculación entrega a la pantalla. Se llaman desde el hilo de la vinculación: quien
// los conecta a la ventana los pasa a su hilo.
struct AvisosDeVinculacion {
  std::function<void(const std::string& codigo, const std::string& url)> mostrar_codigo;
  std::function<void(const std::string& texto)> error;
  std::function<void(const std::string& texto)> espera;  // la línea de espera, en ámbar
  std::function<void()> vinculado;
};

// Costura del tiempo, para que las pruebas corran las pausas y el vencimiento sin esperar.
struct RelojDeVinculacion {
  std::function<std::chrono::steady_clock::time_point()> ahora;
  std::function<void(std::chrono::seconds)> esperar;
};

// El intercambio entero: pide el código, lo muestra y consulta cada 2 s hasta la aprobación,
// el vencimiento o los 900 s. Con la aprobación llama a `guardar_credencial` (que deja la
// credencial en la configuración) y después a `vinculado`. Si `guardar_credencial` lanza, la
// pantalla recibe un error. Cuando `parar` da true (el programa se cierra) termina en la espera o
// la consulta siguiente sin entregar nada más. Bloquea hasta terminar; nunca lanza.
void vincular_pc(const std::string& api_url, const AvisosDeVinculacion& avisos,
                 const std::function<void(const std::string& api_key)>& guardar_credencial,
                 const std::optional<std::string>& nombre = std::nullopt,
                 RelojDeVinculacion reloj = {}, const std::function<bool()>& parar = {});

}  // namespace zure
