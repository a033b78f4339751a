#pragma once

// Ctrl+C en la consola: el motor lo pide y las esperas, el empaquetado y las transferencias lo
// miran para cortar donde estén.

#include <atomic>
#include <exception>

namespace zure {

inline std::atomic<bool>& interrupcion() {
  static std::atomic<bool> bandera{false};
  return bandera;
}

struct Interrumpido : std::exception {
  const char* what() const noexcept override { return "interrumpido"; }
};

inline void comprobar_interrupcion() {
  if (interrupcion().load(std::memory_order_relaxed)) throw Interrumpido{};
}

}  // namespace zure
