#pragma once

// Avisos que se repiten: una línea por asociación, por conexión rechazada o por archivo que no
// sirve. Sin tope, 3.000 asociaciones o 100.000 archivos que no son DICOM harían rotar el log
// entero en segundos y se llevarían lo que hacía falta para entender qué pasó. Cada tipo de aviso,
// por cada par (el equipo, la carpeta vigilada, un ZIP), escribe a lo sumo AVISOS_POR_VENTANA
// líneas por ventana de VENTANA_DE_AVISOS_S; las que pasan de eso se cuentan y se dicen en una
// sola línea "  … y {n} más: {tipo} ({par})" cuando la ventana termina.

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace zure {

inline constexpr std::size_t AVISOS_POR_VENTANA = 10;
inline constexpr double VENTANA_DE_AVISOS_S = 60;

class AvisosRepetidos {
 public:
  // Segundos de un reloj que no retrocede; por omisión el monótono del sistema.
  using Reloj = std::function<double()>;
  // Cuántos pares y tipos se recuerdan a la vez: la memoria no crece con los equipos que llaman.
  static constexpr std::size_t MAX_CLAVES = 1000;

  explicit AvisosRepetidos(std::size_t por_ventana = AVISOS_POR_VENTANA,
                           double ventana_s = VENTANA_DE_AVISOS_S, Reloj reloj = {});

  // Escribe `mensaje` en el log con `nivel` si su tipo y par no llegaron al tope en la ventana en
  // curso; si llegaron, solo lo cuenta. Cuando empieza una ventana nueva, antes dice cuántas se
  // callaron en la anterior. Seguro con varios hilos.
  void escribir(spdlog::level::level_enum nivel, std::string_view tipo, std::string_view par,
                const std::string& mensaje);
  // Lo mismo para un aviso de varias líneas: cuenta uno y dice si se escribe (quien llama lo
  // escribe entero) o se calla.
  bool pasa(spdlog::level::level_enum nivel, std::string_view tipo, std::string_view par);
  // Dice cuántas se callaron en cada ventana ya terminada y la olvida. El motor lo llama en cada
  // pasada, para que la cuenta no espere a un aviso más que quizás no llegue.
  void resumir();
  // Solo para pruebas: olvida todas las ventanas sin decir nada.
  void olvidar();

 private:
  struct Ventana {
    double inicio = 0;
    std::size_t escritas = 0;
    std::size_t calladas = 0;
    spdlog::level::level_enum nivel = spdlog::level::debug;  // el más alto de los callados
    std::string tipo, par;
  };
  struct Resumen {
    spdlog::level::level_enum nivel;
    std::string texto;
  };
  static std::optional<Resumen> resumen_de(const Ventana& v);
  static void decir(const std::optional<Resumen>& r);

  std::size_t por_ventana_;
  double ventana_s_;
  Reloj reloj_;
  std::mutex mx_;  // guarda lo que sigue
  std::map<std::string, Ventana, std::less<>> ventanas_;
};

// Los del programa, con el reloj del sistema.
AvisosRepetidos& avisos_repetidos();

// Atajo: avisos_repetidos().escribir(...).
void log_limitado(spdlog::level::level_enum nivel, std::string_view tipo, std::string_view par,
                  const std::string& mensaje);

}  // namespace zure
