// El evento con nombre del pedido de cierre, el valor del registro con cómo corría la copia y el
// instalador en modo silencioso. Solo la biblioteca estándar y <windows.h>.
#include <windows.h>
// Después de windows.h, que define lo que esta usa.
#include <shellapi.h>

#include <string>
#include <thread>

#include "sistema/instalador.hpp"

namespace zure::sistema {

namespace {

// Los nombres son ASCII: alcanza con ensancharlos byte a byte.
std::wstring ancho_ascii(std::string_view s) {
  return std::wstring(s.begin(), s.end());
}

}  // namespace

struct EscuchaDeCierre::Impl {
  HANDLE pedido = nullptr;  // el evento con nombre, de reposición automática
  HANDLE fin = nullptr;     // sin nombre: lo enciende el destructor
  std::thread hilo;

  ~Impl() {
    if (hilo.joinable()) {
      SetEvent(fin);
      hilo.join();
    }
    if (pedido != nullptr) CloseHandle(pedido);
    if (fin != nullptr) CloseHandle(fin);
  }
};

EscuchaDeCierre::EscuchaDeCierre(std::function<void()> al_pedir) {
  try {
    auto impl = std::make_unique<Impl>();
    // Reposición automática: cada pedido despierta a la escucha una sola vez. Si ya existe (otra
    // copia de otra carpeta lo creó), se abre el mismo: el pedido llega a la que lo tome.
    impl->pedido = CreateEventW(nullptr, FALSE, FALSE, ancho_ascii(EVENTO_CIERRE).c_str());
    impl->fin = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (impl->pedido == nullptr || impl->fin == nullptr) return;
    impl->hilo = std::thread([pedido = impl->pedido, fin = impl->fin, al_pedir] {
      const HANDLE esperar[2] = {fin, pedido};
      for (;;) {
        const DWORD w = WaitForMultipleObjects(2, esperar, FALSE, INFINITE);
        if (w != WAIT_OBJECT_0 + 1) return;  // el fin, o una espera que falló
        try {
          al_pedir();
        } catch (...) {
          // Quien llama no deja escapar nada; si lo hiciera, el pedido se pierde y el instalador
          // avisa pasado su plazo.
        }
      }
    });
    impl_ = std::move(impl);
  } catch (...) {
    impl_.reset();
  }
}

EscuchaDeCierre::~EscuchaDeCierre() = default;

bool EscuchaDeCierre::escuchando() const {
  return impl_ != nullptr;
}

bool pedir_cierre() {
  try {
    HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, ancho_ascii(EVENTO_CIERRE).c_str());
    if (h == nullptr) return false;
    const bool ok = SetEvent(h) != 0;
    CloseHandle(h);
    return ok;
  } catch (...) {
    return false;
  }
}

bool anotar_cierre(bool oculta) {
  try {
    HKEY clave = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, ancho_ascii(CLAVE_PROGRAMA).c_str(), 0, nullptr, 0,
                        KEY_SET_VALUE, nullptr, &clave, nullptr) != ERROR_SUCCESS)
      return false;
    const DWORD valor = oculta ? 1 : 0;
    const LSTATUS r = RegSetValueExW(clave, ancho_ascii(VALOR_CERRADA_OCULTA).c_str(), 0, REG_DWORD,
                                     reinterpret_cast<const BYTE*>(&valor), sizeof(valor));
    RegFlushKey(clave);
    RegCloseKey(clave);
    return r == ERROR_SUCCESS;
  } catch (...) {
    return false;
  }
}

std::optional<bool> cierre_anotado() {
  try {
    DWORD valor = 0;
    DWORD bytes = sizeof(valor);
    if (RegGetValueW(HKEY_CURRENT_USER, ancho_ascii(CLAVE_PROGRAMA).c_str(),
                     ancho_ascii(VALOR_CERRADA_OCULTA).c_str(), RRF_RT_REG_DWORD, nullptr, &valor,
                     &bytes) != ERROR_SUCCESS)
      return std::nullopt;
    return valor != 0;
  } catch (...) {
    return std::nullopt;
  }
}

bool abrir_instalador(const std::filesystem::path& ruta) {
  try {
    const std::wstring archivo = ruta.wstring();
    const std::wstring parametros = ancho_ascii(OPCION_SILENCIOSA);
    // Por el shell y no con CreateProcessW: un instalador que pidiera elevación la pide igual.
    // ShellExecuteW puede pasar por extensiones del shell que usan COM, y este es el hilo de la
    // descarga.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    HINSTANCE r = ShellExecuteW(nullptr, L"open", archivo.c_str(), parametros.c_str(), nullptr,
                                SW_SHOWNORMAL);
    if (SUCCEEDED(com)) CoUninitialize();
    // Un código en forma de HINSTANCE: éxito si es mayor que 32.
    return reinterpret_cast<INT_PTR>(r) > 32;
  } catch (...) {
    return false;
  }
}

}  // namespace zure::sistema
