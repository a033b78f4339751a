#pragma once

// El motor: abre el oyente DICOM y trabaja por pasadas, una cada unos cinco segundos.
// Es el mismo en las dos formas: la consola lo corre en su hilo principal hasta Ctrl+C, la
// ventana en un hilo de fondo que detiene con `parar`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/nube/nube.hpp"
#include "tomodia_zure/receptor/receptor.hpp"

namespace zure {

inline constexpr int LATIDO_S = 600;
inline constexpr int TECHO_COLA_GB = 40;
inline constexpr double LIMPIEZA_S = 21600;
inline constexpr double LIBRE_MINIMO = static_cast<double>(LIBRE_MINIMO_BYTES);
inline constexpr double ESPERA_SOLO_RECIBIR_S = 3600;
inline constexpr double ESPERA_RECHAZADO_S = 315360000;  // diez años
inline constexpr int REINTENTO_MIN_S = 30;
inline constexpr int REINTENTO_MAX_S = 900;
// Lo más que se espera por un Retry-After: uno desmedido no deja la cola parada por días.
inline constexpr int ESPERA_PEDIDA_MAX_S = 3600;

// La hora y las esperas del motor. Las pruebas ponen un reloj que avanza sin dormir.
class Reloj {
 public:
  virtual ~Reloj() = default;
  // Segundos desde la época Unix: para lo que se muestra y se escribe, y para comparar con la
  // hora de los archivos.
  virtual double ahora() = 0;
  // Segundos de un reloj que solo avanza y no sigue los cambios de hora del PC: para el tiempo
  // quieto, los reintentos, el latido y la limpieza. Por omisión, `ahora`.
  virtual double monotono() { return ahora(); }
  // Duerme hasta `cuanto`; puede volver antes si hay Ctrl+C.
  virtual void dormir(std::chrono::milliseconds cuanto) = 0;
};

Reloj& reloj_del_sistema();

// Lo que el motor pide afuera. Por omisión, lo real; las pruebas del motor ponen dobles.
struct ServiciosMotor {
  std::function<std::unique_ptr<Oyente>(const std::string& ae_title, int puerto,
                                        const std::filesystem::path& spool)>
      arrancar_oyente;
  // Lo que contestó el servicio (status 0 sin respuesta).
  std::function<RespuestaDeLatido(const std::string& api_key, const std::string& api_url,
                                  const std::string& modo, int en_cola, const std::string& marca,
                                  const std::string& modelo)>
      latir;
  // `subidas`: la carpeta de los cortes anotados de cada estudio subido (cola/subidas.hpp);
  // vacía sin registro.
  std::function<int(const std::filesystem::path& origen, const std::filesystem::path& spool,
                    const std::set<std::string>& ya_subidos, double desde,
                    const std::filesystem::path& subidas)>
      recoger_de_carpeta;
  std::function<ResultadoSubida(const std::filesystem::path& carpeta,
                                const std::vector<std::filesystem::path>& archivos,
                                const std::string& api_key, const std::string& api_url)>
      subir;
  std::function<RevisionRecordada(const std::filesystem::path& spool, double quieto_s,
                                  double ahora)>
      revisar_cola;
  std::function<std::uint64_t(const std::filesystem::path& ruta)> espacio_libre;
};

ServiciosMotor servicios_reales();

struct ParametrosMotor {
  std::filesystem::path spool;
  std::string ae_title;
  int puerto = 11112;
  int quieto_s = 180;
  std::string api_key;
  std::string api_url;
  // false: solo recibir; los estudios completos quedan en la cola y no se manda latido.
  bool subir_activo = true;

  // Vacías: "ninguna". Se consultan desde el hilo del motor en cada pasada, así que lo que
  // lean tiene que poder leerse desde él.
  std::function<bool()> parar;  // true: terminar; sin ella, solo Ctrl+C termina
  std::function<std::optional<std::filesystem::path>()> carpeta_vigilada;
  std::optional<std::filesystem::path> registro;  // subidos.txt
  std::function<double()> desde_carpeta;          // marca de agua, 0 sin marca
  bool escuchar_dicom = true;
  std::optional<std::filesystem::path>
      base;  // dónde va el historial; sin ella, el padre de la cola
  std::function<bool()> pausado;
  std::function<bool()> permitir_heredados;
  std::string marca;
  std::string modelo;
  // Quién mira: cambia cómo se dice lo que se hace a mano (la ✕ y el botón de la ventana, las
  // opciones --reintentar y --descartar de la consola).
  bool en_consola = false;
  // El .ini, para nombrarlo en los avisos; vacía: "el .ini".
  std::filesystem::path ruta_config;

  // Costuras. Sin reloj, el del sistema; sin servicios, los reales.
  Reloj* reloj = nullptr;
  std::optional<ServiciosMotor> servicios;
};

// Mientras vive, Ctrl+C (y SIGTERM, SIGHUP o el cierre de la consola de Windows) solo enciende
// `interrupcion()`; un segundo Ctrl+C ya termina el proceso. La consola la toma antes de anunciar
// "(Ctrl+C para salir)", para que ningún Ctrl+C llegue sin manejador.
class CapturaDeCtrlC {
 public:
  CapturaDeCtrlC();
  ~CapturaDeCtrlC();
  CapturaDeCtrlC(const CapturaDeCtrlC&) = delete;
  CapturaDeCtrlC& operator=(const CapturaDeCtrlC&) = delete;
};

// El texto de un aviso tal como se dice en cada forma: la ventana tiene la ✕ y sus botones; la
// consola, --cola, --reintentar y --descartar (con los primeros caracteres de `clave`).
std::string texto_de_la_forma(std::string_view texto, bool en_consola, std::string_view clave);

// Corre hasta que `parar` dé true o llegue Ctrl+C (y entonces imprime la línea de cierre).
// Lanza cuando un error del sistema lo termina (el puerto que no abre, la cola que no se puede
// listar). El oyente, si se abrió, queda apagado antes de volver o lanzar.
void correr_motor(const ParametrosMotor& p);

}  // namespace zure
