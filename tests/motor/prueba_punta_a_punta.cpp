// De punta a punta, con procesos reales: el ejecutable en consola, el servicio local por TLS y
// storescu por loopback.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <set>
#include <thread>

#include "comun/dicom_prueba.hpp"
#include "comun/servicio_prueba.hpp"
#include "comun/utilidades.hpp"

using namespace prueba;
using nlohmann::json;

namespace {

constexpr auto ESPERA_SUBIDA = std::chrono::seconds(60);

class PuntaAPunta : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = home_ / ".tomodia-zure";
    spool_ = base_ / "estudios";
    puerto_ = puerto_libre();
    escribir_config();
  }

  void escribir_config(const std::string& entrada = "dicom", const std::string& vigilar = "",
                       const std::string& activo = "si") {
    std::ostringstream ini;
    ini << "[cuenta]\napi_key = " << svc_.clave() << "\napi_url = " << svc_.api_url() << "\n"
        << "[dicom]\nae_title = TOMODIA\npuerto = " << puerto_ << "\nquieto_s = 1\n"
        << "[modo]\nentrada = " << entrada << "\nactivo = " << activo << "\n"
        << "[carpeta]\nvigilar = " << vigilar << "\ndesde =\n"
        << "[avanzado]\nspool =\nca_extra = " << svc_.ca().string() << "\n";
    escribir(base_ / "tomodia-zure.ini", ini.str());
  }

  std::unique_ptr<Proceso> arrancar(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{ejecutable_tomodia(), "--consola"};
    args.insert(args.end(), extra.begin(), extra.end());
    OpcionesProceso op;
    op.entorno["HOME"] = home_.ruta().string();
    auto p = std::make_unique<Proceso>(args, op);
    EXPECT_TRUE(p->esperar_texto("(Ctrl+C para salir)", std::chrono::seconds(20))) << p->error();
    return p;
  }

  void enviar(const fs::path& carpeta) {
    auto r = correr({"storescu", "-aec", "TOMODIA", "+sd", "127.0.0.1",
                     std::to_string(puerto_), carpeta.string()});
    ASSERT_EQ(r.estado, 0) << r.error;
  }

  std::vector<json> examenes_procesados() const {
    std::vector<json> r;
    const auto estado = svc_.estado();  // el bucle no puede recorrer un temporal
    for (const auto& e : estado["examenes"])
      if (e["procesado"].get<bool>()) r.push_back(e);
    return r;
  }

  bool esperar_procesados(std::size_t n, std::chrono::seconds limite = ESPERA_SUBIDA) const {
    return esperar_hasta([&] { return examenes_procesados().size() >= n; }, limite, 200ms);
  }

  // Los .dcm que quedan en la cola, a cualquier profundidad.
  std::vector<fs::path> dcm_en_la_cola() const {
    std::vector<fs::path> r;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(spool_, ec), fin; !ec && it != fin; it.increment(ec))
      if (it->path().extension() == ".dcm") r.push_back(it->path());
    return r;
  }

  // Los conjuntos de datos (sin meta información) de los .dcm de una carpeta o de un ZIP.
  static std::multiset<std::string> datos_de(const fs::path& carpeta) {
    std::multiset<std::string> r;
    for (const auto& f : fs::directory_iterator(carpeta))
      if (f.path().extension() == ".dcm") r.insert(datos_sin_meta(f.path()));
    return r;
  }
  std::multiset<std::string> datos_del_zip(const fs::path& zip) const {
    CarpetaTemporal afuera("zip");
    auto r = correr({"unzip", "-qo", zip.string(), "-d", afuera.ruta().string()});
    EXPECT_EQ(r.estado, 0) << r.error;
    return datos_de(afuera.ruta());
  }

  void terminar(Proceso& p) {
    p.senal(SIGINT);
    auto estado = p.esperar(std::chrono::seconds(15));
    ASSERT_TRUE(estado.has_value()) << "no terminó con Ctrl+C";
    EXPECT_EQ(*estado, 0) << p.salida() << p.error();
  }

  ServicioDePrueba svc_;
  CarpetaTemporal home_{"consola"};
  CarpetaTemporal origen_{"estudio"};
  fs::path base_, spool_;
  int puerto_ = 0;
};

}  // namespace

TEST_F(PuntaAPunta, UnEstudioEnviadoSubeUnaVez) {
  auto estudio = crear_estudio(origen_ / "e", 5);
  auto p = arrancar();
  enviar(estudio.carpeta);
  ASSERT_TRUE(esperar_procesados(1)) << p->salida();
  ASSERT_TRUE(p->esperar_texto("✓ subido — 5 archivos"));

  auto examenes = examenes_procesados();
  ASSERT_EQ(examenes.size(), 1u);
  EXPECT_EQ(examenes[0]["uid"], estudio.uid);
  EXPECT_EQ(examenes[0]["archivos"], 5);
  // Cada instancia está en el archivo del servicio con el conjunto de datos tal como se mandó.
  EXPECT_EQ(datos_del_zip(examenes[0]["zip"].get<std::string>()), datos_de(estudio.carpeta));
  EXPECT_TRUE(dcm_en_la_cola().empty());
  EXPECT_TRUE(fs::exists(spool_ / estudio.uid / "ficha.txt"));
  EXPECT_FALSE(fs::exists(spool_ / (estudio.uid + ".zip")));
  EXPECT_EQ(leer(base_ / "subidos.txt"), estudio.uid + "\n");
  auto historial = leer(base_ / "historial.txt");
  EXPECT_NE(historial.find("\tPEREZ, JUAN\t5\thttps://"), std::string::npos) << historial;

  terminar(*p);
  EXPECT_TRUE(p->esperar_texto("cerrando… (1 subidos, 0 fallidos en esta sesión)"));
}

// Los archivos con nombres de pacientes (la cola, el registro y sus copias, el historial, los
// subidos) son solo del dueño: la carpeta base 0700, los archivos 0600. Los que ya estaban de
// antes, abiertos a todos, se cierran al arrancar.
TEST_F(PuntaAPunta, LoQueTieneNombresDePacientesEsSoloDelDueno) {
  auto permisos = [](const fs::path& ruta) {
    return static_cast<unsigned>(fs::status(ruta).permissions() & fs::perms::all);
  };
  fs::permissions(base_, fs::perms(0755));
  for (const char* viejo : {"tomodia-zure.log", "tomodia-zure.log.1", "historial.txt"}) {
    escribir(base_ / viejo, "de antes\n");
    fs::permissions(base_ / viejo, fs::perms(0644));
  }
  auto estudio = crear_estudio(origen_ / "e", 2);
  auto p = arrancar({"--solo-recibir"});
  enviar(estudio.carpeta);
  ASSERT_TRUE(p->esperar_texto("◆ entrando")) << p->salida();
  terminar(*p);
  EXPECT_EQ(permisos(base_), 0700u);
  EXPECT_EQ(permisos(spool_), 0700u);
  EXPECT_EQ(permisos(spool_ / estudio.uid), 0700u);
  for (const auto& a : fs::directory_iterator(spool_ / estudio.uid))
    EXPECT_EQ(permisos(a.path()), 0600u) << a.path();

  // Al subir nacen subidos.txt y la línea del historial.
  p = arrancar({"--subir-cola"});
  ASSERT_TRUE(esperar_procesados(1)) << p->salida();
  ASSERT_TRUE(p->esperar_texto("✓ subido — 2 archivos"));
  terminar(*p);
  for (const char* a : {"tomodia-zure.ini", "tomodia-zure.log", "tomodia-zure.log.1",
                        "historial.txt", "subidos.txt"})
    EXPECT_EQ(permisos(base_ / a), 0600u) << a;
}

TEST_F(PuntaAPunta, DesdeUnaCarpetaVigiladaConUnZip) {
  auto estudio = crear_estudio(origen_ / "e", 3);
  auto vigilada = origen_ / "export";
  fs::create_directories(vigilada);
  ASSERT_EQ(correr({"zip", "-qj", (vigilada / "examen.zip").string(),
                    (estudio.carpeta / "0001.dcm").string(), (estudio.carpeta / "0002.dcm").string(),
                    (estudio.carpeta / "0003.dcm").string()})
                .estado,
            0);
  // Copiado hace un rato: pasa la espera de estabilidad.
  fs::last_write_time(vigilada / "examen.zip",
                      fs::file_time_type::clock::now() - std::chrono::seconds(60));
  escribir_config("carpeta", vigilada.string());

  auto p = arrancar();
  ASSERT_TRUE(esperar_procesados(1)) << p->salida();
  EXPECT_TRUE(p->esperar_texto("modo carpeta: no se abre ningún puerto DICOM"));
  EXPECT_TRUE(p->esperar_texto("◆ desde examen.zip: PEREZ, JUAN"));
  EXPECT_EQ(examenes_procesados()[0]["archivos"], 3);

  // El registro impide volver a copiarlo, aunque el ZIP siga ahí.
  terminar(*p);
  auto otra = arrancar();
  std::this_thread::sleep_for(std::chrono::seconds(8));
  EXPECT_EQ(svc_.estado()["examenes"].size(), 1u);
  EXPECT_TRUE(dcm_en_la_cola().empty());
  terminar(*otra);
}

TEST_F(PuntaAPunta, UnFalloPasajeroSeReintentaYSube) {
  svc_.falla("POST", "/api/v1/exams", {{"tipo", "status"}, {"status", 503}});
  auto estudio = crear_estudio(origen_ / "e", 2);
  auto p = arrancar();
  enviar(estudio.carpeta);
  ASSERT_TRUE(p->esperar_texto("  reintento en 30s — el estudio sigue en disco", ESPERA_SUBIDA))
      << p->salida();
  EXPECT_TRUE(p->esperar_texto("✗ falló: 503: "));
  // El primer reintento llega a los 30 s.
  ASSERT_TRUE(esperar_procesados(1, std::chrono::seconds(60))) << p->salida();
  terminar(*p);
  EXPECT_TRUE(p->esperar_texto("(1 subidos, 1 fallidos en esta sesión)"));
}

TEST_F(PuntaAPunta, SinEspacioEnLaCuentaSeDetieneLaColaYSeReanuda) {
  svc_.falla("POST", "/api/v1/exams", {{"tipo", "status"}, {"status", 402}, {"veces", 2}});
  auto uno = crear_estudio(origen_ / "uno", 1);
  auto dos = crear_estudio(origen_ / "dos", 1);
  auto p = arrancar();
  enviar(uno.carpeta);
  enviar(dos.carpeta);
  ASSERT_TRUE(p->esperar_texto("✗ la cuenta no tiene espacio (402)", ESPERA_SUBIDA)) << p->salida();
  EXPECT_TRUE(p->esperar_texto("  La cola queda intacta. Se reanuda sola cuando esto se resuelva."));
  // Las dos negativas se gastan en dos pasadas; después sube todo sin reiniciar.
  ASSERT_TRUE(esperar_procesados(2)) << p->salida();
  EXPECT_TRUE(dcm_en_la_cola().empty());
  terminar(*p);
}

TEST_F(PuntaAPunta, UnEstudioDemasiadoGrandeQuedaMarcadoYNoSeReintentaNunca) {
  svc_.falla("POST", "/api/v1/exams", {{"tipo", "status"}, {"status", 413}});
  auto estudio = crear_estudio(origen_ / "e", 2);
  auto p = arrancar();
  enviar(estudio.carpeta);
  ASSERT_TRUE(p->esperar_texto("✗ rechazado: el examen es más grande", ESPERA_SUBIDA)) << p->salida();
  EXPECT_TRUE(fs::exists(spool_ / estudio.uid / "RECHAZADO.txt"));
  terminar(*p);

  // Otra corrida: se anuncia y no se intenta.
  auto otra = arrancar({"--subir-cola"});
  ASSERT_TRUE(otra->esperar_texto("lo rechazó el servidor. el examen es más grande", std::chrono::seconds(20)))
      << otra->salida();
  std::this_thread::sleep_for(std::chrono::seconds(6));
  terminar(*otra);
  EXPECT_EQ(svc_.peticiones("POST", "/api/v1/exams").size(), 1u);
  EXPECT_EQ(dcm_en_la_cola().size(), 2u);
}

TEST_F(PuntaAPunta, LosEstudiosQueYaEstabanEsperanHastaSubirCola) {
  auto estudio = crear_estudio(origen_ / "e", 2);
  {
    auto p = arrancar({"--solo-recibir"});
    enviar(estudio.carpeta);
    ASSERT_TRUE(p->esperar_texto("(modo solo-recibir)", std::chrono::seconds(20))) << p->salida();
    terminar(*p);
  }
  EXPECT_EQ(dcm_en_la_cola().size(), 2u) << "solo recibir guarda y no sube";
  EXPECT_TRUE(svc_.peticiones("POST", "/api/v1/exams").empty());

  auto p = arrancar();
  ASSERT_TRUE(p->esperar_texto("⏸ 1 estudio(s) estaban en la cola de antes y NO se van a subir solos."));
  ASSERT_TRUE(p->esperar_texto("ya estaba en la cola al abrir el programa.", std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_TRUE(svc_.peticiones("POST", "/api/v1/exams").empty());
  terminar(*p);

  auto con_permiso = arrancar({"--subir-cola"});
  ASSERT_TRUE(esperar_procesados(1)) << con_permiso->salida();
  terminar(*con_permiso);
}

TEST_F(PuntaAPunta, CtrlCEnMediaSubidaYAlVolverSubeUnaSolaVez) {
  // El envío se atasca a mitad: Ctrl+C lo corta sin borrar nada.
  svc_.falla("PUT", "/almacen/", {{"tipo", "atascar"}, {"bytes", 20000}, {"segundos", 60}});
  auto estudio = crear_estudio(origen_ / "e", 4);
  auto p = arrancar();
  enviar(estudio.carpeta);
  ASSERT_TRUE(p->esperar_texto("  subiendo…", ESPERA_SUBIDA)) << p->salida();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto inicio = std::chrono::steady_clock::now();
  terminar(*p);
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(5));
  EXPECT_TRUE(p->esperar_texto("cerrando… (0 subidos, 0 fallidos en esta sesión)"));
  EXPECT_EQ(dcm_en_la_cola().size(), 4u);

  auto otra = arrancar({"--subir-cola"});
  ASSERT_TRUE(esperar_procesados(1)) << otra->salida();
  terminar(*otra);
  auto examenes = svc_.estado()["examenes"];
  ASSERT_EQ(examenes.size(), 1u);
  EXPECT_EQ(examenes[0]["archivos"], 4);
  EXPECT_TRUE(dcm_en_la_cola().empty());
}

TEST_F(PuntaAPunta, ElPuertoOcupadoTerminaConEstadoUno) {
  auto ocupa = std::make_unique<Proceso>(
      std::vector<std::string>{"storescp", "--aetitle", "OTRO", std::to_string(puerto_)});
  ASSERT_TRUE(esperar_hasta([&] {
    return correr({"echoscu", "-aec", "OTRO", "127.0.0.1", std::to_string(puerto_)}).estado == 0;
  }));
  OpcionesProceso op;
  op.entorno["HOME"] = home_.ruta().string();
  auto r = correr({ejecutable_tomodia(), "--consola"}, op);
  EXPECT_EQ(r.estado, 1);
  EXPECT_NE(r.salida.find("No se pudo abrir el puerto " + std::to_string(puerto_)),
            std::string::npos)
      << r.salida << r.error;
}
