// La subida de un estudio contra el servicio local, por TLS real.

#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "comun/dicom_prueba.hpp"
#include "comun/servicio_prueba.hpp"
#include "comun/tmpfs.hpp"
#include "comun/utilidades.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/http.hpp"
#include "tomodia_zure/interrupcion.hpp"
#include "tomodia_zure/nube/nube.hpp"
#include "tomodia_zure/version.hpp"

using namespace zure;
using namespace prueba;
using nlohmann::json;

namespace {

struct EnCola {
  fs::path carpeta;
  std::vector<fs::path> archivos;
};

// Lo que queda en la cola, en orden: "<clave>.zip", "<clave>/<archivo>"…
std::vector<std::string> contenido(const fs::path& cola) {
  std::vector<std::string> r;
  for (const auto& e : fs::recursive_directory_iterator(cola))
    r.push_back(fs::relative(e.path(), cola).generic_string());
  std::sort(r.begin(), r.end());
  return r;
}

}  // namespace

class Subida : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    servicio_ = new ServicioDePrueba();
    modelo_ = new CarpetaTemporal("modelo");
    Instancia base;
    base.extra = {{"StudyDescription", "Maxilar"},
                  {"StudyDate", "20240105"},
                  {"PatientID", "77"},
                  {"PatientBirthDate", "19850101"}};
    // El primero sin preámbulo ni meta, como los que copia la entrada por carpeta.
    auto e = crear_estudio(modelo_->ruta(), 3, base);
    uid_ = new std::string(e.uid);
    Instancia sin_meta = base;
    sin_meta.estudio = e.uid;
    sin_meta.instancia = uid_nuevo();
    sin_meta.meta = false;
    crear_dicom(modelo_->ruta() / "0000.dcm", sin_meta);
  }
  static void TearDownTestSuite() {
    delete servicio_;
    delete modelo_;
    delete uid_;
  }

  void SetUp() override {
    EST.volver_al_inicio();
    interrupcion() = false;
    limites_de_nube() = LimitesDeNube{};
    servicio_->reiniciar();
    http::poner_ca_extra(servicio_->ca());
  }
  void TearDown() override {
    interrupcion() = false;
    limites_de_nube() = LimitesDeNube{};
    http::poner_ca_extra({});
  }

  // Una copia del estudio modelo en la cola, con su ficha.
  EnCola estudio() {
    EnCola e{cola / *uid_, {}};
    fs::create_directories(e.carpeta);
    for (const auto& a : fs::directory_iterator(modelo_->ruta())) {
      fs::copy_file(a.path(), e.carpeta / a.path().filename());
      e.archivos.push_back(e.carpeta / a.path().filename());
    }
    std::sort(e.archivos.begin(), e.archivos.end());
    escribir_ficha(e.carpeta, "PEREZ, JUAN", ORIGEN_DICOM);
    return e;
  }

  ResultadoSubida subir_a(const EnCola& e, const std::string& api_url) {
    return subir(e.carpeta, e.archivos, servicio_->clave(), api_url);
  }
  ResultadoSubida subir_(const EnCola& e) { return subir_a(e, servicio_->api_url()); }

  // Todo en la cola: el ZIP, los archivos y la ficha; con `enviado`, la nota de que el ZIP ya
  // llegó al almacenamiento.
  std::vector<std::string> todo(const EnCola& e, bool enviado = false) {
    std::vector<std::string> r{*uid_ + ".zip"};
    r.push_back(*uid_);
    for (const auto& a : e.archivos) r.push_back(*uid_ + "/" + a.filename().string());
    r.push_back(*uid_ + "/ficha.txt");
    if (enviado) r.push_back(*uid_ + "/envio.txt");
    std::sort(r.begin(), r.end());
    return r;
  }
  // Lo que queda tras una subida: la ficha, que el motor lee para el historial, y la nota de lo
  // que Tomodia ya reconoció.
  std::vector<std::string> tras_subir() const {
    return {*uid_, *uid_ + "/entregados.txt", *uid_ + "/ficha.txt"};
  }

  static ServicioDePrueba* servicio_;
  static CarpetaTemporal* modelo_;
  static std::string* uid_;
  CarpetaTemporal cola;
  CapturaDeLog registro;
};

ServicioDePrueba* Subida::servicio_ = nullptr;
CarpetaTemporal* Subida::modelo_ = nullptr;
std::string* Subida::uid_ = nullptr;

TEST_F(Subida, SubeProcesaYBorraLoEnviado) {
  auto e = estudio();
  auto r = subir_(e);
  EXPECT_FALSE(r.duplicado);
  EXPECT_EQ(r.files_extracted, 4);
  EXPECT_EQ(r.viewer_url, servicio_->base() + "/visor/ex-000001");
  EXPECT_EQ(r.respuesta["files_extracted"], 4);

  EXPECT_EQ(contenido(cola.ruta()), tras_subir());

  auto estado = servicio_->estado();
  ASSERT_EQ(estado["examenes"].size(), 1u);
  const auto& ex = estado["examenes"][0];
  EXPECT_TRUE(ex["procesado"]);
  auto registro_enviado = nlohmann::ordered_json::parse(ex["cuerpo"].get<std::string>());
  std::vector<std::string> claves;
  for (auto it = registro_enviado.begin(); it != registro_enviado.end(); ++it)
    claves.push_back(it.key());
  EXPECT_EQ(claves, (std::vector<std::string>{"name", "exam_type", "patient_name", "patient_id",
                                              "upload_mode", "zip_size_bytes", "source_study_uid",
                                              "birth_date", "reason"}));
  EXPECT_EQ(registro_enviado["name"], "Maxilar 20240105");
  EXPECT_EQ(registro_enviado["patient_name"], "PEREZ, JUAN");
  EXPECT_EQ(registro_enviado["source_study_uid"], *uid_);
  EXPECT_EQ(registro_enviado["birth_date"], "1985-01-01");
  EXPECT_EQ(registro_enviado["zip_size_bytes"], ex["bytes"]);

  // El ZIP que llegó: entradas almacenadas, en orden de nombre, sin la ficha.
  int err = 0;
  zip_t* z = zip_open(ex["zip"].get<std::string>().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(z, nullptr);
  std::vector<std::string> entradas;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    entradas.push_back(st.name);
    EXPECT_EQ(st.comp_method, ZIP_CM_STORE);
  }
  zip_discard(z);
  EXPECT_EQ(entradas, (std::vector<std::string>{"0000.dcm", "0001.dcm", "0002.dcm", "0003.dcm"}));

  // Cabeceras de cada llamada: la URL firmada no recibe credencial ni agente del programa, y el
  // cuerpo va con su largo, nunca por trozos.
  auto crear = servicio_->peticiones("POST", "/api/v1/exams");
  ASSERT_EQ(crear.size(), 2u) << estado.dump(1);  // crear y procesar
  for (const auto& p : crear) {
    EXPECT_TRUE(p["authorization"]);
    EXPECT_EQ(p["user_agent"], "Tomodia-Vavo/" + std::string(zure::VERSION));
  }
  EXPECT_EQ(crear[0]["content_type"], "application/json");
  EXPECT_EQ(crear[1]["ruta"], "/api/v1/exams/ex-000001/procesar");
  EXPECT_EQ(crear[1]["content_type"], "");
  auto put = servicio_->peticiones("PUT", "/almacen/");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_FALSE(put[0]["authorization"]);
  EXPECT_EQ(put[0]["user_agent"], "");
  EXPECT_EQ(put[0]["content_type"], "application/zip");
  EXPECT_EQ(put[0]["content_length"], std::to_string(ex["bytes"].get<std::uint64_t>()));
  EXPECT_EQ(put[0]["transfer_encoding"], "");

  auto lineas = registro.textos();
  std::vector<std::string> esperadas{"  comprimiendo 4 archivos…", "  creando examen (0 MB)…",
                                     "  paciente: PEREZ, JUAN", "  subiendo…",
                                     "  procesando en el servidor…"};
  EXPECT_EQ(lineas, esperadas);
  EXPECT_EQ(EST.actividad(), (Actividad{*uid_, "procesando en el servidor", std::nullopt}));
}

TEST_F(Subida, RechazosClasificadosSinBorrarNada) {
  auto e = estudio();
  struct Caso {
    const char* metodo;
    const char* ruta;
    int status;
    bool permanente, global;
  } casos[] = {
      {"POST", "/api/v1/exams", 400, true, false},
      {"POST", "/api/v1/exams", 401, true, true},
      {"POST", "/api/v1/exams", 402, true, true},
      {"POST", "/api/v1/exams", 403, true, true},
      {"POST", "/api/v1/exams", 413, true, false},
      {"POST", "/api/v1/exams", 422, true, false},
      {"POST", "/api/v1/exams", 500, false, false},
      {"POST", "/api/v1/exams", 503, false, false},
      {"POST", "/api/v1/exams/ex-", 403, true, true},  // procesar
      {"POST", "/api/v1/exams/ex-", 422, true, false},
      // El almacenamiento siempre se reintenta, diga lo que diga.
      {"PUT", "/almacen/", 403, false, false},
      {"PUT", "/almacen/", 413, false, false},
      // Una redirección no guardó nada: no es un envío hecho.
      {"PUT", "/almacen/", 307, false, false},
      {"PUT", "/almacen/", 302, false, false},
  };
  for (const auto& c : casos) {
    std::string nombre = std::string(c.metodo) + " " + c.ruta + " " + std::to_string(c.status);
    servicio_->falla(c.metodo, c.ruta, {{"tipo", "status"}, {"status", c.status}});
    try {
      subir_(e);
      ADD_FAILURE() << nombre << ": no falló";
    } catch (const ErrorDeSubida& err) {
      EXPECT_EQ(err.status, c.status) << nombre;
      EXPECT_EQ(err.permanente, c.permanente) << nombre;
      EXPECT_EQ(err.global_, c.global) << nombre;
      if (std::string(c.metodo) == "PUT") {
        EXPECT_EQ(
            std::string(err.what()).rfind("almacenamiento → " + std::to_string(c.status) + ": ", 0),
            0u)
            << err.what();
        // El cuerpo del rechazo repetía la URL firmada: su consulta no aparece.
        EXPECT_EQ(std::string(err.what()).find("firma="), std::string::npos) << err.what();
      }
    }
    // Un rechazo al procesar deja anotado que el ZIP ya está en el almacenamiento: el intento
    // siguiente no lo vuelve a mandar. Se quita la nota para que el caso siguiente empiece desde
    // la creación.
    const bool al_procesar = std::string(c.ruta) == "/api/v1/exams/ex-";
    EXPECT_EQ(contenido(cola.ruta()), todo(e, al_procesar)) << nombre;
    fs::remove(e.carpeta / "envio.txt");
  }
  // El ZIP se armó una vez y se reutilizó en cada intento.
  EXPECT_EQ(registro.cuantas("comprimiendo"), 1u);
  EXPECT_EQ(registro.cuantas("reanudando una subida anterior"), 5u);
}

TEST_F(Subida, UnaSubidaCortadaSeReintentaConElMismoZip) {
  auto e = estudio();
  servicio_->falla("PUT", "/almacen/", {{"tipo", "cortar"}});
  try {
    subir_(e);
    ADD_FAILURE() << "no falló";
  } catch (const ErrorDeSubida& err) {
    ADD_FAILURE() << "un corte no es un rechazo: " << err.what();
  } catch (const std::exception& err) {
    EXPECT_NE(std::string(err.what()).find("se cortó la conexión"), std::string::npos)
        << err.what();
  }
  EXPECT_EQ(contenido(cola.ruta()), todo(e));

  // El servicio ya conoce el examen: contesta duplicado, con una URL para terminar de subirlo.
  auto r = subir_(e);
  EXPECT_FALSE(r.duplicado);
  EXPECT_EQ(r.files_extracted, 4);
  EXPECT_EQ(registro.cuantas("comprimiendo"), 1u);
  EXPECT_EQ(registro.cuantas("reanudando una subida anterior"), 1u);
  EXPECT_EQ(contenido(cola.ruta()), tras_subir());
  auto ex = servicio_->estado()["examenes"][0];
  EXPECT_EQ(ex["envios"], 2);
  EXPECT_TRUE(ex["procesado"]);
}

// "Ya lo tengo" solo dice que el servicio conoce el estudio. Se borra lo que este equipo le entregó
// con el mismo contenido; lo que nunca salió de aquí se queda y se vuelve a intentar.
TEST_F(Subida, DuplicadoSoloBorraLoQueEsteEquipoEntrego) {
  auto primero = estudio();
  subir_(primero);
  auto puts = servicio_->peticiones("PUT", "/almacen/").size();

  // El equipo vuelve a mandar el mismo estudio un rato después, y el servicio dice que ya lo
  // tiene.
  auto e = estudio();
  for (const auto& a : e.archivos)
    fs::last_write_time(a, fs::last_write_time(a) + std::chrono::seconds(30));
  servicio_->falla("POST", "/api/v1/exams", {{"tipo", "duplicado_por_tamano"}});
  auto r = subir_(e);
  EXPECT_TRUE(r.duplicado);
  EXPECT_EQ(r.files_extracted, 4);
  EXPECT_EQ(r.viewer_url, servicio_->base() + "/visor/ex-000001");
  EXPECT_EQ(servicio_->peticiones("PUT", "/almacen/").size(), puts);
  EXPECT_TRUE(registro.contiene("  ya estaba en Tomodia — no se sube de nuevo"));
  EXPECT_EQ(contenido(cola.ruta()), tras_subir());

  // La segunda parte de un estudio, con otros cortes y un ZIP del mismo tamaño: un servicio que
  // mira solo el tamaño dice que ya la tiene. No se borra nada y no cuenta como subida.
  auto segunda = estudio();
  for (const auto& a : segunda.archivos) otra_instancia(a);
  servicio_->falla("POST", "/api/v1/exams", {{"tipo", "duplicado_por_tamano"}});
  try {
    subir_(segunda);
    ADD_FAILURE() << "un duplicado de algo que no salió de aquí no es una subida";
  } catch (const ErrorDeSubida& err) {
    ADD_FAILURE() << "no es un rechazo: " << err.what();
  } catch (const std::exception& err) {
    EXPECT_NE(std::string(err.what()).find("nunca se mandaron desde este equipo"),
              std::string::npos)
        << err.what();
  }
  auto queda = todo(segunda);
  queda.push_back(*uid_ + "/entregados.txt");
  std::sort(queda.begin(), queda.end());
  EXPECT_EQ(contenido(cola.ruta()), queda);

  // El servicio vuelve a contestar bien: la segunda parte sube como otro examen del estudio.
  r = subir_(segunda);
  EXPECT_FALSE(r.duplicado);
  EXPECT_EQ(contenido(cola.ruta()), tras_subir());
  auto instancias = servicio_->estado()["instancias"][*uid_];
  EXPECT_EQ(instancias.size(), 8u) << instancias.dump();
  for (const auto& [sop, veces] : instancias.items()) EXPECT_EQ(veces, 1) << sop;
}

// Lo que el servicio pide esperar llega con el rechazo, en segundos o como fecha.
TEST_F(Subida, UnPedidoDeEsperarTraeSuRetryAfter) {
  auto e = estudio();
  const std::time_t dentro_de_90 = std::time(nullptr) + 90;
  char fecha[64];
  std::strftime(fecha, sizeof fecha, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&dentro_de_90));
  struct Caso {
    int status;
    std::string valor;
    std::optional<int> minimo, maximo;
  } casos[] = {{429, "7", 7, 7}, {503, fecha, 80, 91}, {429, "", std::nullopt, std::nullopt}};
  for (const auto& c : casos) {
    servicio_->falla("POST", "/api/v1/exams",
                     {{"tipo", "status"}, {"status", c.status}, {"retry_after", c.valor}});
    try {
      subir_(e);
      ADD_FAILURE() << "no falló";
    } catch (const ErrorDeSubida& err) {
      EXPECT_EQ(err.status, c.status);
      EXPECT_FALSE(err.permanente);
      if (!c.minimo) {
        EXPECT_FALSE(err.reintentar_tras) << c.valor;
      } else {
        ASSERT_TRUE(err.reintentar_tras) << c.valor;
        EXPECT_GE(err.reintentar_tras->count(), *c.minimo) << c.valor;
        EXPECT_LE(err.reintentar_tras->count(), *c.maximo) << c.valor;
      }
    }
  }
}

// Un corte entre el procesado y el borrado deja en la cola archivos que Tomodia ya tiene: se
// reconocen por lo anotado (nombre, tamaño, hora y contenido) y se borran sin mandar nada. Uno
// con el mismo nombre, tamaño y hora pero otro contenido no es el entregado: sube.
TEST_F(Subida, LoYaEntregadoQueQuedoTrasUnCorteSeReconoceSoloSiEsIgual) {
  auto e = estudio();
  // Los archivos como quedaron antes de borrarlos.
  CarpetaTemporal copia("copia");
  for (const auto& a : e.archivos) {
    fs::copy_file(a, copia / a.filename());
    cambiar_hora(copia / a.filename(), fs::last_write_time(a));
  }
  subir_(e);
  auto peticiones = servicio_->estado()["peticiones"].size();

  for (const auto& a : e.archivos) {
    fs::copy_file(copia / a.filename(), a);
    cambiar_hora(a, fs::last_write_time(copia / a.filename()));
  }
  auto r = subir_(e);
  EXPECT_TRUE(r.duplicado);
  EXPECT_EQ(servicio_->estado()["peticiones"].size(), peticiones) << "no se llamó al servicio";
  EXPECT_EQ(contenido(cola.ruta()), tras_subir());

  // Otro contenido con el mismo nombre, tamaño y hora: otra instancia.
  const auto& a = e.archivos.back();
  fs::copy_file(copia / a.filename(), a);
  otra_instancia(a);
  cambiar_hora(a, fs::last_write_time(copia / a.filename()));
  r = subir_(EnCola{e.carpeta, {a}});
  EXPECT_FALSE(r.duplicado);
  EXPECT_EQ(r.files_extracted, 1);
  EXPECT_EQ(contenido(cola.ruta()), tras_subir());
}

TEST_F(Subida, FallasSimplesNoBorranNada) {
  auto e = estudio();
  ServicioDePrueba otro;  // su certificado es de otra CA
  const std::string cerrado = "https://127.0.0.1:" + std::to_string(puerto_libre()) + "/api/v1";
  struct Caso {
    const char* nombre;
    json falla;  // en POST /api/v1/exams; vacía: ninguna
    std::string api_url;
    std::string texto;
  } casos[] = {
      {"portal cautivo", {{"tipo", "no_json"}}, "", "no es JSON"},
      {"sin upload_url",
       {{"tipo", "respuesta"}, {"cuerpo", R"({"duplicate": false, "process_url": "https://x/p"})"}},
       "",
       "no trae upload_url"},
      {"sin process_url",
       {{"tipo", "respuesta"}, {"cuerpo", R"({"upload_url": "https://x/u?firma=1"})"}},
       "",
       "no trae process_url"},
      {"conexión rechazada", json(), cerrado, "no se pudo conectar"},
      {"certificado de otra CA", json(), otro.api_url(), "una autoridad que este PC no conoce"},
      {"cuerpo del procesado no JSON", json(), "", "no es JSON"},
      // No es un rechazo ni una respuesta sin upload_url: el servicio manda a otro lado.
      {"redirección al crear",
       {{"tipo", "status"}, {"status", 307}},
       "",
       "Tomodia contestó 307 al crear el examen: redirige a otro-almacen.example y el programa "
       "no la sigue"},
  };
  for (const auto& c : casos) {
    servicio_->reiniciar();
    if (!c.falla.is_null()) servicio_->falla("POST", "/api/v1/exams", c.falla);
    if (std::string(c.nombre) == "cuerpo del procesado no JSON")
      servicio_->falla("POST", "/api/v1/exams/ex-", {{"tipo", "no_json"}});
    try {
      subir_a(e, c.api_url.empty() ? servicio_->api_url() : c.api_url);
      ADD_FAILURE() << c.nombre << ": no falló";
    } catch (const ErrorDeSubida& err) {
      ADD_FAILURE() << c.nombre << ": salió como rechazo: " << err.what();
    } catch (const std::exception& err) {
      EXPECT_NE(std::string(err.what()).find(c.texto), std::string::npos)
          << c.nombre << ": " << err.what();
    }
    const bool enviado = std::string(c.nombre) == "cuerpo del procesado no JSON";
    EXPECT_EQ(contenido(cola.ruta()), todo(e, enviado)) << c.nombre;
    fs::remove(e.carpeta / "envio.txt");
  }
  // Con un certificado que no es de confianza no sale nada: ni siquiera la petición.
  EXPECT_TRUE(otro.estado()["peticiones"].empty());
}

TEST_F(Subida, UnaPrimeraInstanciaIlegibleRechazaElEstudioSinLlamarAlServicio) {
  // Ningún reintento la va a poder leer: es un rechazo del estudio (se aparta con su marca), no
  // una falla pasajera que se reintenta para siempre.
  auto e = estudio();
  Instancia i;
  i.estudio = *uid_;
  i.instancia = uid_nuevo();
  escribir(e.archivos.front(),
           archivo_ps10(i, SINTAXIS_EXPLICITA, conjunto_con(i, secuencias_anidadas(100000))));
  try {
    subir_(e);
    ADD_FAILURE() << "no falló";
  } catch (const ErrorDeSubida& err) {
    EXPECT_TRUE(err.permanente);
    EXPECT_FALSE(err.global_);
    EXPECT_TRUE(err.es_local());
    EXPECT_EQ(std::string(err.what()),
              "0000.dcm no se puede leer: tiene secuencias anidadas a más de 64 niveles");
    EXPECT_FALSE(err.consejo.empty());
  } catch (const std::exception& err) {
    ADD_FAILURE() << "salió como falla pasajera: " << err.what();
  }
  EXPECT_TRUE(servicio_->estado()["peticiones"].empty());
  auto quedan = todo(e);
  quedan.erase(std::find(quedan.begin(), quedan.end(), *uid_ + ".zip"));
  EXPECT_EQ(contenido(cola.ruta()), quedan);
}

// Un almacenamiento que deja de recibir a mitad del ZIP: mientras espera, la ventana (por EST) y
// la consola dicen hace cuánto no avanza; al límite se corta, como una falla pasajera, sin borrar
// nada.
TEST_F(Subida, UnEnvioSinAvanceSeCortaYLoDiceMientrasEspera) {
  auto e = estudio();
  limites_de_nube().sin_avance = std::chrono::seconds(4);
  servicio_->falla("PUT", "/almacen/", {{"tipo", "atascar"}, {"segundos", 60}, {"bytes", 1000}});
  std::atomic<bool> fin{false};
  std::set<std::string> fases;
  std::mutex m;
  std::jthread mirar([&] {
    while (!fin) {
      if (auto a = EST.actividad()) {
        std::lock_guard g(m);
        fases.insert(a->fase);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto inicio = std::chrono::steady_clock::now();
  try {
    subir_(e);
    ADD_FAILURE() << "no falló";
  } catch (const ErrorDeSubida& err) {
    ADD_FAILURE() << err.what();
  } catch (const std::exception& err) {
    EXPECT_NE(std::string(err.what()).find("dejó de avanzar: 4 s sin mandar ni recibir nada"),
              std::string::npos)
        << err.what();
  }
  fin = true;
  mirar.join();
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(15));
  EXPECT_TRUE(fases.count("subiendo, sin avance hace 2 s")) << ::testing::PrintToString(fases);
  EXPECT_TRUE(registro.contiene("  sin avance hace 2 s…"));
  EXPECT_EQ(contenido(cola.ruta()), todo(e));
}

// Un disco sin lugar para el ZIP: se dice que es el disco, con lo libre y lo que hace falta, antes
// de empezar a armarlo y sin llamar al servicio.
TEST_F(Subida, SinLugarParaElZipLoDiceConLoLibreYLoQueHaceFalta) {
  CarpetaTemporal montaje("tmpfs");
  if (auto motivo = montar_tmpfs(montaje.ruta(), "2m"); !motivo.empty()) GTEST_SKIP() << motivo;
  struct Desmontar {
    fs::path ruta;
    ~Desmontar() { desmontar_tmpfs(ruta); }
  } desmontar{montaje.ruta()};
  EnCola e{montaje / *uid_, {}};
  fs::create_directories(e.carpeta);
  for (const auto& a : fs::directory_iterator(modelo_->ruta())) {
    fs::copy_file(a.path(), e.carpeta / a.path().filename());
    e.archivos.push_back(e.carpeta / a.path().filename());
  }
  auto grande = e.carpeta / "9.dcm";
  fs::copy_file(e.archivos.front(), grande);
  std::ofstream(grande, std::ios::app | std::ios::binary) << std::string(1'200'000, 'p');
  e.archivos.push_back(grande);
  std::sort(e.archivos.begin(), e.archivos.end());
  try {
    subir_(e);
    ADD_FAILURE() << "no falló";
  } catch (const ErrorDeSubida& err) {
    ADD_FAILURE() << "no es un rechazo: " << err.what();
  } catch (const std::exception& err) {
    static const std::regex texto(
        "el disco está lleno: no hay lugar para armar el ZIP del estudio \\(quedan [0-9.,]+ [KM]B "
        "libres y el ZIP necesita 1[.,][0-9] MB\\)\\. Libera espacio en ese disco; el estudio "
        "sigue en la cola");
    EXPECT_TRUE(std::regex_match(std::string(err.what()), texto)) << err.what();
  }
  EXPECT_TRUE(servicio_->estado()["peticiones"].empty());
  EXPECT_FALSE(fs::exists(montaje / (*uid_ + ".zip")));
  for (const auto& a : e.archivos) EXPECT_TRUE(fs::exists(a)) << a;
}

TEST_F(Subida, LaInterrupcionCortaSinBorrar) {
  auto e = estudio();
  // Antes de empaquetar: no queda ni el ZIP ni un temporal.
  interrupcion() = true;
  EXPECT_THROW(subir_(e), Interrumpido);
  auto sin_zip = todo(e);
  sin_zip.erase(std::find(sin_zip.begin(), sin_zip.end(), *uid_ + ".zip"));
  EXPECT_EQ(contenido(cola.ruta()), sin_zip);

  // Durante un envío atascado.
  interrupcion() = false;
  servicio_->falla("PUT", "/almacen/", {{"tipo", "atascar"}, {"segundos", 20}, {"bytes", 0}});
  std::jthread ctrl_c([] {
    esperar_hasta([] {
      auto a = EST.actividad();
      return a && a->fase == "subiendo";
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    interrupcion() = true;
  });
  auto inicio = std::chrono::steady_clock::now();
  EXPECT_THROW(subir_(e), Interrumpido);
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(10));
  EXPECT_EQ(contenido(cola.ruta()), todo(e));
}

TEST_F(Subida, LosSecretosNoLleganAlRegistroNiALosErrores) {
  auto e = estudio();
  const std::string clave = servicio_->clave();
  servicio_->falla("POST", "/api/v1/exams",
                   {{"tipo", "status"}, {"status", 500}, {"cuerpo", "recibí Bearer " + clave}});
  servicio_->falla("PUT", "/almacen/", {{"tipo", "status"}, {"status", 500}});
  servicio_->falla("PUT", "/almacen/", {{"tipo", "cortar"}});
  // Un rechazo del almacenamiento que repite la URL firmada donde el corte a 160 caracteres cae
  // en medio de la firma: "/almacen/ex-…?vence=…&firma=" ocupa del 100 al 142.
  servicio_->falla("PUT", "/almacen/",
                   {{"tipo", "status"},
                    {"status", 500},
                    {"cuerpo", std::string(100, '.') + "{peticion}"},
                    {"tipo_contenido", "text/plain"}});
  std::vector<std::string> textos;
  for (int i = 0; i < 4; ++i) {
    try {
      subir_(e);
    } catch (const std::exception& err) {
      textos.emplace_back(err.what());
    }
  }
  ASSERT_EQ(textos.size(), 4u);
  EXPECT_NE(textos[0].find("recibí Bearer …"), std::string::npos) << textos[0];
  EXPECT_NE(textos[3].find(std::string(100, '.') + "/almacen/"), std::string::npos) << textos[3];
  for (const auto& l : registro.textos()) textos.push_back(l);
  // Ni la firma entera ni un trozo de ella.
  static const std::regex firma("[0-9a-f]{16,}");
  for (const auto& t : textos) {
    EXPECT_EQ(t.find(clave), std::string::npos) << t;
    EXPECT_EQ(t.find("firma="), std::string::npos) << t;
    EXPECT_FALSE(std::regex_search(t, firma)) << t;
  }
}

// Con limite_subida_kbps el envío del ZIP va a ese ritmo, y el progreso y el límite de espera
// siguen bien a ese ritmo: 20 MB a 8000 kbps (un millón de bytes por segundo) son 20 s.
TEST_F(Subida, ElLimiteDeSubidaMarcaElRitmoDelEnvio) {
  auto e = estudio();
  for (int i = 0; i < 4; ++i) {
    auto grande = e.carpeta / ("9" + std::to_string(i) + ".dcm");
    fs::copy_file(e.archivos.front(), grande);
    std::ofstream(grande, std::ios::app | std::ios::binary) << std::string(5'000'000, 'p');
    e.archivos.push_back(grande);
  }
  // Una espera de 5 s no corta un envío que dura 20 s a un ritmo parejo.
  limites_de_nube().enviar = std::chrono::seconds(5);
  poner_limite_de_subida_kbps(8000);
  struct Muestra {
    double segundos;
    double fraccion;
  };
  std::vector<Muestra> muestras;
  std::atomic<bool> fin{false};
  const auto inicio = std::chrono::steady_clock::now();
  std::jthread mirar([&] {
    while (!fin) {
      if (auto a = EST.actividad(); a && a->fase == "subiendo" && a->fraccion)
        muestras.push_back(
            {std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count(),
             *a->fraccion});
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  try {
    subir_(e);
  } catch (...) {
    poner_limite_de_subida_kbps(0);
    fin = true;
    throw;
  }
  poner_limite_de_subida_kbps(0);
  fin = true;
  mirar.join();
  const double segundos =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  EXPECT_GE(segundos, 18);
  EXPECT_LE(segundos, 24);
  // El progreso va con lo que sale: a los 10 s, cerca de la mitad.
  ASSERT_FALSE(muestras.empty());
  for (const auto& m : muestras) {
    if (m.segundos > 5 && m.segundos < 15) {
      EXPECT_NEAR(m.fraccion, m.segundos / 20, 0.15) << m.segundos << " s";
    }
  }
  EXPECT_EQ(servicio_->estado()["examenes"][0]["procesado"], true);
}

TEST_F(Subida, ElProgresoAvanzaEnOrdenSinPasarDeUno) {
  // Un estudio de unos megabytes, para que el envío dure varias lecturas.
  auto e = estudio();
  for (int i = 0; i < 4; ++i) {
    auto grande = e.carpeta / ("9" + std::to_string(i) + ".dcm");
    fs::copy_file(e.archivos.front(), grande);
    std::ofstream(grande, std::ios::app | std::ios::binary) << std::string(4 << 20, 'p');
    e.archivos.push_back(grande);
  }
  // El servicio no revisa más que el principio de cada entrada; estas siguen siendo DICOM.
  std::atomic<bool> fin{false};
  std::vector<Actividad> vistas;
  std::jthread mirar([&] {
    while (!fin) {
      if (auto a = EST.actividad(); a && (vistas.empty() || vistas.back() != *a))
        vistas.push_back(*a);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  subir_(e);
  fin = true;
  mirar.join();

  const std::vector<std::string> orden{"comprimiendo", "creando el examen", "subiendo",
                                       "procesando en el servidor"};
  std::size_t fase = 0;
  double ultima = 0;
  bool vio_subiendo = false;
  for (const auto& a : vistas) {
    auto it = std::find(orden.begin(), orden.end(), a.fase);
    ASSERT_NE(it, orden.end()) << a.fase;
    auto k = static_cast<std::size_t>(it - orden.begin());
    EXPECT_GE(k, fase) << a.fase;
    fase = k;
    EXPECT_EQ(a.estudio, *uid_);
    if (a.fase == "subiendo") {
      vio_subiendo = true;
      ASSERT_TRUE(a.fraccion);
      EXPECT_GE(*a.fraccion, ultima);
      EXPECT_LE(*a.fraccion, 1.0);
      ultima = *a.fraccion;
    } else {
      EXPECT_FALSE(a.fraccion) << a.fase;
    }
  }
  EXPECT_TRUE(vio_subiendo);
}
