// Los avisos de la carpeta vigilada con ReadDirectoryChangesW, de la carpeta y todas sus
// subcarpetas en una sola espera superpuesta: se consulta sin esperar y se vuelve a pedir.

#include "tomodia_zure/carpeta/vigia.hpp"

#include <windows.h>

#include <vector>

#include "tomodia_zure/log.hpp"

namespace zure {

namespace {

constexpr DWORD CAMBIOS = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                          FILE_NOTIFY_CHANGE_CREATION;

// Solo para leer los avisos; se comparte todo, así el equipo puede mover y borrar en ella.
HANDLE abrir_carpeta(const std::filesystem::path& origen) {
  return ::CreateFileW(origen.c_str(), FILE_LIST_DIRECTORY,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
}

class VigiaWindows final : public Vigia {
 public:
  VigiaWindows(std::filesystem::path origen, HANDLE carpeta, HANDLE evento)
      : origen_(std::move(origen)), carpeta_(carpeta), evento_(evento) {
    solapado_.hEvent = evento_;
  }
  ~VigiaWindows() override {
    cerrar();
    ::CloseHandle(evento_);
  }
  VigiaWindows(const VigiaWindows&) = delete;
  VigiaWindows& operator=(const VigiaWindows&) = delete;

  bool pedir() {
    ::ResetEvent(evento_);
    pedido_ = ::ReadDirectoryChangesW(carpeta_, bufer_.data(), static_cast<DWORD>(bufer_.size()),
                                      TRUE, CAMBIOS, nullptr, &solapado_, nullptr) != 0;
    return pedido_;
  }

  bool hubo_cambios() override {
    if (!pedido_) {
      // La carpeta se fue (se borró, el disco se desconectó): se mira en cada pasada, y cuando
      // vuelve se la abre de nuevo (la vieja ya no avisa nada).
      cerrar();
      carpeta_ = abrir_carpeta(origen_);
      if (carpeta_ != INVALID_HANDLE_VALUE) (void)pedir();
      return true;
    }
    DWORD n = 0;
    if (!::GetOverlappedResult(carpeta_, &solapado_, &n, FALSE)) {
      if (::GetLastError() == ERROR_IO_INCOMPLETE) return false;
      pedido_ = false;
      return true;
    }
    // n == 0: los avisos no cupieron en el búfer y se perdieron; igual hay que mirar.
    pedido_ = false;
    (void)pedir();
    return true;
  }

 private:
  void cerrar() {
    if (carpeta_ == INVALID_HANDLE_VALUE) return;
    // Lo pedido se cancela y se espera antes de soltar el búfer que el sistema escribe.
    if (pedido_) {
      ::CancelIoEx(carpeta_, &solapado_);
      DWORD n = 0;
      ::GetOverlappedResult(carpeta_, &solapado_, &n, TRUE);
      pedido_ = false;
    }
    ::CloseHandle(carpeta_);
    carpeta_ = INVALID_HANDLE_VALUE;
  }

  std::filesystem::path origen_;
  HANDLE carpeta_;
  HANDLE evento_;
  OVERLAPPED solapado_{};
  bool pedido_ = false;
  std::vector<char> bufer_ = std::vector<char>(64 * 1024);
};

}  // namespace

std::unique_ptr<Vigia> vigilar_carpeta(const std::filesystem::path& origen) {
  HANDLE carpeta = abrir_carpeta(origen);
  if (carpeta == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE evento = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (evento == nullptr) {
    ::CloseHandle(carpeta);
    return nullptr;
  }
  auto v = std::make_unique<VigiaWindows>(origen, carpeta, evento);
  if (!v->pedir()) {
    log().debug("  la carpeta no da avisos de cambios; se la mira en cada pasada.");
    return nullptr;
  }
  return v;
}

}  // namespace zure
