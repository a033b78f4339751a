// El piso del disco para un receptor que vuelca cada instancia: escribe los archivos dados (sus
// bytes, ya en memoria) desde N hilos a la vez, cada uno bajo un nombre temporal, lo vuelca
// (fdatasync) y lo renombra a una carpeta de estudio. Sin red ni DICOM.
//   receptor-piso <carpeta> <hilos> [--cada-una] [--red-us N] archivo...
// Sin --cada-una la carpeta se vuelca una sola vez al final: menos volcados de los que hacen falta
// para contestar cada instancia, así que ningún receptor que conteste con la instancia en disco
// tarda menos. Con --cada-una cada hilo hace lo que una asociación antes de contestar: no toma el
// archivo siguiente hasta que la carpeta, con el nombre nuevo, está en disco (los hilos que
// renombraron mientras otro volcaba comparten el volcado siguiente). Es lo que tarda el disco en
// lo que exige el receptor, con N equipos que mandan cada instancia después de la respuesta.
// --red-us N espera N µs antes de cada archivo, en lugar del tiempo de recibirlo: el equipo no
// manda la instancia siguiente hasta tener la respuesta, así que ese tiempo se suma al del disco.
// Imprime los segundos. Solo para bench/: no es parte del programa.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

bool escribir_todo(int d, const std::vector<char>& datos) {
  constexpr std::size_t PDU_B = 131072;  // como llegan de la red
  for (std::size_t o = 0; o < datos.size();) {
    ssize_t k = ::write(d, datos.data() + o, std::min(PDU_B, datos.size() - o));
    if (k <= 0) return false;
    o += static_cast<std::size_t>(k);
  }
  return true;
}

// Volcados de la carpeta compartidos: cada volcado cubre lo renombrado antes de empezar.
class Volcados {
 public:
  explicit Volcados(int carpeta) : carpeta_(carpeta) {}
  bool despues_de_renombrar() {
    std::unique_lock l(mx_);
    std::uint64_t mio = ++renombrados_;
    while (volcados_ < mio) {
      if (en_curso_) {
        cv_.wait(l);
        continue;
      }
      en_curso_ = true;
      std::uint64_t hasta = renombrados_;
      l.unlock();
      bool ok = ::fsync(carpeta_) == 0;
      l.lock();
      if (!ok) fallo_ = true;
      volcados_ = hasta;
      en_curso_ = false;
      cv_.notify_all();
    }
    return !fallo_;
  }

 private:
  int carpeta_;
  std::mutex mx_;
  std::condition_variable cv_;
  std::uint64_t renombrados_ = 0, volcados_ = 0;
  bool en_curso_ = false, fallo_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "uso: receptor-piso <carpeta> <hilos> [--cada-una] [--red-us N] archivo...\n");
    return 2;
  }
  std::string raiz = argv[1];
  int hilos = std::stoi(argv[2]);
  int primero = 3;
  bool cada_una = false;
  std::chrono::microseconds red{0};
  for (; primero < argc; ++primero) {
    std::string a = argv[primero];
    if (a == "--cada-una") {
      cada_una = true;
    } else if (a == "--red-us" && primero + 1 < argc) {
      red = std::chrono::microseconds(std::stoi(argv[++primero]));
    } else {
      break;
    }
  }
  std::vector<std::vector<char>> archivos;
  for (int i = primero; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    archivos.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  std::string estudio = raiz + "/estudio";
  std::atomic<std::size_t> siguiente{0};
  std::atomic<bool> fallo{false};

  // Los temporales se crean antes de empezar a contar, como los tiene el receptor de antemano:
  // en ext4 sin diario crear un archivo después de borrar un estudio cuesta más que escribirlo.
  auto temporal = [&](std::size_t i) { return raiz + "/.piso-" + std::to_string(i) + ".tmp"; };
  std::vector<int> abiertos;
  for (std::size_t i = 0; i < archivos.size(); ++i) {
    int d = ::open(temporal(i).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (d < 0) return 1;
    abiertos.push_back(d);
  }

  auto t0 = std::chrono::steady_clock::now();
  if (::mkdir(estudio.c_str(), 0777) != 0) return 1;
  int c = ::open(estudio.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (c < 0) return 1;
  Volcados volcados(c);
  {
    std::vector<std::jthread> trabajo;
    for (int h = 0; h < hilos; ++h)
      trabajo.emplace_back([&] {
        for (std::size_t i; (i = siguiente.fetch_add(1)) < archivos.size();) {
          if (red.count() > 0) std::this_thread::sleep_for(red);
          std::string final_ = estudio + "/" + std::to_string(i) + ".dcm";
          int d = abiertos[i];
          bool ok = escribir_todo(d, archivos[i]) && ::fdatasync(d) == 0;
          ::close(d);
          ok = ok && ::rename(temporal(i).c_str(), final_.c_str()) == 0;
          if (cada_una) ok = ok && volcados.despues_de_renombrar();
          if (!ok) fallo = true;
        }
      });
  }
  if (!cada_una && ::fsync(c) != 0) fallo = true;
  ::close(c);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.4f\n", s);
  return fallo ? 1 : 0;
}
