#pragma once

// Versiones nuevas del programa: preguntar al manifiesto público si hay una más nueva que la que
// corre, y bajar el instalador que nombra, que se conserva solo si su SHA-256 es el del
// manifiesto.
//
// Como el resto de sistema, nada escapa al que llama: toda falla (sin red, tiempo agotado, datos
// malos, disco) da nullopt, sin registrar ni mostrar nada. Las dos operaciones bloquean el hilo
// que las llama (uno de fondo, nunca el de la ventana) y no guardan nada entre llamadas.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zure::sistema {

// Dirección del manifiesto cuando [avanzado] url_actualizaciones no pone otra. Es un GET simple,
// sin credenciales.
inline constexpr std::string_view URL_ULTIMA = "https://descargas.tomodia.com/vavo/ultima.json";

inline constexpr std::chrono::seconds LIMITE_MANIFIESTO{10};
// Para conectar y para cada espera de datos del instalador; la descarga entera no tiene límite,
// para que una línea lenta termine igual.
inline constexpr std::chrono::seconds LIMITE_ESPERA_INSTALADOR{300};
// Lo único del instalador que se tiene en memoria a la vez.
inline constexpr std::size_t PIEZA_INSTALADOR = 1048576;

// Lo que ofrece el manifiesto. `sha256` vacío cuando no traía: esa descarga nunca se conserva.
struct Actualizacion {
  std::string version;
  std::string url;
  std::string sha256;
};

// Una versión con una oferta más nueva que `version_actual` (VERSION) en el manifiesto de `url`;
// nullopt si no la hay, o si no se pudo saber.
std::optional<Actualizacion> buscar_actualizacion(std::string_view version_actual,
                                                  std::string_view url = URL_ULTIMA);

// Baja el instalador de la oferta a "Tomodia Vavo {versión}.exe" dentro de `carpeta` (que se
// crea) y da su ruta cuando su SHA-256 coincide con el de la oferta. Mientras llega se escribe a
// un temporal oculto que no termina en .exe y solo toma su nombre final verificado: una descarga
// cortada, cambiada o sin digesto no deja nada que se pueda ejecutar. En cualquier otro caso,
// nullopt, y no queda ningún archivo con ese nombre.
std::optional<std::filesystem::path> descargar_instalador(const Actualizacion& info,
                                                          const std::filesystem::path& carpeta);

// Piezas internas, a la vista de las pruebas.

// Los números de una versión: sin blancos alrededor ni las "v" o "V" iniciales, un número por
// cada trozo entre puntos hecho de sus dígitos decimales (0 si no tiene). "1.2-beta3" es 1, 23;
// "" es 0. Un trozo que no cabe en 64 bits queda en el máximo.
std::vector<std::uint64_t> _numeros(std::string_view v);

// `ofrecida` es estrictamente más nueva que `actual`: la primera diferencia decide, y si una
// lista es el comienzo de la otra, la más corta es la más vieja (0.8 es anterior a 0.8.0).
bool _mas_nueva(std::string_view ofrecida, std::string_view actual);

// Nombre del instalador de una versión; un solo nombre de archivo, sea cual sea el texto.
std::string _nombre_instalador(std::string_view version);

}  // namespace zure::sistema
