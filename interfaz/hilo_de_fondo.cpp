/*
 * Runs jobs on background threads whose end can be awaited with a time limit. Thread and owner
 * share the `Fin` block through a shared_ptr, so its flag, mutex and condition variable outlive
 * whichever goes first. The list of jobs drops finished threads at each launch and after each
 * wait.
 */
#include "interfaz/hilo_de_fondo.hpp"

#include <algorithm>

#include "tomodia_zure/log.hpp"

namespace zure::interfaz {

HiloDeFondo::HiloDeFondo(std::function<void()> trabajo) : fin_(std::make_shared<Fin>()) {
  hilo_ = std::thread([fin = fin_, trabajo = std::move(trabajo)] {
    try {
      trabajo();
    } catch (...) {
      // Cada trabajo atrapa y dice lo suyo; lo que igual escape no puede terminar el proceso.
      log().debug("  un trabajo de fondo terminó con una falla: " + texto_de_la_falla());
    }
    // Set under the mutex, so a waiter cannot miss the notification between checking the flag and
    // sleeping.
    std::lock_guard g(fin->m);
    fin->listo = true;
    fin->cv.notify_all();
  });
}

HiloDeFondo::~HiloDeFondo() {
  if (!hilo_.joinable()) return;
  // Joining a finished thread is brief; a running one is detached, so destruction does not wait
  // for its job.
  if (terminado())
    hilo_.join();
  else
    hilo_.detach();
}

bool HiloDeFondo::terminado() const {
  std::lock_guard g(fin_->m);
  return fin_->listo;
}

bool HiloDeFondo::esperar(std::chrono::milliseconds limite) {
  {
    std::unique_lock g(fin_->m);
    if (!fin_->cv.wait_for(g, limite, [&] { return fin_->listo; })) return false;
  }
  if (hilo_.joinable()) hilo_.join();
  return true;
}

void TrabajosDeFondo::juntar_terminados() {
  std::erase_if(hilos_, [](const auto& h) { return h->terminado(); });
}

void TrabajosDeFondo::lanzar(std::function<void()> trabajo) {
  juntar_terminados();
  hilos_.push_back(std::make_unique<HiloDeFondo>(std::move(trabajo)));
}

bool TrabajosDeFondo::esperar(std::chrono::steady_clock::time_point fin) {
  bool todos = true;
  for (auto& h : hilos_) {
    auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
        fin - std::chrono::steady_clock::now());
    // One deadline serves all: with 3000 ms left, a first wait of 2000 leaves 1000 for the next.
    // Past it, zero still joins finished threads.
    if (!h->esperar(std::max(resta, std::chrono::milliseconds(0)))) todos = false;
  }
  juntar_terminados();
  return todos;
}

std::size_t TrabajosDeFondo::en_curso() const {
  return static_cast<std::size_t>(
      std::count_if(hilos_.begin(), hilos_.end(), [](const auto& h) { return !h->terminado(); }));
}

}  // namespace zure::interfaz
