#pragma once

// Un trabajo de fondo en su propio hilo, con un dueño que puede esperarlo un tiempo acotado. Sin
// nada de Qt.
//
// Al salir, el programa no espera una subida en curso: quien es dueño pide parar, espera un poco
// (esperar) y, si el trabajo sigue, lo suelta al destruirse. Lo que el trabajo use tiene que vivir
// por su cuenta (memoria compartida, no la ventana); un trabajo soltado termina con el proceso.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zure::interfaz {

class HiloDeFondo {
 public:
  // Arranca `trabajo` en un hilo nuevo. Lo que lance se pierde (el trabajo dice lo suyo antes).
  // Lanza std::system_error si el sistema no da un hilo.
  explicit HiloDeFondo(std::function<void()> trabajo);
  // Si el trabajo terminó, junta el hilo; si no, lo suelta.
  ~HiloDeFondo();
  HiloDeFondo(const HiloDeFondo&) = delete;
  HiloDeFondo& operator=(const HiloDeFondo&) = delete;

  bool terminado() const;
  // Espera hasta `limite` a que termine; true si terminó (y entonces el hilo queda juntado).
  bool esperar(std::chrono::milliseconds limite);

 private:
  struct Fin {
    std::mutex m;
    std::condition_variable cv;
    bool listo = false;
  };
  std::shared_ptr<Fin> fin_;
  std::thread hilo_;
};

// Los trabajos de fondo de un mismo dueño, cada uno en su hilo: la consulta de la cuenta, la
// revocación, la lectura del historial, la comprobación de versiones, la descarga… Los terminados
// se juntan al lanzar otro; al salir, el dueño pide parar a cada uno por su cuenta y los espera
// a todos con un mismo plazo.
class TrabajosDeFondo {
 public:
  // Lanza std::system_error si el sistema no da un hilo.
  void lanzar(std::function<void()> trabajo);
  // Espera hasta `fin` a que terminen todos; true si terminaron. Los que siguen quedan sueltos al
  // destruirse este objeto.
  bool esperar(std::chrono::steady_clock::time_point fin);
  // Cuántos siguen corriendo.
  std::size_t en_curso() const;

 private:
  void juntar_terminados();
  std::vector<std::unique_ptr<HiloDeFondo>> hilos_;
};

}  // namespace zure::interfaz
