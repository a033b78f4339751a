#pragma once

// Lo que el programa comparte con su instalador (instalador/tomodia-vavo.nsi).
//
// El pedido de cierre: el instalador, antes de reemplazar el programa, pide a la copia en marcha
// que termine como con "Salir" de la bandeja. Es un evento con nombre de la sesión del usuario;
// la copia lo espera en un hilo propio. Antes de terminar, la copia anota si su ventana estaba
// escondida, y el instalador abre la versión nueva de la misma manera (con --oculto si lo estaba).
//
// Como el resto de sistema: nada escapa al que llama, y fuera de Windows no hay instalador que
// pida nada: la escucha no escucha, pedir y anotar dan false.
//
// La actualización: el instalador ya verificado se abre en modo silencioso, sin asistente.
//
// Esta cabecera solo usa la biblioteca estándar.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace zure::sistema {

// El instalador (instalador/tomodia-vavo.nsi) usa los mismos tres nombres: no cambian nunca.
inline constexpr std::string_view EVENTO_CIERRE = "TomodiaZure_PedidoDeCierre";
// Bajo HKEY_CURRENT_USER. El instalador la borra al desinstalar.
inline constexpr std::string_view CLAVE_PROGRAMA = "Software\\Tomodia Vavo";
// DWORD: 1 si la ventana estaba escondida en la bandeja cuando se cerró a pedido, 0 si no.
inline constexpr std::string_view VALOR_CERRADA_OCULTA = "CerradaOculta";

// Espera pedidos de cierre mientras vive. `al_pedir` corre en el hilo de la escucha, una vez por
// pedido: quien la usa lo pasa a su propio hilo. El destructor para el hilo y lo espera; no se
// llama a `al_pedir` después de que el destructor termina.
class EscuchaDeCierre {
 public:
  explicit EscuchaDeCierre(std::function<void()> al_pedir);
  ~EscuchaDeCierre();
  EscuchaDeCierre(const EscuchaDeCierre&) = delete;
  EscuchaDeCierre& operator=(const EscuchaDeCierre&) = delete;

  // false si no se pudo crear el evento o el hilo (o no es Windows): el instalador no la alcanza
  // y, pasado su plazo, avisa que hay que cerrar el programa a mano.
  bool escuchando() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Lo que hace el instalador: enciende el evento. true si había una copia escuchando.
bool pedir_cierre();

// Anota cómo corría la copia que se cierra a pedido. true si quedó anotado.
bool anotar_cierre(bool oculta);
// Lo anotado; nullopt si no hay nada (o no es Windows).
std::optional<bool> cierre_anotado();

// La opción del instalador que lo corre sin asistente ni preguntas.
inline constexpr std::string_view OPCION_SILENCIOSA = "/S";

// Abre el instalador de una actualización ya verificada: en Windows lo corre con
// OPCION_SILENCIOSA (cierra esta copia, instala y abre la nueva); en los demás sistemas lo
// entrega al shell como cualquier archivo (abrir_archivo), que no ejecuta nada y da false. true si
// arrancó.
bool abrir_instalador(const std::filesystem::path& ruta);

}  // namespace zure::sistema
