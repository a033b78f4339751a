#pragma once

// El motor dentro de la ventana: corre `correr_motor` en un hilo de fondo con fuentes vivas para
// lo que la persona cambia mientras corre (la carpeta y el modo, la marca de agua, el permiso para
// los estudios retenidos, el interruptor de sincronización), y pone en la cola de líneas por qué
// terminó si terminó por una falla. Es el único archivo de la ventana que conoce el motor; no usa
// Qt, así que las pantallas lo comparten sin más.
//
// Hilos: la ventana llama a todo desde su hilo. El motor lee las fuentes en cada pasada desde el
// suyo: el modo y la carpeta juntos bajo un candado chico, lo demás atómico.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "interfaz/hilo_de_fondo.hpp"
#include "tomodia_zure/ajustes.hpp"
#include "tomodia_zure/cola_de_log.hpp"

namespace zure::interfaz {

// Una señal que cualquier hilo enciende, apaga y mira.
class Senal {
 public:
  void poner() { puesta_.store(true); }
  void quitar() { puesta_.store(false); }
  bool puesta() const { return puesta_.load(); }

 private:
  std::atomic<bool> puesta_{false};
};

// Lo que el motor lee en cada pasada y la ventana cambia mientras corre. Vive en memoria
// compartida con el hilo del motor, así un motor que queda corriendo al salir no mira una ventana
// destruida.
class FuentesVivas {
 public:
  // El modo y la carpeta cambian juntos: el motor nunca ve el modo nuevo con la carpeta vieja.
  void poner_modo_y_carpeta(std::string modo, std::optional<std::filesystem::path> carpeta);
  // La carpeta mientras el modo es "carpeta"; si no, ninguna. Una copia.
  std::optional<std::filesystem::path> carpeta() const;

  // La marca de agua `desde` en segundos desde la época; 0 es ninguna.
  std::atomic<double> desde_segundos{0};
  // Permiso para subir los estudios que estaban en la cola al arrancar.
  std::atomic<bool> heredados_ok{false};
  // El interruptor de sincronización: puesto, el motor recoge y sube; quitado, está en pausa.
  Senal sincro;

 private:
  mutable std::mutex m_;
  std::string modo_;
  std::optional<std::filesystem::path> carpeta_;
};

class AnfitrionDelMotor {
 public:
  // Al salir se espera al motor a lo sumo esto; una subida en curso se corta antes (apagar).
  static constexpr std::chrono::milliseconds ESPERA_AL_SALIR{3000};

  AnfitrionDelMotor(std::shared_ptr<ColaDeLineas> cola, std::shared_ptr<FuentesVivas> fuentes);
  // apagar(ESPERA_AL_SALIR) sin cortar nada, si nadie apagó antes.
  ~AnfitrionDelMotor();
  AnfitrionDelMotor(const AnfitrionDelMotor&) = delete;
  AnfitrionDelMotor& operator=(const AnfitrionDelMotor&) = delete;

  // Hay un hilo del motor (corriendo o ya terminado): lo que la ventana llama `hilo`.
  bool arrancado() const;
  // Hay un hilo del motor y sigue corriendo.
  bool vivo() const;

  // Arranca el motor en su hilo con los ajustes de este momento (el AE title, el puerto, la
  // credencial, la marca, si escucha DICOM) y las fuentes vivas; termina cuando `parar` se
  // enciende. Mientras uno vive no hace nada; uno anterior ya terminado se junta. Si el motor
  // termina por una falla, pone en la cola sus dos líneas. Lanza std::system_error si no hay hilo.
  void arrancar(const Ajustes& a, const std::filesystem::path& base, bool subir_activo,
                std::shared_ptr<Senal> parar);
  // Enciende el `parar` del motor de ahora y lo deja de lado: `arrancado` pasa a false y la
  // ventana no espera; el motor termina solo en su próxima pasada y se junta más tarde.
  void soltar();
  // Al salir: enciende el `parar` de todo motor, espera hasta `limite` a que terminen y suelta los
  // que sigan (terminan con el proceso; la cola nunca queda a medio escribir: todo lo que se
  // escribe con su nombre final se escribe con un temporal y un renombrado). Con `cortar`, además
  // enciende la bandera de interrupción, que corta la subida o el empaquetado en curso: el
  // estudio queda en la cola y sube en el próximo arranque. true si todos terminaron.
  bool apagar(std::chrono::milliseconds limite, bool cortar);

 private:
  struct Corrida {
    std::unique_ptr<HiloDeFondo> hilo;
    std::shared_ptr<Senal> parar;
  };
  void juntar_terminados();

  std::shared_ptr<ColaDeLineas> cola_;
  std::shared_ptr<FuentesVivas> fuentes_;
  std::optional<Corrida> actual_;
  std::vector<Corrida> retiradas_;
  bool apagado_ = false;
};

// El nombre corto de la clase de una falla, para las líneas de la actividad: "error de disco",
// "error del sistema", "sin memoria", "error de configuración"…
std::string clase_de_falla(const std::exception& e);

}  // namespace zure::interfaz
