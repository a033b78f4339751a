#pragma once

// Cliente HTTPS pequeño sobre libcurl, para la nube, la comprobación de versiones y la descarga
// del instalador. Una petición por llamada, que bloquea el hilo que la hace. El certificado y el
// nombre del servidor se verifican siempre: no hay forma de apagarlo.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zure::http {

// No hubo respuesta HTTP: sin conexión, tiempo agotado, certificado, conexión cortada… El texto
// nombra el servidor (nunca la consulta de la URL) y la falla, en palabras de la clínica.
class ErrorDeRed : public std::runtime_error {
 public:
  ErrorDeRed(std::string tipo, const std::string& mensaje)
      : std::runtime_error(mensaje), tipo_(std::move(tipo)) {}
  // Nombre corto de la clase de falla: "sin conexión", "tiempo agotado", "certificado no válido"…
  const std::string& tipo() const { return tipo_; }

 private:
  std::string tipo_;
};

struct Peticion {
  std::string metodo = "GET";
  std::string url;
  // "Nombre: valor". "Nombre:" quita una cabecera que libcurl pondría por su cuenta.
  std::vector<std::string> cabeceras;
  // Cuerpo en memoria (un JSON); nullopt: sin cuerpo.
  std::optional<std::string> cuerpo;
  // Cuerpo leído mientras se manda, con su largo: sale con Content-Length, nunca por trozos.
  // Llena hasta n bytes y devuelve cuántos dio; lo que lance sale de `pedir` tal cual.
  std::function<std::size_t(char* destino, std::size_t n)> leer_cuerpo;
  std::uint64_t largo_cuerpo = 0;
  // Límite del intercambio entero; cero: ninguno.
  std::chrono::seconds limite{20};
  // Límite de cada espera de datos, la conexión incluida; cero: solo el del intercambio. Con él
  // un archivo grande pasa por una línea lenta y una conexión atascada se abandona igual.
  std::chrono::seconds limite_espera{0};
  // Sin un byte que vaya o venga durante este tiempo, la transferencia se corta y sale como
  // ErrorDeRed de tipo "sin avance"; cero: no se mira. A diferencia de `limite_espera`, que
  // libcurl mide como un promedio de velocidad, cuenta desde el último byte que se movió.
  std::chrono::seconds sin_avance{0};
  // Con `sin_avance`: se llama, en el hilo de `pedir`, cada vez que cambia el número de segundos
  // enteros sin avance (desde 1); con 0 cuando vuelve a avanzar. Lo que lance sale de `pedir`.
  std::function<void(std::chrono::seconds)> al_no_avanzar;
  // Ritmo máximo al mandar el cuerpo, en bytes por segundo; cero: sin límite. El cuerpo se lee
  // en trozos chicos, así lo leído no se adelanta mucho a lo mandado.
  std::uint64_t bytes_por_segundo = 0;
  // Recibe el cuerpo por partes mientras llega, solo si el status es menor que 400; si no, el
  // cuerpo queda en la respuesta. Lo que lance sale de `pedir` tal cual.
  std::function<void(std::string_view)> destino;
  // Solo para descargas de un servidor de archivos público: redirecciones a HTTPS, pocas.
  bool seguir_redirecciones = false;
  // CA de confianza extra solo para esta petición, además del almacén del sistema.
  std::filesystem::path ca;
};

struct Respuesta {
  long status = 0;
  std::string cuerpo;  // vacío cuando fue a `destino`
  // Lo que pide Retry-After (en segundos o como fecha); nada si no vino o es 0.
  std::optional<std::chrono::seconds> reintentar_tras;
  // Adónde redirige una respuesta 3xx que no se siguió; vacío si no hay. Puede traer una
  // consulta firmada: para los textos, solo su anfitrión.
  std::string ubicacion;
};

// Hace la petición. Lanza ErrorDeRed si no hubo respuesta, Interrumpido si se encendió la
// bandera de interrupción durante la transferencia, y std::runtime_error si la respuesta en
// memoria pasa de un tamaño razonable. Una respuesta con status alto no es una falla aquí.
Respuesta pedir(const Peticion& p);

// Por qué un archivo de CA no se puede usar.
enum class FallaDeCa { ninguna, no_existe, vacio, sin_pem, carpeta, ilegible };
struct EstadoDeCa {
  FallaDeCa falla = FallaDeCa::ninguna;
  std::string texto;  // "la CA de confianza {ruta} …", vacío sin falla
};

// CA de confianza extra (proxys que inspeccionan TLS, pruebas), que se suma al almacén del
// sistema para toda petición. Ruta vacía: ninguna. Devuelve lo que se vio del archivo al leerlo.
// Si no se puede usar, cada petición falla con ese texto, en vez de seguir sin ella, y vuelve a
// leer el archivo por si ya está bien.
EstadoDeCa poner_ca_extra(std::filesystem::path ruta);

// libcurl está y habla HTTPS.
bool https_disponible();

// "anfitrión:puerto" de la URL, para los textos; la URL entera si no se entiende.
std::string anfitrion(std::string_view url);

// La URL sin su consulta ni su fragmento: la consulta de una URL firmada es un secreto.
std::string sin_consulta(std::string_view url);

// Valor escapado para una consulta.
std::string escapar(std::string_view valor);

}  // namespace zure::http
