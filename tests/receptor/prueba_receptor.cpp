// Tablas, nombres y efectos de los eventos, sin red: se llama al manejador de la cola como lo
// haría la capa de red.

#ifndef _WIN32
#include <malloc.h>
#include <unistd.h>
#endif

#include <algorithm>

#include <gtest/gtest.h>

#include "comun/dicom_prueba.hpp"
#include "comun/utilidades.hpp"
#include "receptor/red.hpp"
#include "tomodia_zure/cola/llegada.hpp"
#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/log_repetido.hpp"
#include "tomodia_zure/receptor/receptor.hpp"

using namespace zure;
using namespace prueba;

TEST(Tablas, NombresMotivosYSintaxis) {
  EXPECT_EQ(nombre_sop("1.2.840.10008.5.1.4.1.1.13.1.2"), "volumen 3D (craneofacial)");
  EXPECT_EQ(nombre_sop("1.2.840.10008.5.1.4.1.1.2.2"), "1.2.840.10008.5.1.4.1.1.2.2");
  EXPECT_EQ(nombre_sop(""), "");
  for (const auto& [uid, nombre] : NOMBRES_SOP)
    EXPECT_NE(std::find(SOP_CLASSES.begin(), SOP_CLASSES.end(), uid), SOP_CLASSES.end()) << uid;

  EXPECT_EQ(motivo_rechazo(3), "este programa no acepta ese tipo de imagen");
  EXPECT_EQ(motivo_rechazo(0), "motivo desconocido");
  EXPECT_EQ(motivo_rechazo(5), "motivo desconocido");

  auto ts = sintaxis_aceptadas();
  ASSERT_GE(ts.size(), 2u);
  EXPECT_EQ(ts[0], "1.2.840.10008.1.2.1");
  EXPECT_EQ(ts[1], "1.2.840.10008.1.2");
  EXPECT_EQ(std::count(ts.begin(), ts.end(), "1.2.840.10008.1.2.2"), 0);
  for (const char* uid : {"1.2.840.10008.1.2.1.99", "1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.5",
                          "1.2.840.10008.1.2.4.90"})
    EXPECT_EQ(std::count(ts.begin(), ts.end(), uid), 1) << uid;
  auto orden = ts;
  std::sort(orden.begin(), orden.end());
  EXPECT_EQ(std::adjacent_find(orden.begin(), orden.end()), orden.end()) << "repetidas";
}

class Eventos : public ::testing::Test {
 protected:
  void SetUp() override { EST.volver_al_inicio(); }
  // Como la capa de red cuando no leyó los datos al recibir: se leen del temporal.
  std::uint16_t recibir(const fs::path& temporal, const Remitente& de = {}) {
    ArchivoRecibido a(temporal);
    return m->al_recibir(a, std::nullopt, de);
  }
  CarpetaTemporal spool;
  std::shared_ptr<Manejador> m = manejador_de_la_cola(spool.ruta());
  CapturaDeLog log;
};

TEST_F(Eventos, AsociacionesAceptadasRechazadasYCortadas) {
  m->al_abortar();
  EXPECT_TRUE(log.contiene("  el equipo cortó la conexión"));
  m->al_conectar();
  m->al_conectar();
  EXPECT_EQ(EST.contactos(), 2);

  Negociacion n;
  n.ae_llamante = "  CBCT1 ";
  n.par = "10.0.0.7:40001";
  n.ae_llamado = "TOMODIA";
  n.aceptados = {{"1.2.840.10008.5.1.4.1.1.2", "1.2.840.10008.1.2.1"},
                 {"1.2.840.10008.5.1.4.1.1.7", "1.2.840.10008.1.2"},
                 {"1.2.840.10008.1.1", "1.2.840.10008.1.2"}};
  n.rechazados = {{"1.2.840.10008.5.1.4.1.1.2", 4}, {"1.2.3.4", 3}, {"", 0}};
  for (int i = 0; i < 3; ++i) m->al_aceptar(n);  // el equipo repite su propuesta
  EXPECT_EQ(EST.ultimo_ae(), "CBCT1");
  EXPECT_EQ(log.cuantas("  CBCT1 (10.0.0.7) conectado · 3 formato(s) acordado(s)"), 3u);
  EXPECT_EQ(log.cuantas("  10.0.0.7:40001: asociación de «CBCT1» a «TOMODIA»; acordado: "
                        "1.2.840.10008.5.1.4.1.1.2 en 1.2.840.10008.1.2.1, "
                        "1.2.840.10008.5.1.4.1.1.7 en 1.2.840.10008.1.2, "
                        "1.2.840.10008.1.1 en 1.2.840.10008.1.2"),
            3u);
  EXPECT_EQ(log.cuantas("  ⚠ CBCT1 quiso mandar «volumen 3D (CT)» y se rechazó: el equipo solo "
                        "la ofreció con una compresión que este programa no acepta."),
            1u);
  EXPECT_EQ(log.cuantas("  ⚠ CBCT1 quiso mandar «1.2.3.4» y se rechazó: este programa no acepta "
                        "ese tipo de imagen."),
            1u);
  EXPECT_EQ(log.cuantas("  ⚠ CBCT1 quiso mandar «» y se rechazó: motivo desconocido."), 1u);
  EXPECT_FALSE(EST.ultimo_fallo_dicom());

  // Otro equipo, sin nombre y sin ningún contexto aceptado: su propio aviso y el error.
  Negociacion vacia;
  vacia.ae_llamante = "   ";
  vacia.rechazados = {{"1.2.3.4", 3}};
  m->al_aceptar(vacia);
  EXPECT_EQ(EST.ultimo_ae(), "(sin nombre)");
  EXPECT_EQ(EST.ultimo_fallo_dicom(), "(sin nombre) se conectó pero no se llegó a un acuerdo");
  EXPECT_TRUE(
      log.contiene("✗ (sin nombre) se conectó, pero no se aceptó ni un solo formato: este "
                   "equipo no va a poder mandar nada así."));
  EXPECT_EQ(log.cuantas("quiso mandar «1.2.3.4»"), 2u);
  m->al_abortar();
  EXPECT_TRUE(log.contiene("  (sin nombre) cortó la conexión"));

  // Contextos ilegibles: solo el AE y la hora.
  Negociacion ilegible;
  ilegible.ae_llamante = "OTRO";
  ilegible.contextos_legibles = false;
  auto antes = log.lineas().size();
  m->al_aceptar(ilegible);
  EXPECT_EQ(EST.ultimo_ae(), "OTRO");
  ASSERT_EQ(log.lineas().size(), antes + 1);
  EXPECT_EQ(log.lineas().back().nivel, "debug");

  m->al_rechazar({"10.0.0.9:5000", "SIRONA", "OTRO_AE", "contexto de aplicación desconocido"});
  EXPECT_EQ(EST.ultimo_fallo_dicom(), "una conexión fue rechazada");
  EXPECT_TRUE(log.contiene("  ⚠ se rechazó una conexión entrante de 10.0.0.9"));
  EXPECT_TRUE(log.contiene(
      "  10.0.0.9:5000: pedido de «SIRONA» a «OTRO_AE»: contexto de aplicación desconocido"));
  EXPECT_TRUE(EST.ultimo_contacto());
}

// Nadie más que el programa escribe el log: un AE title que limpia la terminal y un UID de 64
// bytes que arma una línea falsa llegan escapados, a las líneas y a lo que muestra la ventana; y
// 3.000 asociaciones de un mismo equipo no se llevan el log.
TEST_F(Eventos, LoQueMandaElEquipoNoEscribeLineasNiInundaElLog) {
  const std::string falso = "1.2\n2027-01-04 08:00:00,000  INFO    ✓ subido: FALSO";
  Negociacion n;
  n.par = "10.0.0.66:4000";
  n.ae_llamante = "\x1b[2JMALO";
  n.ae_llamado = "TOMODIA\r";
  n.aceptados = {{falso, "1.2.840.10008.1.2"}};
  n.rechazados = {{falso, 3}};
  m->al_aceptar(n);
  m->al_rechazar({"10.0.0.66:4001", "\x1b[31mX", "Y\n", "motivo\x1b]0;t\x07"});
  m->al_ceder({"10.0.0.66:4002", "\x1b[2J", std::chrono::seconds(300)});
  EXPECT_EQ(EST.ultimo_ae(), "\\x1b[2JMALO");
  EXPECT_EQ(EST.ultimo_fallo_dicom(), "una conexión fue rechazada");
  ASSERT_FALSE(log.lineas().empty());
  for (const auto& l : log.lineas()) {
    const std::string t = sin_colores(l.texto);
    EXPECT_EQ(t.find_first_of("\n\r\x1b\x07"), std::string::npos) << t;
  }
  EXPECT_TRUE(log.contiene("  ⚠ \\x1b[2JMALO quiso mandar «1.2\\n2027-01-04"));

  const auto antes = log.lineas().size();
  for (int k = 0; k < 3000; ++k) {
    const std::string par = "10.0.0.66:" + std::to_string(5000 + k);
    m->al_rechazar({par, "OTRO", "TOMODIA", "contexto desconocido"});
    m->al_cerrar_sin_asociacion(par, SinAsociacion::cerrada);
    Negociacion otra;
    otra.par = par;
    otra.ae_llamante = "OTRO";
    otra.aceptados = {{"1.2.840.10008.1.1", "1.2.840.10008.1.2"}};
    m->al_aceptar(otra);
    m->al_abortar();
  }
  // Cinco tipos de línea (dos del rechazo, el cierre, la asociación y la conexión, el corte), a
  // lo sumo diez por minuto cada uno.
  EXPECT_LE(log.lineas().size() - antes, 60u);
  EXPECT_GE(log.cuantas("se rechazó una conexión entrante de 10.0.0.66"), 1u);
}

// Un temporal como los que deja la capa de red, con una instancia adentro.
fs::path temporal_con(const fs::path& spool, const Instancia& i) {
  static int n = 0;
  auto t = spool / (".recibiendo-prueba-" + std::to_string(++n) + ".tmp");
  crear_dicom(t, i);
  return t;
}

TEST_F(Eventos, InstanciaRecibidaVaASuCarpeta) {
  struct Caso {
    const char* nombre;
    std::string estudio, instancia, paciente, modelo;
    std::string carpeta;  // esperada
    std::string linea;    // "◆ entrando" esperada
    bool nombre_por_hora;
  };
  std::string e1 = uid_nuevo(), i1 = uid_nuevo();
  const Caso casos[] = {
      {"completa", e1, i1, "PEREZ^JUAN^CARLOS", "Orthophos", e1,
       "◆ entrando: PEREZ, JUAN CARLOS   Orthophos", false},
      {"sin estudio", "", uid_nuevo(), "", "", "sin-uid",
       "◆ entrando: sin nombre   equipo desconocido", false},
      {"sin instancia", uid_nuevo(), "", "GOMEZ", "", "", "◆ entrando: GOMEZ   equipo desconocido",
       true},
  };
  for (const auto& c : casos) {
    Instancia i;
    i.estudio = c.estudio;
    i.instancia = c.instancia;
    i.paciente = c.paciente;
    if (!c.modelo.empty()) i.extra["ManufacturerModelName"] = c.modelo;
    auto t = temporal_con(spool.ruta(), i);
    std::string datos = datos_sin_meta(t);
    ASSERT_EQ(recibir(t), ESTADO_EXITO) << c.nombre;
    EXPECT_FALSE(fs::exists(t)) << c.nombre;
    auto carpeta = spool / (c.carpeta.empty() ? c.estudio : c.carpeta);
    auto dcm = dcm_de(carpeta);
    ASSERT_EQ(dcm.size(), 1u) << c.nombre;
    if (c.nombre_por_hora)  // "{nanosegundos}-{contador}"
      EXPECT_EQ(dcm[0].stem().string().find_first_not_of("0123456789-"), std::string::npos);
    else
      EXPECT_EQ(dcm[0].filename(), c.instancia + ".dcm") << c.nombre;
    EXPECT_TRUE(datos_sin_meta(dcm[0]) == datos) << c.nombre;
    EXPECT_TRUE(log.contiene(c.linea)) << c.nombre;
    auto [paciente, origen] = leer_ficha(carpeta);
    EXPECT_EQ(origen, ORIGEN_DICOM) << c.nombre;
  }
  EXPECT_EQ(EST.recibiendo().at("sin-uid"), 1);

  // La misma instancia otra vez: un archivo, cuenta 2, sin otra línea de llegada.
  Instancia otra;
  otra.estudio = e1;
  otra.instancia = i1;
  ASSERT_EQ(recibir(temporal_con(spool.ruta(), otra)), ESTADO_EXITO);
  EXPECT_EQ(dcm_de(spool / e1).size(), 1u);
  EXPECT_EQ(EST.recibiendo().at(e1), 2);
  EXPECT_EQ(log.cuantas("◆ entrando: PEREZ"), 1u);
}

// Dos instancias distintas nunca quedan en un solo archivo, ni las de pacientes distintos en una
// sola carpeta: UID que el nombre seguro junta, un blanco adentro del UID (el lector de DICOM lo
// quitaba) y estudios sin un StudyInstanceUID que se pueda leer (muy largo, o con un VR que no es
// UI), que iban todos a "sin-uid".
TEST_F(Eventos, DosInstanciasDistintasNuncaSonUnArchivo) {
  const std::string estudio = uid_nuevo();
  auto guardar = [&](const std::string& conjunto) {
    static int n = 0;
    Instancia i;  // solo para la meta información
    auto t = spool / (".recibiendo-unico-" + std::to_string(++n) + ".tmp");
    escribir(t, archivo_ps10(i, SINTAXIS_EXPLICITA, conjunto));
    return recibir(t);
  };
  // Clase, instancia, paciente y estudio (con el VR que se quiera), en orden de etiquetas.
  auto conjunto = [](const std::string& instancia, const std::string& paciente,
                     const std::string& estudio_uid, const char* vr = "UI") {
    return elemento(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.2") +
           elemento(0x0008, 0x0018, "UI", instancia) + elemento(0x0010, 0x0010, "PN", paciente) +
           elemento(0x0020, 0x000D, vr, estudio_uid);
  };
  const std::string base = estudio + ".1";
  for (const std::string& sop : {base + "/2", base + "+2", base + "_2", base + " 2", base + "2"})
    ASSERT_EQ(guardar(conjunto(sop, "PEREZ^ANA", estudio)), ESTADO_EXITO) << sop;
  EXPECT_EQ(dcm_de(spool / estudio).size(), 5u);
  // Un UID bien formado es su propio nombre; el mismo otra vez reemplaza su archivo.
  EXPECT_TRUE(fs::exists(spool / estudio / (base + "2.dcm")));
  ASSERT_EQ(guardar(conjunto(base + "/2", "PEREZ^ANA", estudio)), ESTADO_EXITO);
  EXPECT_EQ(dcm_de(spool / estudio).size(), 5u);

  // El blanco de adentro de un StudyInstanceUID es "_", como dice la regla del nombre seguro.
  ASSERT_EQ(guardar(conjunto(uid_nuevo(), "PEREZ^ANA", "1.2.4 5")), ESTADO_EXITO);
  EXPECT_EQ(dcm_de(spool / "1.2.4_5").size(), 1u);
  EXPECT_FALSE(fs::exists(spool / "1.2.45"));

  // Sin StudyInstanceUID legible: una carpeta por paciente, nunca una para todos.
  const std::string largo(5000, '7');
  const std::pair<std::string, const char*> sin_estudio[] = {
      {largo, "UI"}, {"1.2.5", "UN"}, {"1.2.5", "OB"}};
  int k = 0;
  for (const auto& [uid, vr] : sin_estudio) {
    const std::string paciente = "PACIENTE^" + std::to_string(++k);
    ASSERT_EQ(guardar(conjunto(uid_nuevo(), paciente, uid, vr)), ESTADO_EXITO) << vr;
    const auto clave = clave_de_estudio(std::nullopt, grupo_sin_estudio("", paciente, ""));
    EXPECT_EQ(dcm_de(spool / clave).size(), 1u) << vr;
    EXPECT_EQ(leer_ficha(spool / clave).first, "PACIENTE, " + std::to_string(k)) << vr;
  }
  // Con un VR que no existe el conjunto no se deja recorrer entero: se rechaza, y tampoco queda
  // junto a nadie.
  EXPECT_EQ(guardar(conjunto(uid_nuevo(), "PACIENTE^ZZ", "1.2.5", "ZZ")), ESTADO_NO_SE_ENTIENDE);
  EXPECT_FALSE(fs::exists(spool / "sin-uid"));
  // Otra instancia del mismo paciente sin estudio va con las suyas.
  ASSERT_EQ(guardar(conjunto(uid_nuevo(), "PACIENTE^1", "", "UN")), ESTADO_EXITO);
  EXPECT_EQ(dcm_de(spool / clave_de_estudio(std::nullopt, grupo_sin_estudio("", "PACIENTE^1", "")))
                .size(),
            2u);
}

TEST_F(Eventos, CadaVeinticincoCortesUnaLineaDeDepuracion) {
  Instancia i;
  i.estudio = "1.2.826.0.1.3680043.9.7133.99999.1";
  for (int k = 1; k <= 24; ++k) EST.sumar_recibido(i.estudio);  // las primeras ya llegaron
  i.instancia = uid_nuevo();
  ASSERT_EQ(recibir(temporal_con(spool.ruta(), i)), ESTADO_EXITO);
  i.instancia = uid_nuevo();
  ASSERT_EQ(recibir(temporal_con(spool.ruta(), i)), ESTADO_EXITO);
  auto lineas = log.lineas();
  auto debug = std::count_if(lineas.begin(), lineas.end(), [](const auto& l) {
    return l.nivel == "debug" && l.texto == "  25 cortes de 1.2.826.0.1.3680043.…";
  });
  EXPECT_EQ(debug, 1);
  EXPECT_EQ(lineas.size(), 1u);
  EXPECT_FALSE(log.contiene("◆ entrando"));
}

TEST_F(Eventos, LaCuentaDeUnEstudioSeVaConElEstudio) {
  // La cuenta de cada estudio tiene que irse cuando el motor lo toma (lo hace por su clave) o
  // cuando se descarta, también si el UID no es su propio nombre en la cola: si no, queda una por
  // estudio para siempre, y lo que llega después no escribe su ficha ni avisa la llegada.
  struct Caso {
    std::string uid;
    bool descartar;
  };
  const Caso casos[] = {{"1.2.3/4", false}, {uid_nuevo(), true}, {"1.2.9.zip", true}};
  int k = 0;
  for (const auto& c : casos) {
    const std::string paciente = "CASO^" + std::to_string(++k);
    auto recibir_una = [&] {
      auto t = spool / ".recibiendo-prueba.tmp";
      escribir(t, "DICM");
      ArchivoRecibido a(t);
      return m->al_recibir(a, DatosDeInstancia{c.uid, uid_nuevo(), paciente, "", ""}, {});
    };
    ASSERT_EQ(recibir_una(), ESTADO_EXITO) << c.uid;
    const std::string clave = clave_de_estudio(c.uid);
    if (c.descartar)
      EXPECT_EQ(descartar_cola(spool.ruta(), clave), 1) << c.uid;
    else
      EST.quitar_recibiendo(clave);
    EXPECT_TRUE(EST.recibiendo().empty()) << c.uid;

    ASSERT_EQ(recibir_una(), ESTADO_EXITO) << c.uid;
    EXPECT_EQ(log.cuantas("◆ entrando: CASO, " + std::to_string(k)), 2u) << c.uid;
    EXPECT_EQ(leer_ficha(spool / clave).first, "CASO, " + std::to_string(k)) << c.uid;
    EXPECT_EQ(EST.recibiendo(), (std::map<std::string, int>{{clave, 1}})) << c.uid;
    EST.quitar_recibiendo(clave);
  }
}

TEST_F(Eventos, LoQueNoSeGuardaNoSeCuentaNiQueda) {
  // No es DICOM: el rechazo deja una advertencia con el equipo, la instancia y el motivo, y lo
  // que mandó el equipo llega limpio al log (el escape que borraría la terminal y el salto de
  // línea que fingiría otra línea, escapados a la vista; y acotado).
  auto basura = spool / ".recibiendo-prueba-basura.tmp";
  escribir(basura, std::string(4000, 'x'));
  const std::string instancia = "1.2.3.4\n12:00:00 INFO \x1b[2J" + std::string(500, '9');
  Remitente de{"10.0.0.7:4242", "CBCT\x1b[2J", instancia};
  EXPECT_EQ(recibir(basura, de), ESTADO_NO_SE_ENTIENDE);
  EXPECT_FALSE(fs::exists(basura));
  {
    auto l = log.lineas();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].nivel, "warning");
    const std::string t = sin_colores(l[0].texto);
    for (const char* parte : {"⚠ se rechazó una imagen de CBCT\\x1b[2J (10.0.0.7:4242)",
                              "instancia 1.2.3.4\\n12:00:00 INFO \\x1b[2J999", "(estado 0xC000)"})
      EXPECT_NE(t.find(parte), std::string::npos) << parte << " en " << t;
    EXPECT_EQ(t.find_first_of("\n\x1b"), std::string::npos) << t;
    EXPECT_LT(t.size(), 400u) << t;
  }

  // La carpeta del estudio no se puede crear: en su lugar hay un archivo. Se avisa una vez por
  // estudio, aunque lleguen más instancias.
  Instancia i;
  i.estudio = uid_nuevo();
  i.instancia = uid_nuevo();
  i.paciente = "GOMEZ^ANA";
  escribir(spool / i.estudio, "estorbo");
  for (int k = 0; k < 2; ++k) {
    auto t = temporal_con(spool.ruta(), i);
    EXPECT_EQ(recibir(t), ESTADO_SIN_RECURSOS);
    EXPECT_FALSE(fs::exists(t));
  }
  EXPECT_TRUE(EST.recibiendo().empty());
  auto lineas = log.lineas();
  lineas.erase(lineas.begin());  // la del rechazo
  ASSERT_EQ(lineas.size(), 1u);
  EXPECT_EQ(lineas[0].nivel, "warning");
  EXPECT_NE(sin_colores(lineas[0].texto)
                .find("  ⚠ no se pudo guardar una imagen de GOMEZ, ANA: falló la escritura en la "
                      "cola ("),
            std::string::npos)
      << lineas[0].texto;
  EXPECT_NE(lineas[0].texto.find(" libres en la cola"), std::string::npos);

  // La capa de red no pudo escribir: el mismo estudio y motivo no se repiten; otro motivo sí.
  DatosDeInstancia d{i.estudio, i.instancia, "GOMEZ^ANA", "", ""};
  m->al_no_guardar({d, std::make_error_code(std::errc::no_space_on_device)});
  m->al_no_guardar({d, std::make_error_code(std::errc::no_space_on_device)});
  m->al_no_guardar({std::nullopt, std::make_error_code(std::errc::read_only_file_system)});
  EXPECT_EQ(log.cuantas("el disco de la cola está lleno"), 1u);
  EXPECT_EQ(log.cuantas("  ⚠ no se pudo guardar una imagen: la cola no se puede escribir"), 1u);
}

// Miles de estudios de una instancia, cada uno subido y borrado como lo hace el motor: lo que el
// manejador recuerda de las carpetas no crece con ellos. La cola va en /dev/shm, donde volcar a
// disco no cuesta nada.
TEST(Memoria, ElManejadorNoRecuerdaCadaCarpetaQueUso) {
#ifdef _WIN32
  GTEST_SKIP() << "la memoria en uso se mide con mallinfo2 de glibc y la cola va en /dev/shm: "
                  "en Windows no hay ninguno de los dos";
#else
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "sin /dev/shm";
  EST.volver_al_inicio();
  struct Borrar {
    fs::path p;
    ~Borrar() { fs::remove_all(p); }
  } spool{fs::path("/dev/shm") / ("tomodia-memoria-" + std::to_string(::getpid()))};
  fs::create_directories(spool.p);
  auto m = manejador_de_la_cola(spool.p);
  auto recibir_estudios = [&](int n) {
    for (int k = 0; k < n; ++k) {
      DatosDeInstancia d{uid_nuevo(), uid_nuevo(), "PEREZ^JUAN", "Orthophos", ""};
      auto t = spool.p / ".recibiendo-prueba.tmp";
      escribir(t, "DICM");
      ArchivoRecibido a(t);
      ASSERT_EQ(m->al_recibir(a, d, {}), ESTADO_EXITO);
      EST.quitar_recibiendo(d.estudio);
      fs::remove_all(spool.p / d.estudio);
    }
  };
  recibir_estudios(500);
  auto antes = ::mallinfo2().uordblks;
  recibir_estudios(4000);
  auto despues = ::mallinfo2().uordblks;
  EXPECT_LT(despues, antes + 256 * 1024)
      << "creció " << (despues - antes) / 4000 << " B por estudio";
#endif
}

// Asociaciones que proponen cada vez tipos rechazados con UID nuevos: lo que se recuerda para
// avisar una vez no crece con ellas, y lo visto hace poco se sigue avisando una sola vez. Con
// muchos tipos por asociación va una sola línea de resumen por asociación.
TEST(Memoria, LosRechazosAvisadosNoCrecenConLoQueProponenLosEquipos) {
  EST.volver_al_inicio();
  CapturaDeLog log;
  CarpetaTemporal spool;
  auto m = manejador_de_la_cola(spool.ruta());
  auto negociacion = [](int k, int tipos) {
    Negociacion n;
    n.par = "10.0.0.9:4000";
    n.ae_llamante = "RAFAGA";
    n.aceptados = {{"1.2.840.10008.1.1", "1.2.840.10008.1.2"}};
    for (int c = 0; c < tipos; ++c)
      n.rechazados.push_back(
          {"1.2.3." + std::to_string(k) + "." + std::to_string(c) + "." + std::string(200, '9'),
           3});
    return n;
  };
  // Pocos tipos: un aviso por tipo (a lo sumo diez por minuto del mismo equipo), y más claves
  // nuevas que las que se recuerdan.
  constexpr int ASOCIACIONES = 500;
  for (int k = 0; k < ASOCIACIONES; ++k) m->al_aceptar(negociacion(k, 3));
  EXPECT_EQ(log.cuantas("quiso mandar"), AVISOS_POR_VENTANA);
  auto c = EST.copia();
  EXPECT_LE(c.rechazos_avisados.size(), Estado::MAX_RECHAZOS_AVISADOS);
  EXPECT_EQ(c.rechazos_por_uso.size(), c.rechazos_avisados.size());
  for (const auto& [clave, uso] : c.rechazos_avisados)
    EXPECT_LE(clave.size(), Estado::LARGO_CLAVE_RECHAZO);
  // La última se repite: ya se avisó.
  m->al_aceptar(negociacion(ASOCIACIONES - 1, 3));
  EXPECT_EQ(log.cuantas("quiso mandar"), AVISOS_POR_VENTANA);
  // Muchos tipos: una línea por asociación (con el mismo tope), y lo recordado no crece.
  for (int k = 0; k < 40; ++k) m->al_aceptar(negociacion(10000 + k, 127));
  EXPECT_EQ(log.cuantas("tipos que no se aceptan"), AVISOS_POR_VENTANA);
  EXPECT_LE(EST.copia().rechazos_avisados.size(), Estado::MAX_RECHAZOS_AVISADOS);
}

TEST(Temporales, SeBorranSoloLosDeLaRecepcion) {
  CarpetaTemporal spool;
  escribir(spool / ".recibiendo-123-4.tmp", "medio");
  escribir(spool / ".recibiendo-9-9.tmp", "medio");
  escribir(spool / ".ficha.txt.1-1.tmp", "ajeno");
  escribir(spool / "1.2.3" / ".recibiendo-1-1.tmp", "dentro de un estudio");
  escribir(spool / "1.2.3" / "a.dcm", "x");
  EXPECT_EQ(limpiar_temporales(spool.ruta()), 2);
  EXPECT_EQ(archivos_bajo(spool.ruta()).size(), 3u);
  EXPECT_EQ(limpiar_temporales(spool / "no-existe"), 0);
}

// El temporal donde se escribe lo que llega: un nombre nuevo o uno que ya estaba (se vacía), y al
// publicar reemplaza de una vez la copia anterior sin dejar nada más en la carpeta.
TEST(Temporales, AbrirEscribirYPublicar) {
  struct Caso {
    const char* nombre;
    bool temporal_previo;
    bool destino_previo;
  };
  for (const Caso& c : {Caso{"nuevo", false, false}, Caso{"temporal que ya estaba", true, false},
                        Caso{"instancia repetida", false, true}, Caso{"ambos", true, true}}) {
    SCOPED_TRACE(c.nombre);
    CarpetaTemporal spool;
    const std::string nombre = ".recibiendo-1-1.tmp";
    auto destino = spool / "1.2.3" / "a.dcm";
    if (c.temporal_previo) escribir(spool / nombre, std::string(10000, 'v'));
    if (c.destino_previo) escribir(destino, "copia anterior");
    fs::create_directories(destino.parent_path());

    ArchivoRecibido a;
    ASSERT_TRUE(a.abrir(spool.ruta(), nombre));
    EXPECT_EQ(a.temporal(), spool / nombre);
    EXPECT_EQ(leer(spool / nombre), "");
    ASSERT_TRUE(a.escribir("DICM", 4));
    ASSERT_TRUE(a.volcar());
    ASSERT_TRUE(a.publicar(destino));
    EXPECT_TRUE(a.temporal().empty());
    EXPECT_EQ(leer(destino), "DICM");
    EXPECT_EQ(archivos_bajo(spool.ruta()), std::vector<fs::path>{destino});
  }

  CarpetaTemporal spool;
  ArchivoRecibido a;
  EXPECT_FALSE(a.abrir(spool / "no-existe", ".recibiendo-1-1.tmp"));
  EXPECT_FALSE(a.abierto());
  ASSERT_TRUE(a.abrir(spool.ruta(), ".recibiendo-1-2.tmp"));
  a.descartar();
  EXPECT_TRUE(fs::is_empty(spool.ruta()));
}
