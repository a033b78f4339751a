// De punta a punta, con procesos reales: el ejecutable en consola, el servicio local por TLS y
// storescu por loopback.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "comun/dicom_prueba.hpp"
#include "comun/servicio_prueba.hpp"
#include "comun/utilidades.hpp"
#include "comun/zip_a_mano.hpp"
#include "tomodia_zure/texto.hpp"

using namespace prueba;
using nlohmann::json;

namespace {

// Ceiling for waits that end as soon as their condition holds, so a generous value costs time when
// something fails, not on a normal run.
constexpr auto ESPERA_SUBIDA = std::chrono::seconds(60);

class PuntaAPunta : public ::testing::Test {
 protected:
  // The order matters: spool_ is built from base_, and escribir_config() writes puerto_ and the
  // service's key, URL and CA into the ini. The port is chosen once here, so a restarted program
  // listens where enviar() sends.
  void SetUp() override {
    base_ = base_de_usuario(home_.ruta());
    spool_ = base_ / "estudios";
    puerto_ = puerto_libre();
    escribir_config();
  }

  void escribir_config(const std::string& entrada = "dicom", const std::string& vigilar = "",
                       const std::string& activo = "si", int quieto_s = 1) {
    std::ostringstream ini;
    ini << "[cuenta]\napi_key = " << svc_.clave() << "\napi_url = " << svc_.api_url() << "\n"
        << "[dicom]\nae_title = TOMODIA\npuerto = " << puerto_ << "\nquieto_s = " << quieto_s
        << "\n"
        << "[modo]\nentrada = " << entrada << "\nactivo = " << activo << "\n"
        << "[carpeta]\nvigilar = " << vigilar << "\ndesde =\n"
        << "[avanzado]\nspool =\nca_extra = " << svc_.ca().string() << "\n";
    escribir(base_ / "tomodia-zure.ini", ini.str());
  }

  // Returns once the program has printed its Ctrl+C hint, so a caller may send right away. The
  // check is an EXPECT because the ASSERT macros return void and do not compile in a function that
  // returns a value; on a timeout the process is still returned.
  std::unique_ptr<Proceso> arrancar(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{ejecutable_tomodia(), "--consola"};
    args.insert(args.end(), extra.begin(), extra.end());
    OpcionesProceso op;
    poner_casa(op, home_.ruta());
    auto p = std::make_unique<Proceso>(args, op);
    EXPECT_TRUE(p->esperar_texto("(Ctrl+C para salir)", std::chrono::seconds(20))) << p->error();
    return p;
  }

  // Blocks until storescu exits, so on return the receiver has answered for the whole folder. The
  // -aec title must match ae_title in the ini, and +sd lets storescu take a directory. A failed
  // ASSERT leaves this helper, not the calling test.
  void enviar(const fs::path& carpeta) {
    auto r = correr({"storescu", "-aec", "TOMODIA", "+sd", "127.0.0.1", std::to_string(puerto_),
                     carpeta.string()});
    ASSERT_EQ(r.estado, 0) << r.error;
  }

  // Asks the service afresh on each call and drops exams that were announced but not yet
  // processed. Tests that must rule out even a started second upload look at svc_.estado()
  // directly instead.
  std::vector<json> examenes_procesados() const {
    std::vector<json> r;
    const auto estado = svc_.estado();  // el bucle no puede recorrer un temporal
    for (const auto& e : estado["examenes"])
      if (e["procesado"].get<bool>()) r.push_back(e);
    return r;
  }

  // Succeeds with n or more, so it cannot reveal a duplicate by itself; callers that care compare
  // the exact size afterwards.
  bool esperar_procesados(std::size_t n, std::chrono::seconds limite = ESPERA_SUBIDA) const {
    return esperar_hasta([&] { return examenes_procesados().size() >= n; }, limite, 200ms);
  }

  // Los .dcm que quedan en la cola, a cualquier profundidad.
  std::vector<fs::path> dcm_en_la_cola() const {
    std::vector<fs::path> r;
    std::error_code ec;
    // With the error_code overloads a spool_ that does not exist yet gives an empty list instead
    // of an exception. The program may be deleting files during the walk, and an error there ends
    // it with what was found so far.
    for (fs::recursive_directory_iterator it(spool_, ec), fin; !ec && it != fin; it.increment(ec))
      if (it->path().extension() == ".dcm") r.push_back(it->path());
    return r;
  }

  // Los conjuntos de datos (sin meta información) de los .dcm de una carpeta o de un ZIP.
  static std::multiset<std::string> datos_de(const fs::path& carpeta) {
    // A multiset compares contents whatever the files are called, and still counts repeats: two
    // identical files on one side and one on the other do not match. The meta information stays
    // out because a DICOM receiver writes its own when it stores a file.
    std::multiset<std::string> r;
    // Does not go into subfolders, so a service ZIP matches only if its .dcm files sit at the
    // root.
    for (const auto& f : fs::directory_iterator(carpeta))
      if (f.path().extension() == ".dcm") r.insert(datos_sin_meta(f.path()));
    return r;
  }
  std::multiset<std::string> datos_del_zip(const fs::path& zip) const {
    CarpetaTemporal afuera("zip");
    // -o stops unzip from asking before it overwrites a file, a question nobody would answer here.
    auto r = correr({"unzip", "-qo", zip.string(), "-d", afuera.ruta().string()});
    EXPECT_EQ(r.estado, 0) << r.error;
    return datos_de(afuera.ruta());
  }

  // Los .dcm de una carpeta de estudio de origen.
  static std::vector<fs::path> dcm_de(const fs::path& carpeta) {
    std::vector<fs::path> r;
    for (const auto& f : fs::directory_iterator(carpeta))
      if (f.path().extension() == ".dcm") r.push_back(f.path());
    return r;
  }

  // Cuántas veces procesó el servicio cada instancia del estudio.
  std::map<std::string, int> instancias_en_servicio(const std::string& uid) const {
    std::map<std::string, int> r;
    auto estado = svc_.estado();
    if (estado["instancias"].contains(uid))
      for (const auto& [sop, veces] : estado["instancias"][uid].items()) r[sop] = veces.get<int>();
    return r;
  }

  bool esperar_instancias(const std::string& uid, std::size_t n,
                          std::chrono::seconds limite = ESPERA_SUBIDA) const {
    return esperar_hasta([&] { return instancias_en_servicio(uid).size() >= n; }, limite, 200ms);
  }

  // Cada instancia que storescu dio por recibida está en el servicio, y una sola vez.
  void una_vez_cada_una(const std::string& uid, const std::vector<fs::path>& enviados) const {
    std::map<std::string, int> esperado;
    for (const auto& f : enviados) esperado[instancia_de(f)] = 1;
    EXPECT_EQ(instancias_en_servicio(uid), esperado);
  }

  // Sends the same signal as Ctrl+C and demands a clean exit with status 0. The ASSERT guards the
  // dereference of the optional below it. Callers can still search the output afterwards, which is
  // how the closing totals are checked.
  void terminar(Proceso& p) {
    p.senal(SIGINT);
    auto estado = p.esperar(std::chrono::seconds(15));
    ASSERT_TRUE(estado.has_value()) << "no terminó con Ctrl+C";
    EXPECT_EQ(*estado, 0) << p.salida() << p.error();
  }

  // A test's local processes are destroyed before these members, so the service and the folders
  // outlive the programs that use them.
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
  // La consola dice qué estudio es y quién lo mandó.
  EXPECT_NE(p->salida().find("● estudio completo: 5 cortes — PEREZ, JUAN, de STORESCU (127.0.0.1)"),
            std::string::npos)
      << p->salida();
  EXPECT_NE(p->salida().find("  STORESCU (127.0.0.1) terminó: dejó 5 imágenes en "),
            std::string::npos)
      << p->salida();

  auto examenes = examenes_procesados();
  ASSERT_EQ(examenes.size(), 1u);
  EXPECT_EQ(examenes[0]["uid"], estudio.uid);
  EXPECT_EQ(examenes[0]["archivos"], 5);
  // Cada instancia está en el archivo del servicio con el conjunto de datos tal como se mandó.
  EXPECT_EQ(datos_del_zip(examenes[0]["zip"].get<std::string>()), datos_de(estudio.carpeta));
  EXPECT_TRUE(dcm_en_la_cola().empty());
  EXPECT_TRUE(fs::exists(spool_ / estudio.uid / "ficha.txt"));
  EXPECT_FALSE(fs::exists(spool_ / (estudio.uid + ".zip")));
  EXPECT_EQ(leer(base_ / "subidos.txt"), con_fin_de_linea(estudio.uid + "\n"));
  auto historial = leer(base_ / "historial.txt");
  EXPECT_NE(historial.find("\tPEREZ, JUAN\t5\thttps://"), std::string::npos) << historial;

  terminar(*p);
  EXPECT_TRUE(p->esperar_texto("cerrando… (1 subidos, 0 fallidos en esta sesión)"));
}

// Un StudyInstanceUID igual a un nombre que la cola usa para sí misma no puede hacer que el
// estudio termine donde la cola no lo mira: se contestaba Success y quedaba para siempre entre los
// descartados.
TEST_F(PuntaAPunta, UnEstudioConElNombreDeLosDescartadosSubeIgual) {
  Instancia i;
  i.estudio = "descartados";
  auto estudio = crear_estudio(origen_ / "e", 2, i);
  auto p = arrancar();
  enviar(estudio.carpeta);
  ASSERT_TRUE(esperar_procesados(1)) << p->salida();
  auto examenes = examenes_procesados();
  ASSERT_EQ(examenes.size(), 1u);
  EXPECT_EQ(examenes[0]["uid"], "descartados");
  EXPECT_EQ(examenes[0]["archivos"], 2);
  EXPECT_TRUE(dcm_en_la_cola().empty());
  // Uploaded studies leave their folder behind with the ficha, so the absence of this one also
  // shows that the study was not stored under its bare UID.
  EXPECT_FALSE(fs::exists(spool_ / "descartados")) << "nada se descartó";
  terminar(*p);
}

// Los archivos con nombres de pacientes (la cola, el registro y sus copias, el historial, los
// subidos) son solo del dueño: la carpeta base 0700, los archivos 0600. Los que ya estaban de
// antes, abiertos a todos, se cierran al arrancar.
TEST_F(PuntaAPunta, LoQueTieneNombresDePacientesEsSoloDelDueno) {
  if (!CON_MODOS_POSIX)
    GTEST_SKIP() << "modos de POSIX: en Windows la carpeta base está en LOCALAPPDATA, que ya es "
                    "solo del usuario";
  auto permisos = [](const fs::path& ruta) {
    // perms::all also covers the set-id and sticky bits, so a match with 0700 or 0600 rules those
    // out too.
    return static_cast<unsigned>(fs::status(ruta).permissions() & fs::perms::all);
  };
  // Opened on purpose, together with the old files below: without this the test could pass just
  // because the umask was strict.
  fs::permissions(base_, fs::perms(0755));
  for (const char* viejo : {"tomodia-zure.log", "tomodia-zure.log.1", "historial.txt"}) {
    escribir(base_ / viejo, "de antes\n");
    fs::permissions(base_ / viejo, fs::perms(0644));
  }
  auto estudio = crear_estudio(origen_ / "e", 2);
  // Receiving without uploading keeps the .dcm files on disk, where their modes can be checked; an
  // upload would delete them.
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
  // Covers three origins: the ini written by the fixture, the files left at 0644 before the first
  // start, and subidos.txt, created by the upload.
  for (const char* a : {"tomodia-zure.ini", "tomodia-zure.log", "tomodia-zure.log.1",
                        "historial.txt", "subidos.txt"})
    EXPECT_EQ(permisos(base_ / a), 0600u) << a;
}

TEST_F(PuntaAPunta, DesdeUnaCarpetaVigiladaConUnZip) {
  auto estudio = crear_estudio(origen_ / "e", 3);
  auto vigilada = origen_ / "export";
  fs::create_directories(vigilada);
  ASSERT_EQ(
      correr({"zip", "-qj", (vigilada / "examen.zip").string(),
              (estudio.carpeta / "0001.dcm").string(), (estudio.carpeta / "0002.dcm").string(),
              (estudio.carpeta / "0003.dcm").string()})
          .estado,
      0);
  // Copiado hace un rato: pasa la espera de estabilidad.
  fs::last_write_time(vigilada / "examen.zip",
                      fs::file_time_type::clock::now() - std::chrono::seconds(60));
  // Replaces the DICOM settings from SetUp, and has to come before arrancar().
  escribir_config("carpeta", vigilada.string());

  auto p = arrancar();
  ASSERT_TRUE(esperar_procesados(1)) << p->salida();
  EXPECT_TRUE(p->esperar_texto("modo carpeta: no se abre ningún puerto DICOM"));
  EXPECT_TRUE(p->esperar_texto("◆ desde examen.zip: PEREZ, JUAN"));
  EXPECT_EQ(examenes_procesados()[0]["archivos"], 3);

  // El registro impide volver a copiarlo, aunque el ZIP siga ahí.
  terminar(*p);
  auto otra = arrancar();
  // Something that must not happen has no text to wait for, so the program gets a fixed time in
  // which it could have copied the ZIP again.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  // Counts every exam the service knows, processed or not, so an upload that had merely begun
  // would show up as well.
  EXPECT_EQ(svc_.estado()["examenes"].size(), 1u);
  EXPECT_TRUE(dcm_en_la_cola().empty());
  terminar(*otra);
}

// Un motor por carpeta base, en la consola como en la ventana: el segundo no arranca y dice por
// qué; otra carpeta base (otra copia portátil) sí corre, y --info, que solo mira, también.
TEST_F(PuntaAPunta, DosConsolasSobreLaMismaCarpetaBase) {
  const fs::path vigilada = origen_ / "vigilada";
  fs::create_directories(vigilada);
  escribir_config("carpeta", vigilada.string());
  auto primera = arrancar();

  OpcionesProceso op;
  poner_casa(op, home_.ruta());
  op.limite = std::chrono::seconds(20);
  auto segunda = correr({ejecutable_tomodia(), "--consola"}, op);
  EXPECT_EQ(segunda.estado, 1) << segunda.salida << segunda.error;
  EXPECT_NE(segunda.error.find("✗ Tomodia Vavo ya está funcionando con la carpeta " +
                               zure::utf8_de_ruta(base_)),
            std::string::npos)
      << segunda.error;
  EXPECT_EQ(correr({ejecutable_tomodia(), "--consola", "--solo-recibir"}, op).estado, 1);
  EXPECT_EQ(correr({ejecutable_tomodia(), "--info"}, op).estado, 0);

  CarpetaTemporal otra_casa("consola-otra");
  const fs::path otra_base = base_de_usuario(otra_casa.ruta());
  fs::create_directories(otra_base);
  fs::copy_file(base_ / "tomodia-zure.ini", otra_base / "tomodia-zure.ini");
  OpcionesProceso op_otra;
  poner_casa(op_otra, otra_casa.ruta());
  Proceso otra({ejecutable_tomodia(), "--consola"}, op_otra);
  EXPECT_TRUE(otra.esperar_texto("(Ctrl+C para salir)", std::chrono::seconds(20))) << otra.error();
  terminar(otra);

  // Terminada la primera, la carpeta base queda libre.
  terminar(*primera);
  auto despues = arrancar();
  terminar(*despues);
}

TEST_F(PuntaAPunta, UnFalloPasajeroSeReintentaYSube) {
  // Without "veces" the failure is spent on one call, so the first POST gets 503 and the retry
  // goes through. It is set before arrancar() so that no upload can slip in ahead of it.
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
  // The totals count attempts, not studies: the same study adds one failure and then one upload.
  EXPECT_TRUE(p->esperar_texto("(1 subidos, 1 fallidos en esta sesión)"));
}

TEST_F(PuntaAPunta, SinEspacioEnLaCuentaSeDetieneLaColaYSeReanuda) {
  svc_.falla("POST", "/api/v1/exams", {{"tipo", "status"}, {"status", 402}});
  auto uno = crear_estudio(origen_ / "uno", 1);
  auto dos = crear_estudio(origen_ / "dos", 1);
  auto p = arrancar();
  enviar(uno.carpeta);
  enviar(dos.carpeta);
  ASSERT_TRUE(p->esperar_texto("✗ la cuenta no tiene espacio (402)", ESPERA_SUBIDA)) << p->salida();
  EXPECT_TRUE(
      p->esperar_texto("  La cola queda intacta. Se reanuda sola cuando esto se resuelva."));
  // La cola espera: no se vuelve a pedir nada en cada pasada.
  std::this_thread::sleep_for(std::chrono::seconds(15));
  EXPECT_EQ(svc_.peticiones("POST", "/api/v1/exams").size(), 1u);
  // A los 30 s se prueba de nuevo y sube todo sin reiniciar.
  ASSERT_TRUE(esperar_procesados(2)) << p->salida();
  // El servicio da por procesado el examen antes de que el programa borre lo que mandó.
  EXPECT_TRUE(
      esperar_hasta([&] { return dcm_en_la_cola().empty(); }, std::chrono::seconds(10), 200ms))
      << p->salida();
  terminar(*p);
}

TEST_F(PuntaAPunta, UnEstudioDemasiadoGrandeQuedaMarcadoYNoSeReintentaNunca) {
  // Just one 413 is prepared, so a retry would be accepted by the service and seen as a second
  // POST in the count at the end.
  svc_.falla("POST", "/api/v1/exams", {{"tipo", "status"}, {"status", 413}});
  auto estudio = crear_estudio(origen_ / "e", 2);
  auto p = arrancar();
  enviar(estudio.carpeta);
  ASSERT_TRUE(p->esperar_texto("✗ rechazado: el examen es más grande", ESPERA_SUBIDA))
      << p->salida();
  EXPECT_TRUE(fs::exists(spool_ / estudio.uid / "RECHAZADO.txt"));
  terminar(*p);

  // Otra corrida: se anuncia y no se intenta.
  auto otra = arrancar({"--subir-cola"});
  ASSERT_TRUE(otra->esperar_texto("lo rechazó el servidor. el examen es más grande",
                                  std::chrono::seconds(20)))
      << otra->salida();
  std::this_thread::sleep_for(std::chrono::seconds(6));
  terminar(*otra);
  // The service lives through both runs, so this single request is the one refused in the first
  // run.
  EXPECT_EQ(svc_.peticiones("POST", "/api/v1/exams").size(), 1u);
  EXPECT_EQ(dcm_en_la_cola().size(), 2u);
}

TEST_F(PuntaAPunta, LosEstudiosQueYaEstabanEsperanHastaSubirCola) {
  auto estudio = crear_estudio(origen_ / "e", 2);
  {
    // The block destroys this process before the next one starts on the same port and queue.
    auto p = arrancar({"--solo-recibir"});
    enviar(estudio.carpeta);
    ASSERT_TRUE(p->esperar_texto("(modo solo-recibir)", std::chrono::seconds(20))) << p->salida();
    terminar(*p);
  }
  EXPECT_EQ(dcm_en_la_cola().size(), 2u) << "solo recibir guarda y no sube";
  EXPECT_TRUE(svc_.peticiones("POST", "/api/v1/exams").empty());

  // Started without --subir-cola, so the two files left by the first run count as old and must
  // wait for permission.
  auto p = arrancar();
  ASSERT_TRUE(
      p->esperar_texto("⏸ 1 estudio(s) estaban en la cola de antes y NO se van a subir solos."));
  ASSERT_TRUE(
      p->esperar_texto("ya estaba en la cola al abrir el programa.", std::chrono::seconds(20)));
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
  // The text announces the upload; the pause gives the transfer time to reach the point where the
  // service stalls it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto inicio = std::chrono::steady_clock::now();
  terminar(*p);
  // The stall lasts 60 s, so leaving in under 5 s shows that the signal cuts the transfer instead
  // of waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(5));
  // An upload cut by the user is not a failure, so both totals stay at zero.
  EXPECT_TRUE(p->esperar_texto("cerrando… (0 subidos, 0 fallidos en esta sesión)"));
  EXPECT_EQ(dcm_en_la_cola().size(), 4u);

  auto otra = arrancar({"--subir-cola"});
  ASSERT_TRUE(esperar_procesados(1)) << otra->salida();
  terminar(*otra);
  // Takes unprocessed exams too, so a leftover from the interrupted attempt would make the size 2.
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
  poner_casa(op, home_.ruta());
  auto r = correr({ejecutable_tomodia(), "--consola"}, op);
  EXPECT_EQ(r.estado, 1);
  EXPECT_NE(r.salida.find("No se pudo abrir el puerto " + std::to_string(puerto_)),
            std::string::npos)
      << r.salida << r.error;
#ifndef _WIN32
  // Y quién lo tiene.
  EXPECT_NE(r.salida.find("El puerto " + std::to_string(puerto_) +
                          " ya lo está usando storescp (pid " + std::to_string(ocupa->pid()) + ")"),
            std::string::npos)
      << r.salida;
#endif
}

namespace {

// Un estudio de tres cortes de CT, un informe de dosis y un PDF, con las instancias nombradas para
// que el primer archivo por nombre (el que lee la subida) sea el informe o un corte.
struct EstudioMixto {
  std::string uid;
  fs::path carpeta;
};
// File names on disk are the same in both orders; what changes is the instance UID. With
// informe_primero the dose report gets .1, the PDF .2 and the slices .3 to .5; otherwise the
// slices get .1 to .3, the report .4 and the PDF .5.
EstudioMixto estudio_mixto(const fs::path& carpeta, bool informe_primero,
                           const std::string& paciente = "PEREZ^JUAN") {
  EstudioMixto e{uid_nuevo(), carpeta};
  const std::string base = uid_nuevo();
  int orden = 0;
  auto siguiente = [&] { return base + "." + std::to_string(++orden); };
  Instancia i;
  i.estudio = e.uid;
  i.paciente = paciente;
  // Shares i with the slice loop by reference, so every object keeps the same study and patient
  // and just the instance UID moves on.
  auto otros = [&] {
    i.instancia = siguiente();
    crear_sin_pixeles(carpeta / "dosis.dcm", SinPixeles::informe_de_dosis, i);
    i.instancia = siguiente();
    crear_sin_pixeles(carpeta / "informe.dcm", SinPixeles::pdf, i);
  };
  if (informe_primero) otros();
  for (int k = 1; k <= 3; ++k) {
    i.instancia = siguiente();
    crear_dicom(carpeta / ("corte" + std::to_string(k) + ".dcm"), i);
  }
  if (!informe_primero) otros();
  return e;
}

// El examen procesado de ese estudio; un objeto vacío si no está.
json examen_de(const std::vector<json>& examenes, const std::string& uid) {
  for (const auto& x : examenes)
    if (x["uid"] == uid) return x;
  // Lets callers test contains("zip") and fail with a readable message instead of an exception.
  return json::object();
}

}  // namespace

TEST_F(PuntaAPunta, CortesConInformeDeDosisYPdfSubenEnterosEnLosDosOrdenes) {
  auto primero = estudio_mixto(origen_ / "informe-primero", true);
  auto despues = estudio_mixto(origen_ / "informe-despues", false);
  auto p = arrancar();
  enviar(primero.carpeta);
  enviar(despues.carpeta);
  ASSERT_TRUE(esperar_procesados(2)) << p->salida();
  for (const auto& e : {primero, despues}) {
    auto x = examen_de(examenes_procesados(), e.uid);
    ASSERT_TRUE(x.contains("zip")) << e.carpeta;
    EXPECT_EQ(x["archivos"], 5) << e.carpeta;
    EXPECT_EQ(datos_del_zip(x["zip"].get<std::string>()), datos_de(e.carpeta)) << e.carpeta;
    // The body arrives as JSON text inside the JSON state, hence the second parse. The DICOM caret
    // between family and given name becomes a comma: PEREZ^JUAN turns into "PEREZ, JUAN".
    EXPECT_EQ(json::parse(x["cuerpo"].get<std::string>())["patient_name"], "PEREZ, JUAN");
  }
  EXPECT_TRUE(dcm_en_la_cola().empty());
  // A failed attempt that later succeeded would satisfy everything above; the absence of the mark
  // shows there was none.
  EXPECT_EQ(p->salida().find("✗"), std::string::npos) << p->salida();
  terminar(*p);
}

TEST_F(PuntaAPunta, CortesConInformeDeDosisYPdfDesdeUnaCarpetaVigiladaYUnZip) {
  auto vigilada = origen_ / "export";
  // The loose studies sit one level below the watched folder, so finding them requires going into
  // subfolders.
  auto sueltos_a = estudio_mixto(vigilada / "a", true);
  auto sueltos_b = estudio_mixto(vigilada / "b", false);
  auto en_zip_a = estudio_mixto(origen_ / "zip-a", true);
  auto en_zip_b = estudio_mixto(origen_ / "zip-b", false);
  // Con una carpeta por estudio adentro, como exportan los equipos.
  OpcionesProceso en_origen;
  // zip runs from origen_ so that the entries are stored under the relative paths zip-a/ and
  // zip-b/.
  en_origen.carpeta = origen_.ruta();
  ASSERT_EQ(correr({"zip", "-qr", (vigilada / "examen.zip").string(), "zip-a", "zip-b"}, en_origen)
                .estado,
            0);
  // Copiado hace un rato: pasa la espera de estabilidad.
  for (const auto& f : fs::recursive_directory_iterator(vigilada))
    cambiar_hora(f.path(), fs::file_time_type::clock::now() - std::chrono::seconds(60));
  escribir_config("carpeta", vigilada.string());

  auto p = arrancar();
  // Two loose studies plus two inside one ZIP: a single archive has to be split into its separate
  // studies.
  ASSERT_TRUE(esperar_procesados(4)) << p->salida();
  for (const auto& e : {sueltos_a, sueltos_b, en_zip_a, en_zip_b}) {
    auto x = examen_de(examenes_procesados(), e.uid);
    ASSERT_TRUE(x.contains("zip")) << e.carpeta;
    EXPECT_EQ(x["archivos"], 5) << e.carpeta;
    EXPECT_EQ(datos_del_zip(x["zip"].get<std::string>()), datos_de(e.carpeta)) << e.carpeta;
  }
  EXPECT_EQ(p->salida().find("✗"), std::string::npos) << p->salida();
  terminar(*p);
}

TEST_F(PuntaAPunta, NombresEnOtrosJuegosDeCaracteresLleganBienAlServicio) {
  struct Caso {
    const char* juego;  // vacío: sin Specific Character Set
    std::string bytes;
    std::string esperado;
  };
  // The first name is cut into two literals because a hex escape takes every hex digit that
  // follows: \xD1 joined to the E of "EZ" would be read as \xD1E. In the last case the name starts
  // with "=", so its alphabetic group is empty and the expected text comes from the ideographic
  // one.
  const Caso casos[] = {
      {"",
       "NU\xD1"
       "EZ^JOS\xC9",
       "NUÑEZ, JOSÉ"},  // Latin-1 sin declarar
      {"ISO_IR 144", "\xB8\xD2\xD0\xDD\xDE\xD2^\xB8\xD2\xD0\xDD", "Иванов, Иван"},
      {"GB18030", "\xCD\xF5^\xD0\xA1\xB6\xAB", "王, 小东"},
      {"\\ISO 2022 IR 87", "=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B", "山田, 太郎"},
  };
  // Keyed by UID because the exams need not come back in the order they were sent.
  std::map<std::string, std::string> por_estudio;
  int n = 0;
  for (const auto& c : casos) {
    Instancia i;
    i.paciente = c.bytes;
    if (*c.juego) i.extra["SpecificCharacterSet"] = c.juego;
    auto e = crear_estudio(origen_ / std::to_string(++n), 1, i);
    por_estudio[e.uid] = c.esperado;
  }
  auto p = arrancar();
  for (int k = 1; k <= n; ++k) enviar(origen_ / std::to_string(k));
  ASSERT_TRUE(esperar_procesados(por_estudio.size())) << p->salida();
  for (const auto& x : examenes_procesados()) {
    // at() throws for a UID that was never sent, which fails the test, where operator[] would
    // quietly add an empty name.
    auto esperado = por_estudio.at(x["uid"].get<std::string>());
    EXPECT_EQ(json::parse(x["cuerpo"].get<std::string>())["patient_name"], esperado);
    // The arrival line was printed before the upload, so a short limit is enough.
    EXPECT_TRUE(p->esperar_texto("◆ entrando: " + esperado, std::chrono::seconds(1))) << esperado;
    EXPECT_EQ(leer(spool_ / x["uid"].get<std::string>() / "ficha.txt"),
              con_fin_de_linea(esperado + "\nenviado por el equipo (DICOM)\n"));
  }
  auto historial = leer(base_ / "historial.txt");
  for (const auto& [uid, esperado] : por_estudio)
    EXPECT_NE(historial.find("\t" + esperado + "\t1\thttps://"), std::string::npos) << historial;
  auto registro = leer(base_ / "tomodia-zure.log");
  // Checks the whole log, since one raw byte from a name copied without conversion would make it
  // invalid; the console output gets the same check.
  EXPECT_TRUE(zure::es_utf8_valido(registro));
  EXPECT_TRUE(zure::es_utf8_valido(p->salida()));
  terminar(*p);
}

namespace {

// Una falla del servicio durante la subida, y cuándo llega la segunda parte del estudio.
struct FallaDeSubida {
  const char* nombre;
  const char* metodo;
  const char* ruta;
  json detalle;
  const char* linea;  // lo que dice la consola al fallar
  // La segunda parte: nuevas instancias que llegan mientras se reintenta (true), o las mismas del
  // mismo tamaño con otros UID después de subida la primera (false, la falla va con ella).
  bool segunda_mientras_reintenta;
  std::size_t envios_esperados;  // PUT al almacenamiento
};

// Para que ctest y gtest muestren el nombre del caso y no sus bytes.
void PrintTo(const FallaDeSubida& c, std::ostream* os) {
  *os << c.nombre;
}

class FallasDelServicio : public PuntaAPunta,
                          public ::testing::WithParamInterface<FallaDeSubida> {};

}  // namespace

TEST_P(FallasDelServicio, CadaInstanciaRecibidaLlegaUnaSolaVez) {
  const auto& c = GetParam();
  auto primera = crear_estudio(origen_ / "a", 4);
  auto enviados = dcm_de(primera.carpeta);
  fs::path segunda = origen_ / "b";
  if (c.segunda_mientras_reintenta) {
    Instancia i;
    i.estudio = primera.uid;
    crear_estudio(segunda, 3, i);
  } else {
    fs::create_directories(segunda);
    for (const auto& f : enviados) {
      fs::copy_file(f, segunda / f.filename());
      otra_instancia(segunda / f.filename());
    }
  }
  for (const auto& f : dcm_de(segunda)) enviados.push_back(f);

  if (c.segunda_mientras_reintenta) svc_.falla(c.metodo, c.ruta, c.detalle);
  auto p = arrancar();
  enviar(primera.carpeta);
  if (c.segunda_mientras_reintenta) {
    ASSERT_TRUE(p->esperar_texto(c.linea, ESPERA_SUBIDA)) << p->salida();
    // Lo que se acusó recibido no se borró por la falla.
    EXPECT_GE(dcm_en_la_cola().size(), 4u);
  } else {
    ASSERT_TRUE(esperar_instancias(primera.uid, 4)) << p->salida();
    ASSERT_TRUE(p->esperar_texto("✓ subido — 4 archivos")) << p->salida();
    svc_.falla(c.metodo, c.ruta, c.detalle);
  }
  enviar(segunda);
  if (!c.segunda_mientras_reintenta) {
    ASSERT_TRUE(p->esperar_texto(c.linea, ESPERA_SUBIDA)) << p->salida();
    EXPECT_EQ(dcm_en_la_cola().size(), 4u) << "nada se borra por un «ya lo tengo» sin entregar";
  }
  ASSERT_TRUE(esperar_instancias(primera.uid, 7)) << p->salida();
  EXPECT_TRUE(
      esperar_hasta([&] { return dcm_en_la_cola().empty(); }, std::chrono::seconds(15), 200ms))
      << p->salida();
  una_vez_cada_una(primera.uid, enviados);
  EXPECT_EQ(svc_.peticiones("PUT", "/almacen/").size(), c.envios_esperados) << p->salida();
  terminar(*p);
}

INSTANTIATE_TEST_SUITE_P(
    PuntaAPunta, FallasDelServicio,
    ::testing::Values(
        // Procesado en el servicio, pero la respuesta no llega: el reintento va directo al
        // procesado con el mismo ZIP y no toca lo que llegó después.
        FallaDeSubida{"respuesta_perdida", "POST", "/api/v1/exams/ex-",
                      json{{"tipo", "perder_respuesta"}}, "✗ falló: se cortó la conexión", true, 2},
        FallaDeSubida{"duplicado_del_mismo_tamano", "POST", "/api/v1/exams",
                      json{{"tipo", "duplicado_por_tamano"}}, "nunca se mandaron desde este equipo",
                      false, 2},
        FallaDeSubida{"almacen_que_redirige", "PUT", "/almacen/",
                      json{{"tipo", "status"}, {"status", 307}},
                      "✗ falló: almacenamiento → 307: redirige a", true, 3},
        // La cuenta sin espacio al procesar: el ZIP ya está en el almacenamiento y no se
        // vuelve a mandar cuando se resuelve.
        FallaDeSubida{"sin_espacio_al_procesar", "POST", "/api/v1/exams/ex-",
                      json{{"tipo", "status"}, {"status", 402}},
                      "✗ la cuenta no tiene espacio (402)", true, 2}),
    [](const ::testing::TestParamInfo<FallaDeSubida>& i) { return std::string(i.param.nombre); });

// El programa muere (SIGKILL) mientras el servicio procesa. Al volver, el ZIP que ya estaba en el
// almacenamiento no se manda otra vez, y las instancias que llegan entonces suben como otra parte.
TEST_F(PuntaAPunta, MuertoMientrasProcesaYAlVolverLlegaMas) {
  svc_.falla("POST", "/api/v1/exams/ex-", {{"tipo", "demora"}, {"segundos", 4}});
  auto primera = crear_estudio(origen_ / "a", 5);
  Instancia i;
  i.estudio = primera.uid;
  auto segunda = crear_estudio(origen_ / "b", 3, i);
  auto enviados = dcm_de(primera.carpeta);
  for (const auto& f : dcm_de(segunda.carpeta)) enviados.push_back(f);

  auto p = arrancar();
  enviar(primera.carpeta);
  ASSERT_TRUE(p->esperar_texto("  procesando en el servidor…", ESPERA_SUBIDA)) << p->salida();
  p->senal(SIGKILL);
  ASSERT_TRUE(p->esperar(std::chrono::seconds(10)).has_value());

  auto otra = arrancar({"--subir-cola"});
  enviar(segunda.carpeta);
  ASSERT_TRUE(esperar_instancias(primera.uid, 8)) << otra->salida();
  EXPECT_TRUE(
      esperar_hasta([&] { return dcm_en_la_cola().empty(); }, std::chrono::seconds(15), 200ms))
      << otra->salida();
  una_vez_cada_una(primera.uid, enviados);
  EXPECT_EQ(svc_.peticiones("PUT", "/almacen/").size(), 2u) << otra->salida();
  EXPECT_TRUE(otra->esperar_texto("el ZIP ya llegó a Tomodia en un intento anterior"));
  terminar(*otra);
}

// Un estudio sube con tres cortes y se exporta otra vez con más, en un ZIP y suelto: suben solo los
// cortes nuevos, una vez cada uno; exportado de nuevo con los mismos, no sube nada más.
TEST_F(PuntaAPunta, UnaReexportacionConMasImagenesSubeSoloLasNuevas) {
  auto vigilada = origen_ / "export";
  auto v1 = crear_estudio(vigilada / "v1", 3);
  auto hace_un_rato = [&] {
    for (const auto& f : fs::recursive_directory_iterator(vigilada))
      cambiar_hora(f.path(), fs::file_time_type::clock::now() - std::chrono::seconds(60));
  };
  // Los cortes que se agregan: mismo estudio, instancias nuevas.
  auto nuevos = [&](const fs::path& carpeta, int desde, int n) {
    for (int k = desde; k < desde + n; ++k) {
      Instancia i;
      i.estudio = v1.uid;
      i.instancia = uid_nuevo();
      crear_dicom(carpeta / ("N" + std::to_string(k) + ".dcm"), i);
    }
  };
  // El ZIP se arma aquí y no con zip(1): en Windows sería un programa de Linux con rutas de
  // Windows. Se escribe afuera y se mueve entero, como lo deja zip(1).
  auto zip_de = [&](const fs::path& carpeta, const fs::path& destino) {
    std::vector<EntradaCruda> entradas;
    for (const auto& f : fs::directory_iterator(carpeta))
      if (f.path().extension() == ".dcm")
        entradas.emplace_back(zure::utf8_de_ruta(f.path().filename()), leer(f.path()));
    const auto armando = origen_ / destino.filename();
    zip_a_mano(armando, entradas);
    fs::rename(armando, destino);
  };
  hace_un_rato();
  escribir_config("carpeta", vigilada.string());
  auto p = arrancar();
  ASSERT_TRUE(esperar_procesados(1)) << p->salida();

  // v2, en un ZIP: los tres de antes y tres nuevos.
  CarpetaTemporal v2("v2");
  for (const auto& f : fs::directory_iterator(v1.carpeta))
    fs::copy_file(f.path(), v2 / f.path().filename());
  nuevos(v2.ruta(), 0, 3);
  zip_de(v2.ruta(), vigilada / "reexporta_v2.zip");
  hace_un_rato();
  ASSERT_TRUE(esperar_procesados(2)) << p->salida();

  // v3, suelto: los seis y dos nuevos más.
  fs::create_directories(vigilada / "v3");
  for (const auto& f : fs::directory_iterator(v2.ruta()))
    fs::copy_file(f.path(), vigilada / "v3" / f.path().filename(), fs::copy_options::none);
  nuevos(vigilada / "v3", 3, 2);
  hace_un_rato();
  ASSERT_TRUE(esperar_procesados(3)) << p->salida();

  // Los mismos ocho otra vez, en otro ZIP: nada.
  zip_de(vigilada / "v3", vigilada / "igual.zip");
  hace_un_rato();
  std::this_thread::sleep_for(std::chrono::seconds(8));

  auto examenes = examenes_procesados();
  ASSERT_EQ(examenes.size(), 3u) << p->salida();
  EXPECT_EQ(examenes[0]["archivos"], 3);
  EXPECT_EQ(examenes[1]["archivos"], 3);
  EXPECT_EQ(examenes[2]["archivos"], 2);
  // Cada corte de v3 está en el servicio exactamente una vez.
  std::multiset<std::string> en_el_servicio;
  for (const auto& e : examenes)
    for (auto& d : datos_del_zip(e["zip"].get<std::string>())) en_el_servicio.insert(d);
  EXPECT_EQ(en_el_servicio, datos_de(vigilada / "v3"));
  EXPECT_TRUE(dcm_en_la_cola().empty());
  terminar(*p);
}

// Un corte dañado entre otros sanos no hace que el servicio rechace el estudio: se aparta en la
// entrada, con un aviso que nombra el archivo, y el resto sube. Y un archivo que se está
// escribiendo (se cortó a la mitad y sigue después de una pausa) sube entero.
TEST_F(PuntaAPunta, UnCorteDanadoSeApartaYUnoAMedioEscribirSubeEntero) {
  auto vigilada = origen_ / "export";
  auto e = crear_estudio(origen_ / "e", 3);
  fs::create_directories(vigilada / "e");
  for (const auto& f : fs::directory_iterator(e.carpeta))
    fs::copy_file(f.path(), vigilada / "e" / f.path().filename());
  std::string danado = leer(e.carpeta / "0002.dcm");
  danado[danado.find(std::string("\xE0\x7F\x10\x00", 4)) + 4] = '\x01';
  escribir(vigilada / "e" / "0002.dcm", danado);
  // El otro estudio: un archivo a medio escribir.
  Instancia i;
  i.estudio = uid_nuevo();
  i.instancia = uid_nuevo();
  i.paciente = "LOPEZ^ANA";
  const std::string entero = leer(crear_dicom(origen_ / "w.dcm", i));
  escribir(vigilada / "w.dcm", entero.substr(0, entero.size() / 2));
  for (const auto& f : fs::recursive_directory_iterator(vigilada))
    cambiar_hora(f.path(), fs::file_time_type::clock::now() - std::chrono::seconds(60));
  escribir_config("carpeta", vigilada.string());

  auto p = arrancar();
  ASSERT_TRUE(esperar_procesados(1)) << p->salida();
  EXPECT_TRUE(
      p->esperar_texto("0002.dcm no se toma: el archivo está dañado más allá de la "
                       "cabecera (PEREZ, JUAN, estudio " +
                       e.uid + "); el resto del estudio se toma igual."))
      << p->salida();
  auto x = examen_de(examenes_procesados(), e.uid);
  EXPECT_EQ(x["archivos"], 2);
  // El que escribe siguió después de una pausa de más de una pasada.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_EQ(examenes_procesados().size(), 1u);
  escribir(vigilada / "w.dcm", entero);
  cambiar_hora(vigilada / "w.dcm", fs::file_time_type::clock::now() - std::chrono::seconds(10));
  ASSERT_TRUE(esperar_procesados(2)) << p->salida();
  auto w = examen_de(examenes_procesados(), i.estudio);
  ASSERT_TRUE(w.contains("zip"));
  EXPECT_EQ(datos_del_zip(w["zip"].get<std::string>()),
            std::multiset<std::string>{datos_sin_meta(origen_ / "w.dcm")});
  terminar(*p);
}

// Un archivo que cambia después de copiado y antes de que su estudio suba: sube la versión nueva, y
// una sola vez.
TEST_F(PuntaAPunta, UnArchivoQueCambiaAntesDeSubirSubeEnSuVersionNueva) {
  auto vigilada = origen_ / "export";
  Instancia i;
  i.estudio = uid_nuevo();
  i.instancia = uid_nuevo();
  auto antes = crear_dicom(vigilada / "IM1.dcm", i);
  cambiar_hora(antes, fs::file_time_type::clock::now() - std::chrono::seconds(60));
  i.extra["StudyDescription"] = "corregido";
  const auto nueva = crear_dicom(origen_ / "nueva.dcm", i);
  escribir_config("carpeta", vigilada.string(), "si", 12);

  auto p = arrancar();
  ASSERT_TRUE(esperar_hasta([&] { return fs::exists(spool_ / i.estudio / (i.instancia + ".dcm")); },
                            std::chrono::seconds(20), 100ms));
  // Reescrito en su lugar: copy_file con overwrite_existing de libstdc++ en Windows da «File
  // exists» entre dos archivos distintos de la misma unidad.
  escribir(vigilada / "IM1.dcm", leer(nueva));
  cambiar_hora(vigilada / "IM1.dcm", fs::file_time_type::clock::now() - std::chrono::seconds(10));
  ASSERT_TRUE(esperar_procesados(1)) << p->salida();
  auto x = examen_de(examenes_procesados(), i.estudio);
  ASSERT_TRUE(x.contains("zip"));
  EXPECT_EQ(datos_del_zip(x["zip"].get<std::string>()),
            std::multiset<std::string>{datos_sin_meta(nueva)});
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_EQ(examenes_procesados().size(), 1u);
  terminar(*p);
}
