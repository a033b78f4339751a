// El motor con un reloj que avanza sin dormir y dobles de la red: seiscientos segundos de
// latido, la escalera de reintentos y la limpieza de treinta días corren en milisegundos.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <thread>

#include "comun/utilidades.hpp"
#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/cola/control.hpp"
#include "tomodia_zure/cola/llegada.hpp"
#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/cola/subidas.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/http.hpp"
#include "tomodia_zure/interrupcion.hpp"
#include "tomodia_zure/motor.hpp"

using namespace zure;
using namespace prueba;
using ::testing::ElementsAre;

namespace {

// Un segundo de motor por cada llamada a dormir; la hora arranca en la real, así los archivos
// recién escritos envejecen a medida que el reloj avanza. `t_` es la hora del PC, que una prueba
// puede cambiar de golpe; `mono_` solo avanza al dormir.
class RelojDePrueba : public Reloj {
 public:
  double ahora() override { return t_; }
  double monotono() override { return mono_; }
  void dormir(std::chrono::milliseconds cuanto) override {
    t_ += std::chrono::duration<double>(cuanto).count();
    mono_ += std::chrono::duration<double>(cuanto).count();
    ++dormidas_;
  }
  int pasadas() const { return dormidas_ / 5; }
  double t_ = ahora_epoch();
  double mono_ = 1000;
  int dormidas_ = 0;
};

class Motor : public ::testing::Test {
 protected:
  void SetUp() override {
    EST.volver_al_inicio();
    spool_ = tmp_ / "estudios";
    std::filesystem::create_directories(spool_);
    p_.spool = spool_;
    p_.ae_title = "TOMODIA";
    p_.puerto = 0;
    p_.quieto_s = 180;
    p_.api_key = "tmd_test_x";
    p_.api_url = "https://tomodia.invalid/api/v1";
    p_.escuchar_dicom = false;
    p_.base = tmp_.ruta();
    p_.registro = tmp_ / "subidos.txt";
    p_.reloj = &reloj_;
    // Los estudios de las pruebas existen antes de arrancar: sin permiso quedarían retenidos.
    p_.permitir_heredados = [] { return true; };

    ServiciosMotor s;
    s.arrancar_oyente = [](const std::string&, int, const std::filesystem::path&) {
      return std::unique_ptr<Oyente>();
    };
    s.latir = [this](const std::string&, const std::string&, const std::string& modo, int,
                     const std::string&, const std::string&) {
      latidos_.push_back({reloj_.mono_, modo});
      RespuestaDeLatido r;
      r.status = status_latido_;
      if (!latidos_respuestas_.empty()) {
        r = latidos_respuestas_.front();
        if (latidos_respuestas_.size() > 1) latidos_respuestas_.pop_front();
      }
      return r;
    };
    s.recoger_de_carpeta = [this](const std::filesystem::path& o, const std::filesystem::path&,
                                  const std::set<std::string>& ya, double desde,
                                  const std::filesystem::path&) {
      recogidas_.push_back({o, ya, desde});
      if (falla_recoger_) throw std::runtime_error("disco desconectado");
      return 0;
    };
    s.subir = [this](const std::filesystem::path& carpeta,
                     const std::vector<std::filesystem::path>& archivos, const std::string&,
                     const std::string&) -> ResultadoSubida {
      auto clave = carpeta.filename().string();
      subidas_.push_back(clave);
      if (!respuestas_.empty()) {
        auto r = respuestas_.front();
        respuestas_.pop_front();
        if (r.status) {
          auto e = clasificar(r.status, "no");
          if (r.tras_s) e.reintentar_tras = std::chrono::seconds(r.tras_s);
          throw e;
        }
        if (r.ilegible)
          throw ErrorDeSubida("0.dcm no se puede leer: no es DICOM", 0, true, false,
                              "mándalo otra vez");
        if (r.transitorio) throw http::ErrorDeRed("sin conexión", "sin conexión");
      }
      // Como la subida real: lo que se mandó se borra y queda la ficha.
      for (const auto& a : archivos)
        if (!(llega_tarde_ && a == archivos.back())) std::filesystem::remove(a);
      ResultadoSubida ok;
      ok.files_extracted = static_cast<long long>(archivos.size());
      ok.viewer_url = "https://tomodia.invalid/ver/" + clave;
      return ok;
    };
    s.revisar_cola = [this](const std::filesystem::path& spool, double quieto_s, double ahora) {
      auto r = revisar_cola(spool, quieto_s, ahora, memoria_);
      if (tamano_) r.bytes = tamano_;
      return r;
    };
    s.espacio_libre = [this](const std::filesystem::path&) { return libre_; };
    p_.servicios = s;
  }

  // Un estudio quieto: sus .dcm con hora de hace diez minutos.
  void estudio(const std::string& clave, int cortes = 3, const std::string& paciente = "PEREZ, J") {
    auto carpeta = spool_ / clave;
    for (int i = 0; i < cortes; ++i) {
      auto f = carpeta / (std::to_string(i) + ".dcm");
      escribir(f, "x");
      // Ten minutes is more than the 180 s of quieto_s, so the study is ready in the first pass.
      // The hour comes from the test clock, which may already be far ahead of the real one.
      std::filesystem::last_write_time(f, hora_de_archivo(reloj_.t_ - 600));
    }
    escribir_ficha(carpeta, paciente, ORIGEN_DICOM);
  }

  // Una sola corrida de n pasadas (el estado del motor vive lo que la corrida) con acciones antes
  // de ciertas pasadas, por número desde el principio de la corrida.
  void correr_con_guion(int n, std::map<int, std::function<void()>> guion) {
    const int inicio = reloj_.pasadas();
    p_.parar = [this, inicio, n, &guion] {
      const int k = reloj_.pasadas() - inicio;
      if (auto it = guion.find(k); it != guion.end()) {
        auto accion = std::move(it->second);
        guion.erase(it);
        accion();
      }
      return k > n;
    };
    correr_motor(p_);
  }

  // Can be called several times in a test: the target is counted from the passes already done.
  // From zero with n = 1, the first wait leaves pasadas() at 1, which is not over 1, and the pass
  // runs; the second leaves it at 2 and the engine stops. The clock therefore moves n + 1 waits.
  // Each call enters correr_motor anew, while EST, the disk and memoria_ carry over.
  void correr_pasadas(int n) {
    // La espera de la pasada n+1 pide parar: corren exactamente n pasadas.
    int hasta = reloj_.pasadas() + n;
    // hasta is captured by value because p_.parar outlives this function.
    p_.parar = [this, hasta] { return reloj_.pasadas() > hasta; };
    correr_motor(p_);
  }

  struct Respuesta {
    int status = 0;
    bool transitorio = false;
    bool ilegible = false;  // la cabecera no se lee aquí: un rechazo local
    int tras_s = 0;         // Retry-After
  };
  struct Latido {
    double cuando;
    std::string modo;
  };
  struct Recogida {
    std::filesystem::path origen;
    std::set<std::string> ya_subidos;
    double desde;
  };

  CarpetaTemporal tmp_{"motor"};
  std::filesystem::path spool_;
  RelojDePrueba reloj_;
  ParametrosMotor p_;
  std::vector<Latido> latidos_;
  std::vector<Recogida> recogidas_;
  std::vector<std::string> subidas_;
  std::deque<Respuesta> respuestas_;
  std::deque<RespuestaDeLatido> latidos_respuestas_;  // la última se repite
  bool falla_recoger_ = false;
  // La subida deja el último corte, como uno que llegó después de armar el ZIP.
  bool llega_tarde_ = false;
  std::uint64_t tamano_ = 0;
  MemoriaDeLaCola memoria_;
  std::uint64_t libre_ = 0;
  int status_latido_ = 204;
};

// Keeps the matching lines in the order they were logged, for tests that compare a sequence and
// not just a presence.
std::vector<std::string> con(const CapturaDeLog& log, const std::string& fragmento) {
  std::vector<std::string> r;
  for (const auto& t : log.textos())
    if (t.find(fragmento) != std::string::npos) r.push_back(t);
  return r;
}

}  // namespace

TEST_F(Motor, SubidoQuedaEnRegistroHistorialYContadores) {
  CapturaDeLog log;
  estudio("1.2.3", 4, "GOMEZ, ANA");
  correr_pasadas(1);

  EXPECT_THAT(subidas_, ElementsAre("1.2.3"));
  EXPECT_EQ(EST.subidos(), 1);
  EXPECT_TRUE(EST.ultimo_ok().has_value());
  EXPECT_EQ(cargar_registro(*p_.registro), (std::set<std::string>{"1.2.3"}));
  auto historial = leer_historial(tmp_.ruta(), 6);
  ASSERT_EQ(historial.size(), 1u);
  EXPECT_EQ(historial[0].paciente, "GOMEZ, ANA");
  EXPECT_EQ(historial[0].cortes, "4");
  EXPECT_EQ(historial[0].url, "https://tomodia.invalid/ver/1.2.3");
  EXPECT_TRUE(log.contiene("● estudio completo: 4 cortes"));
  EXPECT_TRUE(log.contiene("✓ subido — 4 archivos"));
  EXPECT_TRUE(log.contiene("  https://tomodia.invalid/ver/1.2.3"));
  EXPECT_FALSE(EST.actividad().has_value());
  // El PC no se suspende mientras sube, y después vuelve a poder.
  const auto textos = log.textos();
  auto donde = [&](const std::string& t) {
    return std::find_if(textos.begin(), textos.end(),
                        [&](const std::string& x) { return x.find(t) != std::string::npos; }) -
           textos.begin();
  };
  EXPECT_LT(donde("el PC no se suspende mientras llega o sube un estudio"),
            donde("● estudio completo"));
  EXPECT_LT(donde("✓ subido"), donde("el PC ya puede suspenderse"));
  EXPECT_LT(donde("el PC ya puede suspenderse"), static_cast<std::ptrdiff_t>(textos.size()));
}

// La revisión no guarda la lista de cortes de cada estudio: se arma al tomarlo. Un corte que
// llega entre la revisión y la subida hace esperar al estudio de nuevo, y después sube entero.
TEST_F(Motor, LosCortesQueSubieronSeAnotanConSusBytes) {
  // Se anotan los que la subida mandó (y borró), con sus bytes; de uno recibido por la red,
  // cualquier versión cuenta como la subida.
  estudio("1.2.3", 3);
  escribir_ficha(spool_ / "1.2.3", "PEREZ, J", "/export");
  escribir(spool_ / "1.2.3" / "1.dcm", "xyz");
  std::filesystem::last_write_time(spool_ / "1.2.3" / "1.dcm", hora_de_archivo(reloj_.t_ - 600));
  estudio("4.5.6", 2);
  llega_tarde_ = true;
  correr_pasadas(1);
  const auto carpeta = carpeta_de_subidas(*p_.registro);
  using Cortes = std::map<std::string, std::uint64_t>;
  EXPECT_EQ(cortes_subidos(carpeta, "1.2.3"), (Cortes{{"0", 1}, {"1", 3}}));
  EXPECT_EQ(cortes_subidos(carpeta, "4.5.6"), (Cortes{{"0", CUALQUIER_VERSION}}));
  EXPECT_EQ(cargar_registro(*p_.registro), (std::set<std::string>{"1.2.3", "4.5.6"}));
}

TEST_F(Motor, UnCorteQueLlegaTrasLaRevisionHaceEsperarAlEstudio) {
  CapturaDeLog log;
  estudio("1.2.3", 2);
  auto revisar = p_.servicios->revisar_cola;
  // La primera revisión es la del arranque; el corte llega tras la de la primera pasada.
  int revisiones = 0;
  p_.servicios->revisar_cola = [&, revisar](const std::filesystem::path& spool, double quieto_s,
                                            double ahora) {
    auto r = revisar(spool, quieto_s, ahora);
    if (++revisiones == 2) {
      escribir(spool_ / "1.2.3" / "tarde.dcm", "x");
      std::filesystem::last_write_time(spool_ / "1.2.3" / "tarde.dcm", hora_de_archivo(ahora));
    }
    return r;
  };
  correr_pasadas(1);
  EXPECT_TRUE(subidas_.empty());
  EXPECT_EQ(EST.cola().at(0).cortes, 2);  // lo que vio la revisión
  // Pasan los 180 s quieto desde el corte nuevo.
  correr_pasadas(40);
  EXPECT_THAT(subidas_, ElementsAre("1.2.3"));
  EXPECT_THAT(
      con(log, "● estudio completo"),
      ElementsAre("● estudio completo: 3 cortes — PEREZ, J, enviado por el equipo (DICOM)"));
}

// El estudio se da por completo cuando vence su tiempo quieto, no en la pasada de cada cinco
// segundos: desde la última llegada anotada (la otra llegada del mismo estudio lo corre) o, para
// lo que no se anotó en esta corrida, desde la hora en disco que vio una revisión.
TEST_F(Motor, ElEstudioSeTomaAlVencerSuTiempoQuieto) {
  struct Caso {
    const char* nombre;
    std::vector<double> llegadas;  // segundos desde el arranque; anotadas como el receptor
    double en_disco;               // la hora del corte más nuevo, desde el arranque
    int quieto_s;
    double esperado;  // cuándo sube, desde el arranque
  };
  const Caso casos[] = {
      {"una llegada", {0}, 0, 3, 3},
      {"la segunda llegada corre el vencimiento", {0, 1.5}, 1.5, 3, 4.5},
      {"solo la hora en disco, vista en la primera pasada", {}, -172, 180, 8},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    SetUp();
    const double t0 = reloj_.t_, m0 = reloj_.mono_;
    auto f = spool_ / "1.2.3" / "0.dcm";
    escribir(f, "x");
    // En segundos enteros: libstdc++ en Windows pone la hora de un archivo sin fracción.
    const double en_disco = std::floor(t0 + c.en_disco);
    std::filesystem::last_write_time(f, hora_de_archivo(en_disco));
    // Las llegadas, con el reloj monótono, como las anota el receptor.
    for (double l : c.llegadas) EST.sumar_recibido("1.2.3", m0 + l);
    p_.quieto_s = c.quieto_s;
    double subio = 0;
    auto subir = p_.servicios->subir;
    p_.servicios->subir = [&, subir](const auto& carpeta, const auto& archivos, const auto& k,
                                     const auto& u) {
      subio = reloj_.mono_;
      return subir(carpeta, archivos, k, u);
    };
    p_.parar = [&] { return subio > 0 || reloj_.mono_ > m0 + 60; };
    correr_motor(p_);
    // Sin llegadas anotadas manda la hora en disco, con lo que perdió al escribirse.
    const double esperado = c.llegadas.empty() ? en_disco - t0 + c.quieto_s : c.esperado;
    EXPECT_NEAR(subio - m0, esperado, 0.01);
  }
}

// Lo mismo con el reloj de verdad y la llegada desde otro hilo mientras el motor duerme.
TEST_F(Motor, UnaLlegadaMientrasDuermeSeTomaAlVencerYNoEnLaPasada) {
  p_.reloj = nullptr;
  p_.quieto_s = 1;
  std::atomic<double> subio{0};
  auto subir = p_.servicios->subir;
  p_.servicios->subir = [&, subir](const auto& carpeta, const auto& archivos, const auto& k,
                                   const auto& u) {
    subio = ahora_epoch();
    return subir(carpeta, archivos, k, u);
  };
  const double inicio = ahora_epoch();
  p_.parar = [&] { return subio.load() > 0 || ahora_epoch() > inicio + 10; };
  std::jthread motor([&] { correr_motor(p_); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  escribir(spool_ / "1.2.3" / "0.dcm", "x");
  const double llego = ahora_epoch();
  anotar_llegada(spool_ / "1.2.3", "1.2.3", "PEREZ^J", ORIGEN_DICOM);
  motor.join();
  ASSERT_GT(subio.load(), 0);
  // La primera pasada sería a los cinco segundos del arranque.
  EXPECT_GE(subio.load() - llego, 1.0);
  EXPECT_LT(subio.load() - inicio, 4.0);
}

TEST_F(Motor, EscaleraDeReintentosHastaNovecientosSegundos) {
  CapturaDeLog log;
  estudio("1.2.3");
  // Eight failures cover the whole run: the waits add up to 2730 s, so the eighth attempt falls
  // inside the 3000 s of 600 passes, and the next one, 900 s later, does not.
  for (int i = 0; i < 8; ++i) respuestas_.push_back({0, true});
  // 30+60+120+240+480+900+900 s de esperas, de a cinco segundos por pasada.
  correr_pasadas(600);

  std::vector<std::string> esperados;
  for (int s : {30, 60, 120, 240, 480, 900, 900, 900})
    esperados.push_back("  reintento en " + std::to_string(s) + "s — el estudio sigue en disco");
  auto lineas = con(log, "reintento en");
  ASSERT_GE(lineas.size(), 7u);
  // Both lists are cut to the same length, so seven or eight retries are accepted, but their waits
  // must follow the ladder exactly.
  lineas.resize(std::min(lineas.size(), esperados.size()));
  esperados.resize(lineas.size());
  EXPECT_EQ(lineas, esperados);
  EXPECT_TRUE(log.contiene("✗ falló: sin conexión"));
  EXPECT_EQ(EST.fallidos(), static_cast<int>(lineas.size()));
}

TEST_F(Motor, ElLatidoVaCadaSeiscientosSegundosTambienEnPausaNuncaSoloRecibiendo) {
  p_.pausado = [] { return true; };
  correr_pasadas(250);  // 1250 s
  // One at the start and one for each full 600 s: 1250 s hold two intervals, so three in all.
  ASSERT_EQ(latidos_.size(), 3u);
  EXPECT_NEAR(latidos_[1].cuando - latidos_[0].cuando, 600, 5);
  EXPECT_EQ(latidos_[0].modo, "dicom");

  latidos_.clear();
  p_.subir_activo = false;
  correr_pasadas(250);
  EXPECT_TRUE(latidos_.empty());
}

// Lo que dice el latido se dice una vez: al arrancar, y de nuevo solo si cambia. Lo que ningún
// reintento arregla deja de intentarse: ni latidos ni subidas en esta corrida.
TEST_F(Motor, ElLatidoSeDiceUnaVezYLoQueNoTieneArregloNoSeReintenta) {
  struct Caso {
    const char* nombre;
    std::deque<RespuestaDeLatido> respuestas;
    std::size_t latidos;  // en 1250 s
    bool sube;
    std::vector<std::pair<std::string, std::size_t>> lineas;
  };
  const std::vector<Caso> casos = {
      {"404",
       {{404, "", "", ""}},
       1,
       false,
       {{"✗ api_url parece equivocada: https://tomodia.invalid/api/v1/zure/latido contestó 404", 1},
        {"  No se vuelve a intentar hasta que se corrija", 1}}},
      {"503 y después bien",
       {{503, "", "", ""}, {503, "", "", ""}, {204, "", "", ""}},
       3,
       true,
       {{"✗ Tomodia contestó 503 a https://tomodia.invalid/api/v1/zure/latido", 1},
        {"✓ Tomodia contesta de nuevo", 1}}},
      {"sin red",
       {{0, "", "sin conexión", "no se pudo conectar con tomodia.invalid"}},
       3,
       true,
       {{"✗ no se pudo llegar a Tomodia: no se pudo conectar con tomodia.invalid", 1}}},
      {"bien",
       {{204, "", "", ""}},
       3,
       true,
       {{"✓ Tomodia contesta en https://tomodia.invalid/api/v1", 1}}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    EST.volver_al_inicio();
    fs::remove_all(spool_);
    latidos_.clear();
    subidas_.clear();
    latidos_respuestas_ = c.respuestas;
    estudio("1.2.3");
    CapturaDeLog log;
    correr_pasadas(250);
    EXPECT_EQ(latidos_.size(), c.latidos);
    EXPECT_EQ(subidas_.size(), c.sube ? 1u : 0u);
    for (const auto& [linea, veces] : c.lineas)
      EXPECT_EQ(log.cuantas(linea), veces) << linea << ::testing::PrintToString(log.textos());
    EXPECT_EQ(EST.bloqueo().has_value(), !c.sube);
  }
}

TEST_F(Motor, EnPausaNoSeRecogeNiSeSubeNada) {
  CapturaDeLog log;
  estudio("1.2.3");
  p_.carpeta_vigilada = [this]() -> std::optional<std::filesystem::path> { return tmp_.ruta(); };
  // Una llegada cuyo tiempo quieto vence en la pausa no despierta al motor una y otra vez.
  p_.quieto_s = 1;
  EST.sumar_recibido("1.2.3", reloj_.mono_);
  p_.pausado = [] { return true; };
  correr_pasadas(3);
  EXPECT_TRUE(subidas_.empty());
  EXPECT_TRUE(recogidas_.empty());
  EXPECT_FALSE(log.contiene("estudio completo"));
  EXPECT_TRUE(EST.ultima_revision().has_value());
}

// Una cuenta que se niega detiene la cola entera, y cada negativa seguida alarga la espera como la
// de un estudio: una cuenta llena no se consulta cada cinco segundos.
TEST_F(Motor, NegativaDeLaCuentaDetieneLaColaConEsperasQueCrecen) {
  CapturaDeLog log;
  for (auto k : {"1.1", "1.2", "1.3", "1.4"}) estudio(k);
  respuestas_ = {{402}, {402}, {402}};
  std::vector<double> intentos;
  auto subir = p_.servicios->subir;
  p_.servicios->subir = [&, subir](const auto& carpeta, const auto& archivos, const auto& k,
                                   const auto& u) {
    intentos.push_back(reloj_.mono_);
    return subir(carpeta, archivos, k, u);
  };
  std::optional<std::string> bloqueo;
  std::size_t en_cola = 0, completos = 0;
  // A los 20 s, entre la primera negativa y la segunda.
  correr_con_guion(50, {{5, [&] {
                           bloqueo = EST.bloqueo();
                           en_cola = EST.cola().size();
                           completos = log.cuantas("● estudio completo");
                         }}});

  ASSERT_TRUE(bloqueo.has_value());
  EXPECT_THAT(*bloqueo, ::testing::StartsWith("la cuenta no tiene espacio (402) — "));
  // Mientras espera, la cola se sigue mostrando y no se anuncia nada como completo.
  EXPECT_EQ(en_cola, 4u);
  EXPECT_EQ(completos, 1u);
  // Negativas a los 0, 30, 90 y 210 s; la cuarta vez sube todo.
  ASSERT_EQ(intentos.size(), 7u);
  EXPECT_NEAR(intentos[1] - intentos[0], 30, 5);
  EXPECT_NEAR(intentos[2] - intentos[1], 60, 5);
  EXPECT_NEAR(intentos[3] - intentos[2], 120, 5);
  EXPECT_THAT(subidas_, ElementsAre("1.1", "1.1", "1.1", "1.1", "1.2", "1.3", "1.4"));
  EXPECT_EQ(log.cuantas("  La cola queda intacta. Se reanuda sola cuando esto se resuelva."), 3u);
  EXPECT_THAT(con(log, "se vuelve a probar en"),
              ElementsAre("  se vuelve a probar en 30s", "  se vuelve a probar en 60s",
                          "  se vuelve a probar en 120s"));
  EXPECT_FALSE(EST.bloqueo().has_value());
  EXPECT_EQ(EST.subidos(), 4);
  EXPECT_EQ(EST.fallidos(), 3);
}

TEST_F(Motor, ConLaCredencialRechazadaPreguntaElLatidoYNoLaSubida) {
  estudio("1.1");
  respuestas_ = {{401}};
  status_latido_ = 401;
  std::size_t subidas_con_401 = 0, latidos_con_401 = 0;
  bool bloqueado = false;
  // A los 500 s (esperas de 30, 60, 120 y 240 s vencidas) la cuenta vuelve; el latido de los
  // 600 s lo ve y la subida va enseguida, sin esperar los 480 s que tocaban.
  correr_con_guion(130, {{100, [&] {
                            subidas_con_401 = subidas_.size();
                            latidos_con_401 = latidos_.size();
                            bloqueado = EST.bloqueo().has_value();
                            status_latido_ = 204;
                          }}});
  EXPECT_EQ(subidas_con_401, 1u);
  EXPECT_GE(latidos_con_401, 5u) << "uno al empezar y uno por cada espera vencida";
  EXPECT_TRUE(bloqueado);
  EXPECT_THAT(subidas_, ElementsAre("1.1", "1.1"));
  EXPECT_FALSE(EST.bloqueo().has_value());
  EXPECT_EQ(EST.subidos(), 1);
}

// Sin estudios que probar, el aviso de la cuenta no queda para siempre: se va cuando vence la
// espera (402) o cuando el latido dice que la credencial volvió a servir (401).
TEST_F(Motor, ElAvisoDeLaCuentaSeVaAunqueNoQuedeNadaQueSubir) {
  for (int status : {402, 401}) {
    EST.volver_al_inicio();
    estudio("1.1");
    respuestas_ = {{status}};
    status_latido_ = status == 401 ? 401 : 204;
    std::optional<std::string> al_descartar, despues;
    correr_con_guion(140, {{2,
                            [&] {
                              al_descartar = EST.bloqueo();
                              std::filesystem::remove_all(spool_ / "1.1");
                            }},
                           {100, [&] { status_latido_ = 204; }},
                           {139, [&] { despues = EST.bloqueo(); }}});
    EXPECT_TRUE(al_descartar.has_value()) << status;
    EXPECT_FALSE(despues.has_value()) << status << ": " << despues.value_or("");
  }
}

// Un 429 es de la cuenta: la cola entera espera lo que pidió Retry-After, y después sigue.
TEST_F(Motor, DemasiadosPedidosEsperaLoQuePideElServicio) {
  CapturaDeLog log;
  estudio("1.1");
  estudio("1.2");
  respuestas_ = {{429, false, false, 200}};
  std::vector<std::string> a_los_190;
  correr_con_guion(42, {{38, [&] { a_los_190 = subidas_; }}});
  EXPECT_THAT(a_los_190, ElementsAre("1.1"));
  EXPECT_TRUE(log.contiene("  reintento en 200s — el estudio sigue en disco"));
  EXPECT_FALSE(EST.bloqueo().has_value()) << "no es una negativa de la cuenta";
  EXPECT_THAT(subidas_, ElementsAre("1.1", "1.1", "1.2"));
}

// El tiempo quieto y los reintentos se miden con un reloj que no sigue los cambios de hora del PC.
TEST_F(Motor, LaHoraDelPcQueSaltaNoTrabaNiApuraNada) {
  p_.quieto_s = 60;
  auto llega = [this](const std::string& clave) {
    auto carpeta = spool_ / clave;
    escribir(carpeta / "0.dcm", "x");
    cambiar_hora(carpeta / "0.dcm", hora_de_archivo(reloj_.t_));
    escribir_ficha(carpeta, "PEREZ, J", ORIGEN_DICOM);
  };
  auto cuantas = [this](const std::string& clave) {
    return std::count(subidas_.begin(), subidas_.end(), clave);
  };
  std::map<std::string, long> visto;
  correr_con_guion(
      60,
      {// Un estudio recién llegado y la hora atrasada media hora: sube a los 60 s igual.
       {1,
        [&] {
          llega("1.1");
          reloj_.t_ -= 1800;
        }},
       {12, [&] { visto["1.1 a los 55 s"] = cuantas("1.1"); }},
       {15, [&] { visto["1.1 a los 70 s"] = cuantas("1.1"); }},
       // Un fallo pasajero, y la hora vuelve atrás: el reintento de 30 s llega a los 30 s.
       {16,
        [&] {
          estudio("1.2");
          respuestas_ = {{0, true}};
        }},
       {18, [&] { reloj_.t_ -= 1800; }},
       {24, [&] { visto["1.2 a los 40 s"] = cuantas("1.2"); }},
       // Adelantada una hora mientras llega otro: no se da por quieto antes de tiempo.
       {30, [&] { llega("1.3"); }},
       {31, [&] { reloj_.t_ += 3600; }},
       {40, [&] { visto["1.3 a los 50 s"] = cuantas("1.3"); }},
       {45, [&] { visto["1.3 a los 75 s"] = cuantas("1.3"); }}});
  EXPECT_EQ(visto["1.1 a los 55 s"], 0);
  EXPECT_EQ(visto["1.1 a los 70 s"], 1);
  EXPECT_EQ(visto["1.2 a los 40 s"], 2);
  EXPECT_EQ(visto["1.3 a los 50 s"], 0);
  EXPECT_EQ(visto["1.3 a los 75 s"], 1);
}

TEST_F(Motor, RechazoDeUnEstudioLoMarcaYNuncaSeReintenta) {
  CapturaDeLog log;
  estudio("1.2.3");
  respuestas_ = {{413}};
  // Thirty passes are 150 s, well beyond the first 30 s retry step. A second attempt would find no
  // answers left, succeed and show up in subidas_.
  correr_pasadas(30);

  EXPECT_THAT(subidas_, ElementsAre("1.2.3"));
  EXPECT_THAT(motivo_de_rechazo(spool_ / "1.2.3"),
              ::testing::StartsWith("el examen es más grande de lo que acepta el servidor (413)"));
  EXPECT_TRUE(log.contiene("✗ rechazado: el examen es más grande"));
  EXPECT_TRUE(log.contiene("  No se reintenta. Los archivos siguen en la cola, marcados."));
  EXPECT_TRUE(EST.cola().at(0).rechazado);

  // Otra corrida: se anuncia una vez y no se sube.
  CapturaDeLog otra;
  correr_pasadas(5);
  EXPECT_THAT(subidas_, ElementsAre("1.2.3"));
  EXPECT_EQ(otra.cuantas("⏭ en espera: 1.2.3… lo rechazó el servidor. el examen es más grande"),
            1u);
}

TEST_F(Motor, ElAvisoDeUnEstudioApartadoDiceQuienLoRechazo) {
  // El servidor nunca vio lo que este equipo no pudo leer. Una marca de antes, sin la línea del
  // origen, es del servidor.
  struct Caso {
    std::string clave;
    Respuesta respuesta;
    std::string marca_vieja;  // escrita a mano antes de arrancar; entonces no se sube
    std::string aviso;
  };
  const std::vector<Caso> casos = {
      {"1.1", {413}, "", "⏭ en espera: 1.1… lo rechazó el servidor. el examen es más grande"},
      {"1.2",
       {0, false, true},
       "",
       "⏭ en espera: 1.2… no se pudo leer aquí. 0.dcm no se puede leer"},
      {"1.3",
       {},
       "formato no admitido\r\nllama a soporte\r\n",
       "⏭ en espera: 1.3… lo rechazó el servidor. formato no admitido"},
  };
  for (const auto& c : casos) {
    estudio(c.clave);
    // A study with a handwritten mark is not uploaded, so it gets no answer; queuing one would
    // leave it unused. The others consume theirs in key order, 1.1 and then 1.2.
    if (c.marca_vieja.empty())
      respuestas_.push_back(c.respuesta);
    else
      escribir(spool_ / c.clave / RECHAZADO, c.marca_vieja);
  }
  correr_pasadas(3);
  EXPECT_THAT(subidas_, ElementsAre("1.1", "1.2"));

  // The first run creates the marks; this one has to tell the origin from what it reads on disk.
  CapturaDeLog otra;
  correr_pasadas(3);
  EXPECT_THAT(subidas_, ElementsAre("1.1", "1.2"));
  for (const auto& c : casos)
    EXPECT_EQ(otra.cuantas(c.aviso), 1u) << c.clave << ::testing::PrintToString(otra.textos());
}

TEST_F(Motor, LosEstudiosDeAntesEsperanPermiso) {
  CapturaDeLog log;
  estudio("1.2.3");
  std::atomic<bool> permitido{false};
  p_.permitir_heredados = [&] { return permitido.load(); };
  correr_pasadas(3);
  EXPECT_TRUE(subidas_.empty());
  EXPECT_EQ(EST.heredados(), (std::set<std::string>{"1.2.3"}));
  EXPECT_TRUE(
      log.contiene("⏸ 1 estudio(s) estaban en la cola de antes y NO se van a subir solos."));
  EXPECT_EQ(log.cuantas("⏸ en espera: 1.2.3… ya estaba en la cola al abrir el programa."), 1u);

  // El permiso llega con el motor andando: la pasada siguiente lo sube.
  int desde = reloj_.pasadas();
  // The permission is switched on from the stop check, which the engine itself calls, so no second
  // thread is needed. The first pass of this run still goes without it.
  p_.parar = [&, desde] {
    if (reloj_.pasadas() > desde + 1) permitido = true;
    return reloj_.pasadas() > desde + 3;
  };
  correr_motor(p_);
  EXPECT_THAT(subidas_, ElementsAre("1.2.3"));
}

TEST_F(Motor, SoloRecibirGuardaYAvisaCadaHora) {
  CapturaDeLog log;
  estudio("1.2.3", 2);
  p_.subir_activo = false;
  correr_pasadas(740);  // 3700 s
  EXPECT_TRUE(subidas_.empty());
  // Once at the beginning and again after 3600 s; 3700 s leave room for exactly one repeat.
  EXPECT_EQ(log.cuantas("● estudio completo: 2 cortes"), 2u);
  EXPECT_EQ(log.cuantas("  guardado en " + (spool_ / "1.2.3").string() + "  (modo solo-recibir)"),
            2u);
  EXPECT_FALSE(log.contiene("NO se van a subir solos"));
}

TEST_F(Motor, TechoDeLaCola) {
  struct Caso {
    const char* nombre;
    std::uint64_t tamano;
    std::uint64_t libre;
    bool lleno;
  };
  // Both limits are strict: exactly 40 GB still fits and one byte more does not; exactly 2 GB free
  // is enough and 1.9 GB is not.
  const Caso casos[] = {
      {"vacía y libre desconocido", 0, 0, false},
      {"40 GB justos", 40'000'000'000ULL, 0, false},
      {"más de 40 GB", 40'000'000'001ULL, 0, true},
      {"poco disco", 5'000'000'000ULL, 1'900'000'000ULL, true},
      {"disco justo", 5'000'000'000ULL, 2'000'000'000ULL, false},
  };
  for (const auto& c : casos) {
    EST.volver_al_inicio();
    CapturaDeLog log;
    tamano_ = c.tamano;
    libre_ = c.libre;
    correr_pasadas(1);
    EXPECT_EQ(EST.cola_llena(), c.lleno) << c.nombre;
    EXPECT_EQ(log.contiene("✗ la cola llegó al tope"), c.lleno) << c.nombre;
  }
  CapturaDeLog log;
  tamano_ = 41'000'000'000ULL;
  libre_ = 0;
  correr_pasadas(2);
  EXPECT_EQ(log.cuantas("✗ la cola llegó al tope (41 GB acumulados)."), 1u)
      << "una vez, no en cada pasada";
  tamano_ = 1;
  // The engine starts again here and still announces the drop, so the full state has to survive
  // between runs.
  correr_pasadas(1);
  EXPECT_TRUE(log.contiene("✓ la cola bajó del tope; se vuelve a recoger"));
  EXPECT_FALSE(EST.cola_llena());
}

TEST_F(Motor, CarpetaVigilada) {
  CapturaDeLog log;
  anotar_en_registro(*p_.registro, "9.9.9");
  auto vigilada = tmp_ / "export";
  std::optional<std::filesystem::path> carpeta = vigilada;
  p_.carpeta_vigilada = [&] { return carpeta; };
  p_.desde_carpeta = [] { return 1234.5; };
  correr_pasadas(2);
  ASSERT_EQ(recogidas_.size(), 2u);
  EXPECT_EQ(recogidas_[0].origen, vigilada);
  EXPECT_EQ(recogidas_[0].ya_subidos, (std::set<std::string>{"9.9.9"}));
  EXPECT_EQ(recogidas_[0].desde, 1234.5);
  EXPECT_EQ(log.cuantas("vigilando " + vigilada.string()), 1u);
  // The folder is never created, hence the notice; the pickup is called all the same, and the
  // notice is not repeated in the second pass.
  EXPECT_EQ(log.cuantas("  ✗ esa carpeta no existe o no se puede leer desde este PC"), 1u);
  EXPECT_EQ(latidos_.at(0).modo, "carpeta");

  // Un fallo de la recogida no detiene la pasada.
  falla_recoger_ = true;
  estudio("1.2.3");
  correr_pasadas(1);
  EXPECT_TRUE(log.contiene("✗ no se pudo leer la carpeta vigilada: disco desconectado"));
  EXPECT_THAT(subidas_, ElementsAre("1.2.3"));

  // Con la cola llena no se recoge.
  falla_recoger_ = false;
  recogidas_.clear();
  tamano_ = 50'000'000'000ULL;
  correr_pasadas(2);
  // One pickup in two passes: the first pass begins with the queue not yet marked full, and the
  // size it measures stops the second.
  EXPECT_EQ(recogidas_.size(), 1u);
}

TEST_F(Motor, LimpiezaDeDescartadosAlPrincipioYCadaSeisHoras) {
  CapturaDeLog log;
  auto viejo = spool_ / DESCARTADOS / "1.2.3";
  escribir(viejo / "a.dcm", "x");
  // Done after writing the file, because creating an entry updates the folder's own time, and the
  // age is taken from the folder.
  cambiar_hora(viejo, hora_de_archivo(reloj_.t_ - 31 * 86400.0));
  auto reciente = spool_ / DESCARTADOS / "4.5.6";
  escribir(reciente / "a.dcm", "x");
  cambiar_hora(reciente, hora_de_archivo(reloj_.t_ - 29.9 * 86400.0));

  correr_pasadas(1);
  EXPECT_FALSE(std::filesystem::exists(viejo));
  EXPECT_TRUE(std::filesystem::exists(reciente));
  EXPECT_TRUE(log.contiene("  se borraron 1 estudio(s) descartados hace más de 30 días"));

  // Unas horas después sigue ahí; pasadas las seis horas siguientes, también se va.
  correr_pasadas(4319);  // 21595 s
  // At 29.9 days it lacks 8640 s to reach thirty, so it is already overdue here. It remains
  // because six hours are 21600 s and the next cleaning has not come round.
  EXPECT_TRUE(std::filesystem::exists(reciente));
  correr_pasadas(2);
  EXPECT_FALSE(std::filesystem::exists(reciente));
}

TEST_F(Motor, LaParadaTerminaEnMenosDeUnSegundoConElRelojReal) {
  // A null clock makes the engine use the real one.
  p_.reloj = nullptr;
  std::atomic<bool> parar{false};
  p_.parar = [&] { return parar.load(); };
  auto inicio = std::chrono::steady_clock::now();
  std::jthread hilo([&] { correr_motor(p_); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  parar = true;
  hilo.join();
  // The 300 ms slept above, up to one second for the engine to notice, and 300 ms of margin.
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::milliseconds(1600));
  EXPECT_FALSE(EST.ultima_revision().has_value()) << "no llegó a la primera pasada";
}

TEST_F(Motor, ElPuertoQueNoAbreSaleDelMotor) {
  p_.escuchar_dicom = true;
  p_.servicios->arrancar_oyente = [](const std::string&, int,
                                     const std::filesystem::path&) -> std::unique_ptr<Oyente> {
    throw ErrorDePuerto("ocupado");
  };
  // Never asks to stop, so the exception is the only way out; an engine that swallowed it would
  // hang the test.
  p_.parar = [] { return false; };
  EXPECT_THROW(correr_motor(p_), ErrorDePuerto);
}

// Lo que llega se ve en la cola al momento, también con la sincronización detenida: la pasada no
// hace falta. Con el tiempo quieto cumplido sigue a la vista, detenido, y nada sube.
TEST_F(Motor, LoQueLlegaConLaSincronizacionDetenidaSeVeAlMomento) {
  p_.pausado = [] { return true; };
  std::size_t al_llegar = 0;
  std::vector<EntradaCola> despues_de_una_pasada, quietos;
  auto llegan = [this] {
    for (int i = 0; i < 50; ++i) {
      const std::string clave = "1.9." + std::to_string(i);
      for (int k = 0; k < 2; ++k) {
        escribir(spool_ / clave / (std::to_string(k) + ".dcm"), "x");
        anotar_llegada(spool_ / clave, clave, "GARCIA^ANA", ORIGEN_DICOM);
      }
    }
  };
  correr_con_guion(45, {{2,
                         [&] {
                           llegan();
                           al_llegar = EST.cola().size();
                         }},
                        {3, [&] { despues_de_una_pasada = EST.cola(); }},
                        {44, [&] { quietos = EST.cola(); }}});
  EXPECT_EQ(al_llegar, 50u);
  ASSERT_EQ(despues_de_una_pasada.size(), 50u);
  EXPECT_EQ(despues_de_una_pasada[0].espera, PorQueEspera::llegando);
  EXPECT_EQ(despues_de_una_pasada[0].cortes, 2);
  EXPECT_EQ(despues_de_una_pasada[0].paciente, "GARCIA, ANA");
  ASSERT_EQ(quietos.size(), 50u);
  EXPECT_EQ(quietos[0].espera, PorQueEspera::detenido);
  EXPECT_EQ(EST.en_cola(), 50);
  EXPECT_TRUE(subidas_.empty());
}

// Cada subida saca al estudio de la cola a la vista en ese momento, no al final de la pasada; y
// al arrancar la cola ya está a la vista antes de la primera pasada.
TEST_F(Motor, LaColaAlaVistaBajaConCadaSubida) {
  for (int i = 0; i < 10; ++i) estudio("1.5." + std::to_string(i));
  std::vector<std::size_t> al_subir;
  std::vector<bool> el_subido_sigue;
  std::string anterior;
  auto subir = p_.servicios->subir;
  p_.servicios->subir = [&, subir](const auto& carpeta, const auto& archivos, const auto& k,
                                   const auto& u) {
    auto cola = EST.cola();
    al_subir.push_back(cola.size());
    el_subido_sigue.push_back(std::any_of(cola.begin(), cola.end(),
                                          [&](const EntradaCola& e) { return e.uid == anterior; }));
    anterior = carpeta.filename().string();
    return subir(carpeta, archivos, k, u);
  };
  std::size_t al_arrancar = 0;
  int llamadas = 0;
  p_.parar = [&] {
    if (llamadas++ == 0) al_arrancar = EST.cola().size();
    return reloj_.pasadas() > 1;
  };
  correr_motor(p_);
  EXPECT_EQ(al_arrancar, 10u);
  EXPECT_THAT(al_subir, ElementsAre(10, 9, 8, 7, 6, 5, 4, 3, 2, 1));
  EXPECT_EQ(std::count(el_subido_sigue.begin(), el_subido_sigue.end(), true), 0);
  EXPECT_TRUE(EST.cola().empty());
  EXPECT_EQ(EST.en_cola(), 0);
}

// La fila dice por qué espera cada estudio y cuándo se intenta de nuevo, y es el mismo número del
// registro y del intento de verdad. Los errores cuentan estudios, no intentos.
TEST_F(Motor, CadaEstudioDicePorQueEsperaYCuandoSeReintentaDeVerdad) {
  CapturaDeLog log;
  for (auto k : {"1.1", "1.2", "1.3"}) estudio(k);
  estudio("1.4");
  escribir_rechazo(spool_ / "1.4", "muy grande", "");
  for (int i = 0; i < 6; ++i) respuestas_.push_back({0, true});
  std::map<std::string, std::vector<double>> intentos;
  auto subir = p_.servicios->subir;
  p_.servicios->subir = [&, subir](const auto& carpeta, const auto& archivos, const auto& k,
                                   const auto& u) {
    intentos[carpeta.filename().string()].push_back(reloj_.t_);
    return subir(carpeta, archivos, k, u);
  };
  std::vector<EntradaCola> tras_el_primero, tras_el_segundo;
  Estado::Vista vista;
  double t_primero = 0;
  correr_con_guion(40, {{2,
                         [&] {
                           tras_el_primero = EST.cola();
                           t_primero = intentos["1.1"].at(0);
                         }},
                        {10, [&] {
                           tras_el_segundo = EST.cola();
                           vista = EST.vista();
                         }}});
  ASSERT_EQ(tras_el_primero.size(), 4u);
  for (const auto& e : tras_el_primero) {
    if (e.uid == "1.4") {
      EXPECT_EQ(e.espera, PorQueEspera::rechazado);
      continue;
    }
    EXPECT_EQ(e.espera, PorQueEspera::reintento) << e.uid;
    EXPECT_EQ(e.motivo, "sin conexión") << e.uid;
    ASSERT_TRUE(e.reintento_en.has_value()) << e.uid;
    EXPECT_NEAR(*e.reintento_en - intentos[e.uid].at(0), 30, 0.01) << e.uid;
  }
  EXPECT_TRUE(log.contiene("  reintento en 30s — el estudio sigue en disco"));
  // El segundo intento llega cuando dijo el primero (la pasada es cada 5 s), y el tercero a los
  // 60 s del segundo, como dice la línea y la fila.
  ASSERT_GE(intentos["1.1"].size(), 3u);
  EXPECT_NEAR(intentos["1.1"][1] - t_primero, 30, 5);
  EXPECT_GE(intentos["1.1"][1] - t_primero, 30);
  EXPECT_NEAR(intentos["1.1"][2] - intentos["1.1"][1], 60, 5);
  EXPECT_GE(intentos["1.1"][2] - intentos["1.1"][1], 60);
  EXPECT_NEAR(*tras_el_segundo.at(0).reintento_en - intentos["1.1"][1], 60, 0.01);

  // Seis intentos fallidos, tres estudios con error, sin conexión desde el primero.
  EXPECT_EQ(vista.fallidos, 6);
  EXPECT_EQ(vista.con_error, (std::set<std::string>{"1.1", "1.2", "1.3"}));
  ASSERT_TRUE(vista.sin_conexion_desde.has_value());
  EXPECT_NEAR(*vista.sin_conexion_desde, t_primero, 0.01);
  EXPECT_EQ(vista.marcha, Marcha::sincronizando);
  // Al final subieron: sin errores ni falta de conexión, y el motor terminado se ve apagado.
  EXPECT_EQ(EST.subidos(), 3);
  EXPECT_TRUE(EST.vista().con_error.empty());
  EXPECT_FALSE(EST.vista().sin_conexion_desde.has_value());
  EXPECT_EQ(EST.marcha(), Marcha::apagado);
}

// Con la cuenta que se niega, todos esperan a la cuenta hasta la misma hora; una corrida nueva
// (otra credencial) no arrastra el aviso ni los errores de la anterior.
TEST_F(Motor, LaEsperaDeLaCuentaSeVeEnCadaFilaYNoPasaALaCorridaSiguiente) {
  for (auto k : {"1.1", "1.2"}) estudio(k);
  respuestas_ = {{402}};
  std::vector<EntradaCola> cola;
  Estado::Vista vista;
  correr_con_guion(3, {{2, [&] {
                          cola = EST.cola();
                          vista = EST.vista();
                        }}});
  ASSERT_EQ(cola.size(), 2u);
  for (const auto& e : cola) {
    EXPECT_EQ(e.espera, PorQueEspera::cuenta) << e.uid;
    ASSERT_TRUE(e.reintento_en.has_value());
    EXPECT_NEAR(*e.reintento_en, *cola[0].reintento_en, 0.01);
  }
  EXPECT_TRUE(vista.bloqueo.has_value());
  EXPECT_EQ(vista.con_error.size(), 1u);

  // Otra corrida, como tras volver a vincular: el aviso y el error se van al arrancar.
  std::optional<std::string> bloqueo_al_arrancar;
  std::size_t errores_al_arrancar = 9;
  int llamadas = 0;
  p_.parar = [&] {
    if (llamadas++ == 0) {
      bloqueo_al_arrancar = EST.bloqueo();
      errores_al_arrancar = EST.vista().con_error.size();
    }
    return true;
  };
  correr_motor(p_);
  EXPECT_FALSE(bloqueo_al_arrancar.has_value());
  EXPECT_EQ(errores_al_arrancar, 0u);
}

// Lo que este programa tenía en camino al cerrarse (subiendo, o llegando) sigue solo al arrancar;
// lo que nadie sabe de dónde vino espera una decisión.
TEST_F(Motor, LoQueEstabaEnCaminoAlCerrarNoEsperaUnaDecision) {
  estudio("1.1");  // se corta su subida al salir
  estudio("1.2");  // ya estaba, sin marca: espera
  auto subir = p_.servicios->subir;
  bool cortar = true;
  p_.servicios->subir = [&, subir](const auto& carpeta, const auto& archivos, const auto& k,
                                   const auto& u) -> ResultadoSubida {
    if (cortar && carpeta.filename() == "1.1") throw Interrumpido();
    return subir(carpeta, archivos, k, u);
  };
  p_.permitir_heredados = [] { return true; };
  correr_pasadas(1);
  EXPECT_TRUE(esta_en_camino(spool_ / "1.1"));
  quitar_en_camino(spool_ / "1.2");  // uno que el programa nunca tomó
  // Uno que estaba llegando cuando se cerró.
  escribir(spool_ / "1.3" / "0.dcm", "x");
  anotar_llegada(spool_ / "1.3", "1.3", "GARCIA", ORIGEN_DICOM);
  std::filesystem::last_write_time(spool_ / "1.3" / "0.dcm", hora_de_archivo(reloj_.t_ - 600));
  EST.volver_al_inicio();

  cortar = false;
  subidas_.clear();
  p_.permitir_heredados = [] { return false; };
  correr_pasadas(1);
  EXPECT_EQ(EST.heredados(), (std::set<std::string>{"1.2"}));
  EXPECT_THAT(subidas_, ElementsAre("1.1", "1.3"));
  EXPECT_FALSE(esta_en_camino(spool_ / "1.1")) << "subido: la marca se va";

  // Lo que llegó mientras subía (la subida deja su último corte) sigue en camino.
  estudio("1.4");
  llega_tarde_ = true;
  p_.permitir_heredados = [] { return true; };
  correr_pasadas(1);
  EXPECT_THAT(subidas_, ElementsAre("1.1", "1.3", "1.2", "1.4"));
  EXPECT_TRUE(esta_en_camino(spool_ / "1.4"));
}

TEST(EstadoALaVista, LaSaludYElTextoDeCadaEspera) {
  Estado::Vista v;
  v.marcha = Marcha::sincronizando;
  EXPECT_EQ(salud_de(v, false), Salud::sincronizando);
  v.sin_conexion_desde = 100.0;
  EXPECT_EQ(salud_de(v, false), Salud::sin_conexion);
  v.marcha = Marcha::detenido;
  EXPECT_EQ(salud_de(v, false), Salud::detenido);
  v.heredados = {"1.1"};
  EXPECT_EQ(salud_de(v, false), Salud::necesita_atencion);
  EXPECT_EQ(salud_de(v, true), Salud::detenido);
  v.cola.push_back(EntradaCola{"1.2", 1, "", "", true});
  EXPECT_EQ(salud_de(v, true), Salud::necesita_atencion);
  v.marcha = Marcha::apagado;
  EXPECT_EQ(salud_de(v, true), Salud::necesita_atencion);
  v.cola.clear();
  EXPECT_EQ(salud_de(v, true), Salud::apagado);

  struct Caso {
    PorQueEspera espera;
    std::optional<double> en;  // segundos desde ahora
    std::string motivo;
    std::string texto;
  };
  const std::vector<Caso> casos = {
      {PorQueEspera::su_turno, {}, "", ""},
      {PorQueEspera::llegando, {}, "", "llegando"},
      {PorQueEspera::reintento, 39.2, "sin conexión", "sin conexión · reintento en 40 s"},
      {PorQueEspera::reintento, 0, "sin conexión", "sin conexión · reintento ahora"},
      {PorQueEspera::reintento, 900, "tiempo agotado", "tiempo agotado · reintento en 15 min"},
      {PorQueEspera::cuenta, 30, "", "el servicio pidió esperar · reintento en 30 s"},
      {PorQueEspera::detenido, {}, "", "sincronización detenida"},
  };
  for (const auto& c : casos) {
    EntradaCola e;
    e.espera = c.espera;
    e.motivo = c.motivo;
    if (c.en) e.reintento_en = 1000 + *c.en;
    EXPECT_EQ(texto_de_espera(e, 1000), c.texto) << c.texto;
  }
}
// Lo que se hace a mano se dice como lo hace cada forma: la ventana tiene la ✕ y sus botones, la
// consola sus opciones, con una clave que ellas aceptan.
TEST(TextosDeLaForma, CadaFormaConSusPropiasManeras) {
  const std::string clave = "1.2.840.113619.2.55.3.604688119";
  const std::string c = "1.2.840.113619.2.55.3.60";  // los 24 primeros
  struct Caso {
    std::string texto, ventana, consola;
  };
  const Caso casos[] = {
      {"  Decide en la ventana: subirlos o descartarlos.",
       "  Decide en la ventana: subirlos o descartarlos.",
       "  Míralos con --cola; súbelos con --reintentar CLAVE (o arranca con --subir-cola) o "
       "apártalos con --descartar CLAVE."},
      {"  Decide arriba: subirlo o descartarlo.", "  Decide arriba: subirlo o descartarlo.",
       "  Súbelo con --reintentar " + c + " o apártalo con --descartar " + c + "."},
      {"  No se reintenta. Cancélalo con la ✕ si ya no hace falta.",
       "  No se reintenta. Cancélalo con la ✕ si ya no hace falta.",
       "  No se reintenta. Si ya se corrigió: --reintentar " + c +
           "; si ya no hace falta: --descartar " + c + "."},
      {"Vuelve a mandar el estudio desde el equipo, o cancélalo con la ✕.",
       "Vuelve a mandar el estudio desde el equipo, o cancélalo con la ✕.",
       "Vuelve a mandar el estudio desde el equipo, o apártalo con --descartar " + c + "."},
      {"  reintento en 30s — el estudio sigue en disco",
       "  reintento en 30s — el estudio sigue en disco",
       "  reintento en 30s — el estudio sigue en disco"},
  };
  for (const auto& k : casos) {
    EXPECT_EQ(texto_de_la_forma(k.texto, false, clave), k.ventana);
    EXPECT_EQ(texto_de_la_forma(k.texto, true, clave), k.consola);
    // Lo que dice la consola es lo que --reintentar y --descartar entienden.
    EXPECT_EQ(texto_de_la_forma(k.texto, true, clave).find("✕"), std::string::npos);
  }
}

// Las mismas líneas, del motor: un estudio retenido y uno rechazado, en cada forma.
TEST_F(Motor, LosAvisosDeEsperaDicenComoDecidirEnCadaForma) {
  for (bool consola : {false, true}) {
    EST.volver_al_inicio();
    fs::remove_all(spool_);
    estudio("1.2.3");
    estudio("4.5.6");
    escribir(spool_ / "4.5.6" / RECHAZADO, "no\n\n");
    p_.en_consola = consola;
    p_.permitir_heredados = nullptr;
    CapturaDeLog log;
    correr_pasadas(1);
    if (consola) {
      EXPECT_TRUE(
          log.contiene("  Súbelo con --reintentar 1.2.3 o apártalo con --descartar 1.2.3."));
      EXPECT_TRUE(log.contiene("  No se reintenta. Si ya se corrigió: --reintentar 4.5.6"));
      EXPECT_TRUE(log.contiene("  Míralos con --cola"));
      EXPECT_FALSE(log.contiene("ventana"));
      EXPECT_FALSE(log.contiene("✕"));
    } else {
      EXPECT_TRUE(log.contiene("  Decide arriba: subirlo o descartarlo."));
      EXPECT_TRUE(log.contiene("  No se reintenta. Cancélalo con la ✕ si ya no hace falta."));
      EXPECT_TRUE(log.contiene("  Decide en la ventana: subirlos o descartarlos."));
    }
  }
}

// --reintentar deja un pedido en la carpeta del estudio; el motor lo atiende en su pasada
// siguiente, sea el estudio retenido, rechazado o a la espera de su reintento. Lo que el motor
// sabe y otra consola no ve queda en el estado publicado en la cola.
TEST_F(Motor, UnPedidoDeReintentoSeAtiendeEnLaPasadaSiguiente) {
  CapturaDeLog log;
  estudio("1.1");  // retenido: estaba antes de arrancar
  estudio("2.2");
  escribir(spool_ / "2.2" / RECHAZADO, "demasiado grande\n\n");
  estudio("3.3");
  p_.permitir_heredados = [] { return false; };
  // 3.3 tiene permiso por un pedido de antes de arrancar, y falla: espera 30 s su reintento.
  ASSERT_TRUE(pedir_reintento(spool_ / "3.3"));
  respuestas_ = {{0, true}};
  std::optional<EstadoDelMotor> visto;
  // Entre la primera pasada y la segunda, otra consola mira el estado y pide los tres.
  const int desde = reloj_.pasadas();
  bool pedido = false;
  p_.parar = [&, desde] {
    if (reloj_.pasadas() == desde + 2 && !pedido) {
      pedido = true;
      EXPECT_THAT(subidas_, ElementsAre("3.3"));
      EXPECT_FALSE(hay_pedido_de_reintento(spool_ / "3.3"));
      visto = leer_estado_del_motor(spool_, reloj_.t_);
      for (const char* k : {"1.1", "2.2", "3.3"}) pedir_reintento(spool_ / k);
    }
    return reloj_.pasadas() > desde + 2;
  };
  correr_motor(p_);
  ASSERT_TRUE(visto);
  EXPECT_EQ(visto->retenidos, (std::set<std::string>{"1.1", "2.2"}));
  ASSERT_TRUE(visto->esperas.count("3.3"));
  EXPECT_EQ(visto->esperas["3.3"].motivo, "sin conexión");
  // Los tres se intentan en la pasada siguiente al pedido, sin esperar los 30 s de 3.3.
  EXPECT_THAT(subidas_, ElementsAre("3.3", "1.1", "2.2", "3.3"));
  EXPECT_FALSE(esta_rechazado(spool_ / "2.2"));
  EXPECT_EQ(log.cuantas("▶ se reintenta 3.3… ahora, como se pidió con --reintentar"), 2u);
  // El reintento de 3.3 no se anuncia como un estudio nuevo.
  EXPECT_EQ(log.cuantas("● estudio completo: 3 cortes — PEREZ, J"), 3u);
  EXPECT_EQ(log.cuantas("  otro intento con 3.3… (3 cortes)"), 1u);
  // Al terminar, el estado se borra: no hay motor.
  EXPECT_FALSE(fs::exists(spool_ / ESTADO_DEL_MOTOR));
}
