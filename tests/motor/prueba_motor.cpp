// El motor con un reloj que avanza sin dormir y dobles de la red: seiscientos segundos de
// latido, la escalera de reintentos y la limpieza de treinta días corren en milisegundos.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>

#include <atomic>
#include <deque>
#include <thread>

#include "comun/utilidades.hpp"
#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/cola/subidas.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/motor.hpp"

using namespace zure;
using namespace prueba;
using ::testing::ElementsAre;

namespace {

// Un segundo de motor por cada llamada a dormir; la hora arranca en la real, así los archivos
// recién escritos envejecen a medida que el reloj avanza.
class RelojDePrueba : public Reloj {
 public:
  double ahora() override { return t_; }
  void dormir(std::chrono::milliseconds cuanto) override {
    t_ += std::chrono::duration<double>(cuanto).count();
    ++dormidas_;
  }
  int pasadas() const { return dormidas_ / 5; }
  double t_ = ahora_epoch();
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
      latidos_.push_back({reloj_.t_, modo});
      return true;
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
        if (r.status) throw clasificar(r.status, "no");
        if (r.ilegible)
          throw ErrorDeSubida("0.dcm no se puede leer: no es DICOM", 0, true, false,
                              "mándalo otra vez");
        if (r.transitorio) throw std::runtime_error("sin conexión");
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
      std::filesystem::last_write_time(f, hora_de_archivo(reloj_.t_ - 600));
    }
    escribir_ficha(carpeta, paciente, ORIGEN_DICOM);
  }

  void correr_pasadas(int n) {
    // La espera de la pasada n+1 pide parar: corren exactamente n pasadas.
    int hasta = reloj_.pasadas() + n;
    p_.parar = [this, hasta] { return reloj_.pasadas() > hasta; };
    correr_motor(p_);
  }

  struct Respuesta {
    int status = 0;
    bool transitorio = false;
    bool ilegible = false;  // la cabecera no se lee aquí: un rechazo local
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
  bool falla_recoger_ = false;
  // La subida deja el último corte, como uno que llegó después de armar el ZIP.
  bool llega_tarde_ = false;
  std::uint64_t tamano_ = 0;
  MemoriaDeLaCola memoria_;
  std::uint64_t libre_ = 0;
};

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
  bool llego = false;
  p_.servicios->revisar_cola = [&, revisar](const std::filesystem::path& spool, double quieto_s,
                                            double ahora) {
    auto r = revisar(spool, quieto_s, ahora);
    if (!llego) {
      llego = true;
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
  EXPECT_THAT(con(log, "● estudio completo"), ElementsAre("● estudio completo: 3 cortes"));
}

TEST_F(Motor, EscaleraDeReintentosHastaNovecientosSegundos) {
  CapturaDeLog log;
  estudio("1.2.3");
  for (int i = 0; i < 8; ++i) respuestas_.push_back({0, true});
  // 30+60+120+240+480+900+900 s de esperas, de a cinco segundos por pasada.
  correr_pasadas(600);

  std::vector<std::string> esperados;
  for (int s : {30, 60, 120, 240, 480, 900, 900, 900})
    esperados.push_back("  reintento en " + std::to_string(s) + "s — el estudio sigue en disco");
  auto lineas = con(log, "reintento en");
  ASSERT_GE(lineas.size(), 7u);
  lineas.resize(std::min(lineas.size(), esperados.size()));
  esperados.resize(lineas.size());
  EXPECT_EQ(lineas, esperados);
  EXPECT_TRUE(log.contiene("✗ falló: sin conexión"));
  EXPECT_EQ(EST.fallidos(), static_cast<int>(lineas.size()));
}

TEST_F(Motor, ElLatidoVaCadaSeiscientosSegundosTambienEnPausaNuncaSoloRecibiendo) {
  p_.pausado = [] { return true; };
  correr_pasadas(250);  // 1250 s
  ASSERT_EQ(latidos_.size(), 3u);
  EXPECT_NEAR(latidos_[1].cuando - latidos_[0].cuando, 600, 5);
  EXPECT_EQ(latidos_[0].modo, "dicom");

  latidos_.clear();
  p_.subir_activo = false;
  correr_pasadas(250);
  EXPECT_TRUE(latidos_.empty());
}

TEST_F(Motor, EnPausaNoSeRecogeNiSeSubeNada) {
  CapturaDeLog log;
  estudio("1.2.3");
  p_.carpeta_vigilada = [this]() -> std::optional<std::filesystem::path> { return tmp_.ruta(); };
  p_.pausado = [] { return true; };
  correr_pasadas(3);
  EXPECT_TRUE(subidas_.empty());
  EXPECT_TRUE(recogidas_.empty());
  EXPECT_FALSE(log.contiene("estudio completo"));
  EXPECT_TRUE(EST.ultima_revision().has_value());
}

TEST_F(Motor, NegativaDeLaCuentaCortaLaPasadaYSeReintentaEnLaSiguiente) {
  CapturaDeLog log;
  for (auto k : {"1.1", "1.2", "1.3", "1.4"}) estudio(k);
  respuestas_ = {{402}, {402}};
  correr_pasadas(2);

  EXPECT_THAT(subidas_, ElementsAre("1.1", "1.1"));
  EXPECT_EQ(EST.fallidos(), 2);
  ASSERT_TRUE(EST.bloqueo().has_value());
  EXPECT_THAT(*EST.bloqueo(), ::testing::StartsWith("la cuenta no tiene espacio (402) — "));
  EXPECT_EQ(log.cuantas("  La cola queda intacta. Se reanuda sola cuando esto se resuelva."), 2u);

  // Resuelto: la pasada siguiente borra el bloqueo y sube todo.
  correr_pasadas(1);
  EXPECT_FALSE(EST.bloqueo().has_value());
  EXPECT_EQ(EST.subidos(), 4);
}

TEST_F(Motor, RechazoDeUnEstudioLoMarcaYNuncaSeReintenta) {
  CapturaDeLog log;
  estudio("1.2.3");
  respuestas_ = {{413}};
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
    if (c.marca_vieja.empty())
      respuestas_.push_back(c.respuesta);
    else
      escribir(spool_ / c.clave / RECHAZADO, c.marca_vieja);
  }
  correr_pasadas(3);
  EXPECT_THAT(subidas_, ElementsAre("1.1", "1.2"));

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
  EXPECT_EQ(recogidas_.size(), 1u);
}

TEST_F(Motor, LimpiezaDeDescartadosAlPrincipioYCadaSeisHoras) {
  CapturaDeLog log;
  auto viejo = spool_ / DESCARTADOS / "1.2.3";
  escribir(viejo / "a.dcm", "x");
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
  EXPECT_TRUE(std::filesystem::exists(reciente));
  correr_pasadas(2);
  EXPECT_FALSE(std::filesystem::exists(reciente));
}

TEST_F(Motor, LaParadaTerminaEnMenosDeUnSegundoConElRelojReal) {
  p_.reloj = nullptr;
  std::atomic<bool> parar{false};
  p_.parar = [&] { return parar.load(); };
  auto inicio = std::chrono::steady_clock::now();
  std::jthread hilo([&] { correr_motor(p_); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  parar = true;
  hilo.join();
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::milliseconds(1600));
  EXPECT_FALSE(EST.ultima_revision().has_value()) << "no llegó a la primera pasada";
}

TEST_F(Motor, ElPuertoQueNoAbreSaleDelMotor) {
  p_.escuchar_dicom = true;
  p_.servicios->arrancar_oyente = [](const std::string&, int,
                                     const std::filesystem::path&) -> std::unique_ptr<Oyente> {
    throw ErrorDePuerto("ocupado");
  };
  p_.parar = [] { return false; };
  EXPECT_THROW(correr_motor(p_), ErrorDePuerto);
}
