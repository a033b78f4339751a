// Arranca una orden varias veces y mide, en cada vuelta, desde antes de crear el proceso hasta
// que escribe la línea "pintado" (su primer dibujo en pantalla), y la memoria residente del
// proceso en ese momento y medio segundo después. Después lo termina. Imprime cada vuelta y las
// medianas. Con --contra, alterna en cada vuelta la referencia y otra orden (así la carga de la
// máquina les toca por igual) e imprime además las proporciones de la otra con la referencia.
//
//   medir-arranque [--veces N] -- REFERENCIA [ARGUMENTOS…] [--contra ORDEN [ARGUMENTOS…]]

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Reloj = std::chrono::steady_clock;

// VmRSS de /proc/PID/status, en KB.
long residente_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string linea;
  while (std::getline(f, linea)) {
    if (linea.rfind("VmRSS:", 0) == 0) return std::atol(linea.c_str() + 6);
  }
  return -1;
}

struct Vuelta {
  double ms;
  long kb_al_pintar;
  long kb_asentado;
};

std::optional<Vuelta> una_vuelta(char** orden) {
  int tubo[2];
  if (pipe(tubo) != 0) return std::nullopt;
  Reloj::time_point inicio = Reloj::now();
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    dup2(tubo[1], STDOUT_FILENO);
    close(tubo[0]);
    close(tubo[1]);
    execvp(orden[0], orden);
    _exit(127);
  }
  close(tubo[1]);
  std::string leido;
  bool pintado = false;
  while (!pintado) {
    pollfd p{tubo[0], POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    char buf[256];
    ssize_t n = read(tubo[0], buf, sizeof buf);
    if (n <= 0) break;
    leido.append(buf, static_cast<std::size_t>(n));
    pintado = leido.find("pintado\n") != std::string::npos;
  }
  Reloj::time_point fin = Reloj::now();
  std::optional<Vuelta> v;
  if (pintado) {
    long al_pintar = residente_kb(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    v = Vuelta{std::chrono::duration<double, std::milli>(fin - inicio).count(), al_pintar,
               residente_kb(pid)};
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(tubo[0]);
  return v;
}

template <typename T>
T mediana(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Serie {
  std::vector<double> ms;
  std::vector<long> kb, kb_asentado;
  void agregar(const Vuelta& v) {
    ms.push_back(v.ms);
    kb.push_back(v.kb_al_pintar);
    kb_asentado.push_back(v.kb_asentado);
  }
};

bool medir(char** orden, const char* nombre, int k, Serie& serie) {
  std::optional<Vuelta> v = una_vuelta(orden);
  if (!v) {
    std::fprintf(stderr, "vuelta %d, %s: la orden no escribió \"pintado\"\n", k + 1, nombre);
    return false;
  }
  std::printf(
      "vuelta %d, %s: %.1f ms hasta pintar, %ld KB residentes (%ld KB medio segundo después)\n",
      k + 1, nombre, v->ms, v->kb_al_pintar, v->kb_asentado);
  std::fflush(stdout);
  serie.agregar(*v);
  return true;
}

void resumen(const Serie& s, const char* nombre, int veces) {
  std::printf("%s, mediana de %d: %.1f ms hasta pintar, %.1f MB residentes (%.1f MB asentado)\n",
              nombre, veces, mediana(s.ms), static_cast<double>(mediana(s.kb)) / 1024,
              static_cast<double>(mediana(s.kb_asentado)) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  int veces = 9;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--veces") == 0 && i + 1 < argc) veces = std::atoi(argv[++i]);
  }
  if (i + 1 >= argc || veces < 1) {
    std::fprintf(stderr,
                 "uso: medir-arranque [--veces N] -- REFERENCIA [ARGUMENTOS…] [--contra ORDEN "
                 "[ARGUMENTOS…]]\n");
    return 2;
  }
  char** referencia = argv + i + 1;
  char** otra = nullptr;
  for (int j = i + 1; j < argc; ++j) {
    if (std::strcmp(argv[j], "--contra") == 0) {
      argv[j] = nullptr;
      otra = j + 1 < argc ? argv + j + 1 : nullptr;
      break;
    }
  }
  Serie de_referencia, de_otra;
  std::vector<double> proporciones;
  for (int k = 0; k < veces; ++k) {
    // El orden se alterna: ninguna de las dos va siempre primera.
    bool primero_la_otra = otra && k % 2 == 1;
    if (primero_la_otra && !medir(otra, "programa", k, de_otra)) return 1;
    if (!medir(referencia, "referencia", k, de_referencia)) return 1;
    if (otra && !primero_la_otra && !medir(otra, "programa", k, de_otra)) return 1;
    if (otra) proporciones.push_back(de_otra.ms.back() / de_referencia.ms.back());
  }
  resumen(de_referencia, "referencia", veces);
  if (otra) {
    resumen(de_otra, "programa", veces);
    std::printf(
        "proporción del arranque con la referencia: %.2f (medianas), %.2f (mediana por "
        "vuelta)\n",
        mediana(de_otra.ms) / mediana(de_referencia.ms), mediana(proporciones));
  }
  return 0;
}
