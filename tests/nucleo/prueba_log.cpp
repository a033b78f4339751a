#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <set>
#include <thread>

#include <spdlog/logger.h>

#include "comun/utilidades.hpp"
#include "tomodia_zure/destinos_log.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/log_repetido.hpp"
#include "tomodia_zure/texto.hpp"

using namespace zure;
using namespace prueba;

namespace {

// Every record that passes the debug level also triggers a flush, so a test can read the file or
// its size right after the call.
std::shared_ptr<spdlog::logger> registro_con(std::shared_ptr<DestinoRotado> destino) {
  auto r = std::make_shared<spdlog::logger>("prueba", std::move(destino));
  r->set_level(spdlog::level::debug);
  r->flush_on(spdlog::level::debug);
  return r;
}

fs::path copia(const fs::path& ruta, int n) {
  return fs::path(ruta.string() + "." + std::to_string(n));
}

// Mientras vive, la salida estándar del proceso va a un archivo.
class SalidaDesviada {
 public:
  explicit SalidaDesviada(const fs::path& archivo) {
    // Text already buffered belongs to the old output, so it is pushed out before descriptor 1
    // changes.
    std::fflush(stdout);
    guardada_ = ::dup(1);
    int fd = ::open(archivo.string().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~SalidaDesviada() {
    // Flushing has to come before the restore, or what is still buffered would land in the real
    // output and not in the file.
    std::fflush(stdout);
    ::dup2(guardada_, 1);
    ::close(guardada_);
  }

 private:
  int guardada_;
};

}  // namespace

TEST(ArchivoDeRegistro, FormatoDeLinea) {
  CarpetaTemporal t;
  auto ruta = t / "r.log";
  auto r = registro_con(std::make_shared<DestinoRotado>(ruta));
  r->debug("uno");
  r->info("dos → ✓");
  r->warn("tres");
  r->error("cuatro");
  auto lineas = dividir_lineas(leer(ruta));
  ASSERT_EQ(lineas.size(), 4u);
  const std::regex forma(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}  (.{7}) (.*))");
  const std::pair<const char*, const char*> esperado[] = {
      {"DEBUG  ", "uno"}, {"INFO   ", "dos → ✓"}, {"WARNING", "tres"}, {"ERROR  ", "cuatro"}};
  for (std::size_t i = 0; i < 4; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lineas[i], m, forma)) << lineas[i];
    EXPECT_EQ(m[1], esperado[i].first);
    EXPECT_EQ(m[2], esperado[i].second);
  }
  EXPECT_TRUE(termina_en(leer(ruta), con_fin_de_linea("cuatro\n")));

  // Con la consola en colores la línea trae sus secuencias ANSI: el archivo las deja afuera.
  r->info("\x1b[32m✓ subido\x1b[0m y \x1b[1m● completo\x1b[0m");
  EXPECT_TRUE(termina_en(leer(ruta), con_fin_de_linea("INFO    ✓ subido y ● completo\n")))
      << leer(ruta);
  EXPECT_EQ(leer(ruta).find('\x1b'), std::string::npos);

  spdlog::details::log_msg msg("zure", spdlog::level::info, "hola");
  EXPECT_TRUE(
      std::regex_match(linea_de_consola(msg), std::regex("  \\d\\d:\\d\\d:\\d\\d  hola\n")));
}

TEST(ArchivoDeRegistro, RotaAlLlegarAlTopeJustoYGuardaTresCopias) {
  CarpetaTemporal t;
  auto ruta = t / "r.log";
  constexpr std::uintmax_t TOPE = 200;
  // Una línea con n caracteres de mensaje ocupa fijo + n bytes.
  escribir(ruta, "");
  std::uintmax_t fijo;
  {
    auto r = registro_con(std::make_shared<DestinoRotado>(ruta, TOPE, 3));
    r->info("x");
    fijo = fs::file_size(ruta) - 1;
  }
  // Gives a message whose complete line takes the requested bytes. bytes must be at least fijo,
  // because the subtraction is unsigned and would wrap. With a one-byte line ending fijo is 34, so
  // 99 bytes means 65 letters.
  auto linea = [&](char c, std::uintmax_t bytes) { return std::string(bytes - fijo, c); };

  // El archivo sigue de una corrida a otra y su tamaño previo cuenta.
  escribir(ruta, std::string(100, 'p'));
  auto r = registro_con(std::make_shared<DestinoRotado>(ruta, TOPE, 3));
  r->info(linea('a', 99));  // 100 + 99 = 199: todavía cabe
  EXPECT_EQ(fs::file_size(ruta), 199u);
  EXPECT_FALSE(fs::exists(copia(ruta, 1)));
  r->info(linea('b', 1 + fijo));  // 199 + línea llega a 200 o más: rota antes
  EXPECT_EQ(fs::file_size(copia(ruta, 1)), 199u);
  EXPECT_EQ(fs::file_size(ruta), 1 + fijo);

  // Justo en el tope: 1+fijo + (199-fijo) = 200 rota.
  r->info(linea('c', TOPE - (1 + fijo)));
  EXPECT_EQ(fs::file_size(ruta), TOPE - (1 + fijo));
  EXPECT_NE(leer(copia(ruta, 2)).find(std::string(100, 'p')), std::string::npos);
  // The prefix has no lowercase letters, so one letter is enough to tell which message a file
  // holds.
  EXPECT_NE(leer(copia(ruta, 1)).find('b'), std::string::npos);

  r->info(linea('d', TOPE - 1));  // c+d pasa del tope
  EXPECT_NE(leer(copia(ruta, 3)).find(std::string(100, 'p')), std::string::npos);
  r->info(linea('e', TOPE - 1));  // la copia más vieja (p…a) se pierde
  EXPECT_EQ(leer(copia(ruta, 3)).find('p'), std::string::npos);
  EXPECT_NE(leer(copia(ruta, 3)).find('b'), std::string::npos);
  EXPECT_NE(leer(copia(ruta, 2)).find('c'), std::string::npos);
  EXPECT_NE(leer(copia(ruta, 1)).find('d'), std::string::npos);
  EXPECT_NE(leer(ruta).find('e'), std::string::npos);
  EXPECT_FALSE(fs::exists(copia(ruta, 4)));

  // Una línea más grande que el tope en un archivo vacío no deja una copia vacía.
  auto nuevo = t / "nuevo.log";
  auto r2 = registro_con(std::make_shared<DestinoRotado>(nuevo, TOPE, 3));
  r2->info(linea('f', TOPE + 50));
  EXPECT_FALSE(fs::exists(copia(nuevo, 1)));
  EXPECT_EQ(fs::file_size(nuevo), TOPE + 50);
}

TEST(ArchivoDeRegistro, LineasDeMuchosHilosNoSeMezclan) {
  CarpetaTemporal t;
  auto ruta = t / "r.log";
  // A line takes about 72 bytes, so the 4000 lines come to some 287,000: enough to pass the cap
  // twice, yet within the four files kept. With many more lines the oldest copy would be dropped
  // and the final count would fall short.
  auto r = registro_con(std::make_shared<DestinoRotado>(ruta, 100000, 3));
  constexpr int HILOS = 8, LINEAS = 500;
  {
    // Leaving the block destroys the vector, and each jthread joins there, so nobody is still
    // writing when the files are read.
    std::vector<std::jthread> hilos;
    for (int h = 0; h < HILOS; ++h)
      hilos.emplace_back([&, h] {
        for (int i = 0; i < LINEAS; ++i)
          r->info("hilo " + std::to_string(h) + " línea " + std::to_string(i) + " " +
                  std::string(20, static_cast<char>('a' + h)));
      });
  }
  // The back-reference asks for the same letter 19 more times, so a line with another thread's
  // text inside does not match. The single digit and the range a to h limit HILOS to 8.
  const std::regex forma(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}  INFO    hilo (\d) línea (\d+) ([a-h])\3{19})");
  std::set<std::pair<int, int>> vistas;
  int copias = 0;
  for (const auto& archivo : {ruta, copia(ruta, 1), copia(ruta, 2), copia(ruta, 3)}) {
    if (!fs::exists(archivo)) continue;
    ++copias;
    for (const auto& l : dividir_lineas(leer(archivo))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, forma)) << l;
      EXPECT_EQ(m[3].str()[0], 'a' + std::stoi(m[1]));
      vistas.insert({std::stoi(m[1]), std::stoi(m[2])});
    }
  }
  EXPECT_GE(copias, 2);  // hubo rotaciones mientras escribían
  EXPECT_EQ(vistas.size(), static_cast<std::size_t>(HILOS * LINEAS));
}

TEST(ConfigurarLog, UnaSolaVezConsolaInfoYArchivoDebug) {
  CarpetaTemporal t;
  // Un registro que no se puede abrir falla con su ruta y no deja nada agregado.
  fs::create_directories(t / "mala" / "tomodia-zure.log");
  try {
    configurar_log(t / "mala");
    ADD_FAILURE() << "no lanzó";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find((t / "mala" / "tomodia-zure.log").string()),
              std::string::npos);
  }

  fs::create_directory(t / "base");
  {
    SalidaDesviada desvio(t / "consola.txt");
    // The failed attempt came first, so this call also shows that a failure does not use up the
    // one setup.
    configurar_log(t / "base");
    configurar_log(t / "base");
    configurar_log(t / "otra");
    log().info("hola");
    log().debug("spool: /cola");
  }
  auto consola = dividir_lineas(leer(t / "consola.txt"));
  // One line means that the debug message stayed out of the console and that neither the repeated
  // calls nor the failed one added a second console output.
  ASSERT_EQ(consola.size(), 1u);
  EXPECT_TRUE(std::regex_match(consola[0], std::regex("  \\d\\d:\\d\\d:\\d\\d  hola")));
  auto archivo = leer(t / "base" / "tomodia-zure.log");
  EXPECT_EQ(dividir_lineas(archivo).size(), 2u);
  EXPECT_NE(archivo.find("INFO    hola"), std::string::npos);
  EXPECT_NE(archivo.find("DEBUG   spool: /cola"), std::string::npos);
  EXPECT_FALSE(fs::exists(t / "otra"));
}

// Un aviso que se repite escribe a lo sumo diez líneas por minuto por tipo y par; las demás se
// cuentan en una sola línea cuando termina el minuto, al llegar la siguiente o al resumir.
TEST(AvisosRepetidos, DiezPorMinutoYLuegoCuantasSeCallaron) {
  std::atomic<double> ahora{1000};
  AvisosRepetidos avisos(10, 60, [&] { return ahora.load(); });
  CapturaDeLog log;
  // Varios hilos a la vez, como las asociaciones.
  std::vector<std::thread> hilos;
  for (int h = 0; h < 4; ++h)
    hilos.emplace_back([&] {
      for (int k = 0; k < 750; ++k)
        avisos.escribir(spdlog::level::warn, "conexiones rechazadas", "10.0.0.9", "se rechazó una");
    });
  for (auto& h : hilos) h.join();
  avisos.escribir(spdlog::level::info, "conexiones rechazadas", "10.0.0.7", "otro equipo");
  avisos.escribir(spdlog::level::debug, "otro tipo", "10.0.0.9", "otro tipo");
  EXPECT_EQ(log.cuantas("se rechazó una"), 10u);
  EXPECT_EQ(log.cuantas("otro equipo"), 1u);
  EXPECT_EQ(log.cuantas("otro tipo"), 1u);
  EXPECT_FALSE(log.contiene("más"));

  // Antes del minuto no se dice nada; al pasar, la cuenta, una sola vez.
  ahora = 1059;
  avisos.resumir();
  EXPECT_FALSE(log.contiene("más"));
  ahora = 1060;
  avisos.escribir(spdlog::level::warn, "conexiones rechazadas", "10.0.0.9", "se rechazó una");
  const std::string resumen = "  … y 2990 más: conexiones rechazadas (10.0.0.9)";
  EXPECT_EQ(log.cuantas(resumen), 1u);
  EXPECT_EQ(log.cuantas("se rechazó una"), 11u);
  for (const auto& l : log.lineas()) {
    if (sin_colores(l.texto) == resumen) {
      EXPECT_EQ(l.nivel, "warning");
    }
  }

  // Lo que se calló en la ventana nueva lo dice resumir, aunque no llegue otro aviso.
  for (int k = 0; k < 15; ++k)
    avisos.escribir(spdlog::level::warn, "conexiones rechazadas", "10.0.0.9", "se rechazó una");
  ahora = 1200;
  avisos.resumir();
  avisos.resumir();
  EXPECT_EQ(log.cuantas("  … y 6 más: conexiones rechazadas (10.0.0.9)"), 1u);
  EXPECT_EQ(log.cuantas("más:"), 2u);
}
