// Los avisos de la carpeta vigilada con inotify (Linux). inotify vigila una carpeta por vez: se
// pone en cada subcarpeta al empezar y en cada una que aparece después. Fuera de Linux no hay
// avisos y la carpeta se mira en cada pasada.

#include "tomodia_zure/carpeta/vigia.hpp"

#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <system_error>

#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/log.hpp"
#endif

namespace zure {

#ifdef __linux__

namespace {

namespace fs = std::filesystem;

// Lo que cambia un archivo o una carpeta (tocar su hora es IN_ATTRIB); IN_ONLYDIR no hace falta:
// solo se ponen en carpetas.
constexpr std::uint32_t EVENTOS = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB |
                                  IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF |
                                  IN_MOVE_SELF;

class VigiaInotify final : public Vigia {
 public:
  explicit VigiaInotify(int fd) : fd_(fd) {}
  ~VigiaInotify() override { ::close(fd_); }
  VigiaInotify(const VigiaInotify&) = delete;
  VigiaInotify& operator=(const VigiaInotify&) = delete;

  // false si el sistema no deja poner más (max_user_watches) o la raíz no se puede vigilar.
  bool poner_en_arbol(const fs::path& raiz) {
    if (!poner(raiz)) return false;
    std::error_code ec;
    // Sin seguir enlaces: la pasada tampoco entra en una carpeta por un enlace a otra parte que
    // no sea la vigilada, y un ciclo no termina.
    fs::recursive_directory_iterator it(raiz, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code ec2;
      if (it->is_directory(ec2) && !it->is_symlink(ec2) && !poner(it->path())) return false;
    }
    return true;
  }

  bool hubo_cambios() override {
    bool cambios = false;
    // Alineado como pide inotify; cabe un aviso con el nombre más largo.
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        // EAGAIN: no queda nada. Otro error deja la vigilancia sin avisos: se mira siempre.
        if (n < 0 && errno != EAGAIN && errno != EINTR) perdida_ = true;
        break;
      }
      cambios = true;
      for (ssize_t k = 0; k < n;) {
        auto* e = reinterpret_cast<const inotify_event*>(buf + k);
        k += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        // Sin la carpeta vigilada misma (se borró, se desmontó el disco) no llega ningún aviso más.
        if ((e->mask & (IN_Q_OVERFLOW | IN_UNMOUNT)) || ((e->mask & IN_IGNORED) && e->wd == raiz_))
          perdida_ = true;
        // Una carpeta nueva se vigila también; lo que ya tenga lo ve la pasada que este aviso
        // provoca.
        if ((e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO)) && e->len > 0) {
          auto it = carpetas_.find(e->wd);
          if (it != carpetas_.end() && !poner_en_arbol(it->second / e->name)) perdida_ = true;
        }
        if (e->mask & IN_IGNORED) carpetas_.erase(e->wd);
      }
    }
    return cambios || perdida_;
  }

  // Se perdieron avisos o faltan carpetas por vigilar: hay que armarla de nuevo.
  bool perdida() const { return perdida_; }

 private:
  bool poner(const fs::path& carpeta) {
    int wd = ::inotify_add_watch(fd_, carpeta.c_str(), EVENTOS);
    if (wd < 0) {
      // Una carpeta que desapareció o no se deja leer se salta, como en la pasada; sin recursos
      // no se puede vigilar el árbol entero.
      if (errno == ENOSPC || errno == ENOMEM) {
        log().debug("  no se puede vigilar la carpeta con avisos del sistema (" +
                    std::string(std::strerror(errno)) + "); se la mira en cada pasada.");
        return false;
      }
      return true;
    }
    if (carpetas_.empty()) raiz_ = wd;
    carpetas_[wd] = carpeta;
    return true;
  }

  int fd_;
  int raiz_ = -1;
  bool perdida_ = false;
  std::map<int, fs::path> carpetas_;
};

// La vigilancia misma se rearma sola cuando se perdieron avisos: la pasada que eso provoca ya mira
// la carpeta entera.
class VigiaQueSeRearma final : public Vigia {
 public:
  VigiaQueSeRearma(fs::path raiz, std::unique_ptr<VigiaInotify> v)
      : raiz_(std::move(raiz)), v_(std::move(v)) {}

  bool hubo_cambios() override {
    if (!v_) {
      // Mientras la carpeta no está, se mira en cada pasada (no cuesta nada) y se rearma cuando
      // vuelve. Sin recursos para rearmarla, se queda sin avisos: se mira en cada pasada.
      std::error_code ec;
      if (!sin_avisos_ && fs::is_directory(raiz_, ec)) {
        v_ = armar(raiz_);
        sin_avisos_ = !v_;
      }
      return true;
    }
    bool cambios = v_->hubo_cambios();
    if (v_->perdida()) v_.reset();
    return cambios;
  }

  static std::unique_ptr<VigiaInotify> armar(const fs::path& raiz) {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    auto v = std::make_unique<VigiaInotify>(fd);
    if (!v->poner_en_arbol(raiz)) return nullptr;
    return v;
  }

 private:
  fs::path raiz_;
  std::unique_ptr<VigiaInotify> v_;
  bool sin_avisos_ = false;
};

}  // namespace

std::unique_ptr<Vigia> vigilar_carpeta(const std::filesystem::path& origen) {
  auto v = VigiaQueSeRearma::armar(origen);
  if (!v) return nullptr;
  return std::make_unique<VigiaQueSeRearma>(origen, std::move(v));
}

#else

std::unique_ptr<Vigia> vigilar_carpeta(const std::filesystem::path&) {
  return nullptr;
}

#endif

}  // namespace zure
