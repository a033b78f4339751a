#include "interfaz/hilo_de_fondo.hpp"

namespace zure::interfaz {

HiloDeFondo::HiloDeFondo(std::function<void()> trabajo) : fin_(std::make_shared<Fin>()) {
  hilo_ = std::thread([fin = fin_, trabajo = std::move(trabajo)] {
    try {
      trabajo();
    } catch (...) {
      // Cada trabajo atrapa y dice lo suyo; lo que igual escape no puede terminar el proceso.
    }
    std::lock_guard g(fin->m);
    fin->listo = true;
    fin->cv.notify_all();
  });
}

HiloDeFondo::~HiloDeFondo() {
  if (!hilo_.joinable()) return;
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

}  // namespace zure::interfaz
