// El oyente de verdad en un puerto libre de loopback, con pares reales: storescu y echoscu de
// DCMTK y gdcmscu de GDCM.

#include <csignal>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include <regex>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "comun/dicom_prueba.hpp"
#include "comun/tmpfs.hpp"
#include "comun/utilidades.hpp"
#include "receptor/crudo.hpp"
#include "receptor/red.hpp"
#include "tomodia_zure/cola/llegada.hpp"
#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/dicom.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/receptor/receptor.hpp"

using namespace zure;
using namespace prueba;

namespace {

std::vector<fs::path> dcm_bajo(const fs::path& carpeta) {
  auto todos = archivos_bajo(carpeta);
  std::erase_if(todos, [](const fs::path& p) { return p.extension() != ".dcm"; });
  return todos;
}

// Archivos que no son .dcm ni ficha.txt. Con el oyente andando puede haber temporales vacíos,
// abiertos para las instancias que vengan; `con_datos` deja solo los que tienen algo escrito:
// instancias a medio guardar.
std::vector<fs::path> restos_bajo(const fs::path& carpeta, bool con_datos = true) {
  auto todos = archivos_bajo(carpeta);
  std::erase_if(todos, [&](const fs::path& p) {
    std::error_code ec;  // el oyente puede borrar uno vacío mientras se mira
    return p.extension() == ".dcm" || p.filename() == "ficha.txt" ||
           (con_datos && (fs::file_size(p, ec) == 0 || ec));
  });
  return todos;
}

// Respuestas 0xA700 que vio storescu -v.
int cuantos_sin_recursos(const Resultado& r) {
  std::string todo = r.salida + r.error;
  int n = 0;
  for (auto p = todo.find("Refused: OutOfResources"); p != std::string::npos;
       p = todo.find("Refused: OutOfResources", p + 1))
    ++n;
  return n;
}

class ConOyente : public ::testing::Test {
 protected:
  void SetUp() override {
    EST.volver_al_inicio();
    puerto = puerto_libre();
    // Sin piso de disco libre: estas pruebas no dependen de cuánto disco tenga la máquina.
    oyente = arrancar_oyente("TOMODIA", puerto, spool.ruta(), 0);
  }
  // Apagado, no queda ningún temporal, ni siquiera vacío.
  void TearDown() override {
    oyente->apagar();
    EXPECT_TRUE(restos_bajo(spool.ruta(), false).empty());
  }
  CarpetaTemporal fuentes{"fuentes"};
  CarpetaTemporal spool{"spool"};
  CapturaDeLog log;
  int puerto = 0;
  std::unique_ptr<Oyente> oyente;
};

TEST_F(ConOyente, EstudioEnUnaAsociacionPorImagenYConGdcm) {
  EXPECT_TRUE(log.contiene("escuchando en el puerto " + std::to_string(puerto)));
  ASSERT_EQ(echoscu(puerto).estado, 0);

  Instancia base;
  base.extra["ManufacturerModelName"] = "Planmeca";
  auto a = crear_estudio(fuentes / "a", 4, base);
  auto b = crear_estudio(fuentes / "b", 4, base);
  auto c = crear_estudio(fuentes / "c", 1, base);

  auto r = storescu(puerto, dcm_de(a.carpeta));
  ASSERT_EQ(r.estado, 0) << r.error;
  for (const auto& f : dcm_de(b.carpeta)) ASSERT_EQ(storescu(puerto, {f}).estado, 0);
  // gdcmscu 3.0.21 de Debian aborta al cerrar, también contra storescp: se mira lo guardado.
  correr({"gdcmscu", "--store", "-i", dcm_de(c.carpeta)[0].string(), "--call", "TOMODIA",
          "--aetitle", "GDCM", "127.0.0.1", std::to_string(puerto)});

  for (const auto& e : {a, b, c}) {
    auto enviados = dcm_de(e.carpeta);
    auto guardados = dcm_de(spool / e.uid);
    ASSERT_EQ(guardados.size(), enviados.size()) << e.uid;
    for (const auto& g : guardados) {
      auto cab = leer_cabecera(g);
      ASSERT_TRUE(cab);
      EXPECT_EQ(g.filename(), cab->valor("SOPInstanceUID") + ".dcm");
      EXPECT_EQ(cab->sintaxis(), "1.2.840.10008.1.2.1");
    }
    EXPECT_EQ(EST.recibiendo().at(e.uid), static_cast<int>(enviados.size()));
  }
  EXPECT_TRUE(
      datos_sin_meta(dcm_de(a.carpeta)[0]) ==
      datos_sin_meta(spool / a.uid /
                     (leer_cabecera(dcm_de(a.carpeta)[0])->valor("SOPInstanceUID") + ".dcm")));
  EXPECT_EQ(log.cuantas("◆ entrando: PEREZ, JUAN   Planmeca"), 3u);
  EXPECT_TRUE(log.contiene("  GDCM (127.0.0.1) conectado"));
  EXPECT_EQ(EST.contactos(), 1 + 1 + 4 + 1);
  EXPECT_EQ(EST.ultimo_ae(), "GDCM");
  EXPECT_TRUE(restos_bajo(spool.ruta()).empty());
}

TEST_F(ConOyente, CadaSintaxisSeGuardaComoLlego) {
  struct Caso {
    const char* nombre;
    Sintaxis sintaxis;
    std::vector<std::string> propuesta;  // opciones de storescu
    std::string guardada;                // sintaxis del archivo guardado
    bool igual;                          // el conjunto de datos llega sin cambios
  };
  const Caso casos[] = {
      {"explícita", Sintaxis::explicita, {}, "1.2.840.10008.1.2.1", true},
      {"solo implícita", Sintaxis::implicita, {"-xi"}, "1.2.840.10008.1.2", true},
      // Propuesta con las dos little endian: gana la explícita y storescu convierte.
      {"implícita con las dos", Sintaxis::implicita, {"+C"}, "1.2.840.10008.1.2.1", false},
      // Big endian en el mismo contexto que las little endian: llega little endian.
      {"big endian con las demás",
       Sintaxis::big_endian,
       {"-xb", "+C"},
       "1.2.840.10008.1.2.1",
       false},
      // storescu vuelve a comprimir al mandar: se compara lo descomprimido.
      {"deflate", Sintaxis::deflate, {"-xd"}, "1.2.840.10008.1.2.1.99", false},
      {"JPEG-LS", Sintaxis::jpeg_ls, {"-xt"}, "1.2.840.10008.1.2.4.80", true},
      {"RLE", Sintaxis::rle, {"-xr"}, "1.2.840.10008.1.2.5", true},
      {"JPEG 2000", Sintaxis::jpeg2000, {"-xv"}, "1.2.840.10008.1.2.4.90", true},
  };
  for (const auto& c : casos) {
    Instancia i;
    i.estudio = uid_nuevo();
    i.instancia = uid_nuevo();
    i.sintaxis = c.sintaxis;
    auto origen = crear_dicom(fuentes / (i.instancia + ".dcm"), i);
    auto r = storescu(puerto, {origen}, c.propuesta);
    ASSERT_EQ(r.estado, 0) << c.nombre << ": " << r.error;
    auto guardado = spool / i.estudio / (i.instancia + ".dcm");
    ASSERT_TRUE(fs::exists(guardado)) << c.nombre;
    auto cab = leer_cabecera(guardado);
    ASSERT_TRUE(cab) << c.nombre;
    EXPECT_EQ(cab->sintaxis(), c.guardada) << c.nombre;
    EXPECT_EQ(cab->valor("StudyInstanceUID"), i.estudio) << c.nombre;
    if (c.igual) {
      EXPECT_TRUE(datos_sin_meta(guardado) == datos_sin_meta(origen)) << c.nombre;
    } else {
      auto a = fuentes / "a.dcm", b = fuentes / "b.dcm";
      ASSERT_EQ(correr({"dcmconv", "-q", "+te", guardado.string(), a.string()}).estado, 0);
      ASSERT_EQ(correr({"dcmconv", "-q", "+te", origen.string(), b.string()}).estado, 0);
      EXPECT_TRUE(datos_sin_meta(a) == datos_sin_meta(b)) << c.nombre;
    }
  }
}

TEST_F(ConOyente, ContextosRechazadosSeAvisanUnaVezPorEquipo) {
  // Un contexto de CT solo en big endian y una clase que no está en la tabla.
  escribir(fuentes / "propuesta.cfg",
           "[[TransferSyntaxes]]\n[Grande]\nTransferSyntax1 = 1.2.840.10008.1.2.2\n"
           "[Chica]\nTransferSyntax1 = 1.2.840.10008.1.2.1\n"
           "[[PresentationContexts]]\n[Contextos]\n"
           "PresentationContext1 = 1.2.840.10008.5.1.4.1.1.2\\Grande\n"
           "PresentationContext2 = 1.2.3.4.5.6.7.8\\Chica\n"
           "[[Profiles]]\n[Prueba]\nPresentationContexts = Contextos\n");
  Instancia i;
  i.estudio = uid_nuevo();
  i.instancia = uid_nuevo();
  auto archivo = crear_dicom(fuentes / "a.dcm", i);
  std::vector<std::string> propuesta = {"-xf", (fuentes / "propuesta.cfg").string(), "Prueba"};
  for (int k = 0; k < 3; ++k) storescu(puerto, {archivo}, propuesta, "SIRONA");
  storescu(puerto, {archivo}, propuesta, "OTRO");

  const std::string grande =
      "quiso mandar «volumen 3D (CT)» y se rechazó: el equipo solo la ofreció con una compresión "
      "que este programa no acepta.";
  const std::string ajena =
      "quiso mandar «1.2.3.4.5.6.7.8» y se rechazó: este programa no acepta ese tipo de imagen.";
  EXPECT_EQ(log.cuantas("  ⚠ SIRONA " + grande), 1u);
  EXPECT_EQ(log.cuantas("  ⚠ SIRONA " + ajena), 1u);
  EXPECT_EQ(log.cuantas("  ⚠ OTRO " + grande), 1u);
  EXPECT_EQ(log.cuantas("✗ SIRONA (127.0.0.1) se conectó, pero no se aceptó ni un solo formato"),
            3u);
  EXPECT_EQ(EST.ultimo_fallo_dicom(), "OTRO se conectó pero no se llegó a un acuerdo");
  EXPECT_TRUE(dcm_bajo(spool.ruta()).empty());
}

// storescu propone por omisión decenas de tipos que no son de un equipo dental: una línea por
// asociación en la consola, la lista con sus nombres en el log. Cada asociación dice quién es (AE
// title e IP) y, al terminar, cuánto dejó y en cuánto tiempo. Un AE title llamado que no es el
// nuestro se acepta y se dice una vez por equipo.
TEST_F(ConOyente, LoQueDiceLaConsolaDeCadaEquipo) {
  Instancia i;
  i.estudio = uid_nuevo();
  i.instancia = uid_nuevo();
  auto a = crear_dicom(fuentes / "a.dcm", i);
  i.instancia = uid_nuevo();
  auto b = crear_dicom(fuentes / "b.dcm", i);
  ASSERT_EQ(storescu(puerto, {a, b}, {}, "STORESCU").estado, 0);
  ASSERT_EQ(storescu(puerto, {a}, {"-aec", "PACS1"}, "STORESCU").estado, 0);
  ASSERT_EQ(storescu(puerto, {b}, {"-aec", "PACS1"}, "STORESCU").estado, 0);
  ASSERT_TRUE(esperar_hasta([&] { return log.cuantas("  STORESCU (127.0.0.1) terminó") == 3; }));

  EXPECT_EQ(log.cuantas("  STORESCU (127.0.0.1) conectado · "), 3u)
      << ::testing::PrintToString(log.textos());
  EXPECT_EQ(log.cuantas("  STORESCU (127.0.0.1) terminó: dejó 2 imágenes en "), 1u)
      << ::testing::PrintToString(log.textos());
  EXPECT_EQ(log.cuantas("  STORESCU (127.0.0.1) terminó: dejó 1 imagen en "), 2u)
      << ::testing::PrintToString(log.textos());
  // Una línea por asociación, en ámbar, y ninguna por tipo.
  std::vector<std::string> resumen;
  for (const auto& l : log.lineas()) {
    const std::string t = sin_colores(l.texto);
    if (t.find("propuso") != std::string::npos && l.nivel != "debug") resumen.push_back(t);
  }
  ASSERT_EQ(resumen.size(), 3u) << ::testing::PrintToString(log.textos());
  EXPECT_TRUE(std::regex_match(
      resumen[0], std::regex("  ⚠ STORESCU propuso \\d+ tipos que no se aceptan \\(ver el log\\)")))
      << resumen[0];
  EXPECT_EQ(log.cuantas("quiso mandar"), 0u);
  // El detalle, con el nombre de cada clase y no solo su UID.
  EXPECT_EQ(log.cuantas("  STORESCU propuso MRImageStorage (1.2.840.10008.5.1.4.1.1.4): no se "
                        "acepta"),
            3u)
      << ::testing::PrintToString(log.textos());
  EXPECT_EQ(log.cuantas("  ⚠ STORESCU (127.0.0.1) tiene anotado este destino como «PACS1», y aquí "
                        "es «TOMODIA»: se acepta igual"),
            1u)
      << ::testing::PrintToString(log.textos());
  EXPECT_EQ(dcm_bajo(spool.ruta()).size(), 2u);
}

TEST_F(ConOyente, ConexionOciosaOBasuraNoDetienenAlOyente) {
  int ociosa = conectar(puerto);
  ASSERT_GE(ociosa, 0);
  int basura = conectar(puerto);
  ASSERT_TRUE(mandar(basura, "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(70000, '\x07')));
  cerrar(basura);

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(echoscu(puerto).estado, 0);
  Instancia i;
  i.estudio = uid_nuevo();
  i.instancia = uid_nuevo();
  ASSERT_EQ(storescu(puerto, {crear_dicom(fuentes / "a.dcm", i)}).estado, 0);
  // Con la conexión ociosa bloqueando la aceptación esto tardaría el límite ACSE (120 s).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  cerrar(ociosa);
  EXPECT_EQ(dcm_bajo(spool.ruta()).size(), 1u);
  EXPECT_GE(EST.contactos(), 4);
}

// Las líneas del registro que nombran un extremo ("ip:puerto") de una conexión.
std::vector<CapturaDeLog::Linea> lineas_de(const CapturaDeLog& log, const std::string& extremo) {
  auto todas = log.lineas();
  std::erase_if(todas, [&](const auto& l) {
    auto p = l.texto.find(extremo);
    auto despues = p == std::string::npos ? 0 : p + extremo.size();
    return p == std::string::npos ||
           (despues < l.texto.size() && std::isdigit(static_cast<unsigned char>(l.texto[despues])));
  });
  return todas;
}

// Lo que llega al puerto queda en el registro: las conexiones sin asociación y lo que no es DICOM
// con una línea de detalle, cada asociación con sus datos, y un rechazo con la IP del equipo.
TEST_F(ConOyente, CadaConexionDejaSuRastro) {
  int sola = conectar(puerto);
  ASSERT_GE(sola, 0);
  std::string extremo = crudo::extremo_local(sola);
  cerrar(sola);
  ASSERT_TRUE(esperar_hasta([&] { return !lineas_de(log, extremo).empty(); }));
  EXPECT_EQ(lineas_de(log, extremo)[0].nivel, "debug");

  struct Ajeno {
    const char* nombre;
    std::string bytes;
  };
  const Ajeno ajenos[] = {
      {"HTTP", "GET / HTTP/1.1\r\nHost: tomodia\r\n\r\n"},
      // El comienzo de un ClientHello: registro de saludo (22), TLS 1.0.
      {"TLS",
       std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) + std::string(40, '\x2a')},
  };
  for (const auto& a : ajenos) {
    SCOPED_TRACE(a.nombre);
    int fd = conectar(puerto);
    ASSERT_GE(fd, 0);
    std::string suyo = crudo::extremo_local(fd);
    ASSERT_TRUE(mandar(fd, a.bytes));
    EXPECT_TRUE(crudo::cerro_el_otro(fd, 10s));
    cerrar(fd);
    ASSERT_TRUE(esperar_hasta([&] { return !lineas_de(log, suyo).empty(); }));
    auto lineas = lineas_de(log, suyo);
    ASSERT_EQ(lineas.size(), 1u);
    EXPECT_EQ(lineas[0].nivel, "debug");
    EXPECT_NE(lineas[0].texto.find(a.nombre), std::string::npos) << lineas[0].texto;
  }

  crudo::Pedido pedido;
  pedido.llamante = "ECO";
  pedido.contextos = {{1, crudo::VERIFICACION, {crudo::IMPLICITA}},
                      {3, "1.2.3.4.5", {crudo::IMPLICITA}}};
  {
    crudo::Asociacion eco(puerto, pedido);
    ASSERT_TRUE(eco.aceptada());
    EXPECT_TRUE(eco.eco());
    EXPECT_TRUE(eco.liberar());
    auto lineas = lineas_de(log, crudo::extremo_local(eco.fd()));
    ASSERT_EQ(lineas.size(), 1u);
    EXPECT_EQ(lineas[0].nivel, "debug");
    for (const char* parte : {"ECO", "TOMODIA", crudo::VERIFICACION, crudo::IMPLICITA})
      EXPECT_NE(lineas[0].texto.find(parte), std::string::npos) << parte << ": " << lineas[0].texto;
    EXPECT_EQ(lineas[0].texto.find("1.2.3.4.5"), std::string::npos) << "no se aceptó";
  }

  pedido.contexto_aplicacion = "1.2.3.4";
  crudo::Asociacion ajena(puerto, pedido);
  EXPECT_FALSE(ajena.aceptada());
  EXPECT_EQ(ajena.respuesta().tipo, 0x03);  // A-ASSOCIATE-RJ
  EXPECT_TRUE(log.contiene("  ⚠ se rechazó una conexión entrante de 127.0.0.1"));
  EXPECT_EQ(log.cuantas("se rechazó una conexión entrante"), 1u);
}

// Cuando el oyente corta una asociación que manda algo sin sentido, el socket se cierra en el
// acto: no se queda esperando que el equipo cierre del otro lado.
TEST_F(ConOyente, TrasCortarUnaAsociacionSinSentidoSeCierraElSocket) {
  crudo::Asociacion a(puerto);
  ASSERT_TRUE(a.aceptada());
  ASSERT_TRUE(mandar(a.fd(), crudo::pdata(1, crudo::comando_desconocido(1), true, true)));
  auto corte = crudo::leer_pdu(a.fd(), 10s);
  ASSERT_TRUE(corte);
  EXPECT_EQ(corte->tipo, 0x07);  // A-ABORT
  EXPECT_TRUE(crudo::cerro_el_otro(a.fd(), 10s));
}

TEST_F(ConOyente, EmisorQueCortaAMitadNoDejaNada) {
  Instancia i;
  i.estudio = uid_nuevo();
  i.instancia = uid_nuevo();
  i.filas = i.columnas = 1024;  // 2 MB
  auto archivo = crear_dicom(fuentes / "grande.dcm", i);
  {
    Intermediario corte(puerto, 600000, Intermediario::Modo::cortar);
    EXPECT_NE(storescu(corte.puerto(), {archivo}).estado, 0);
    EXPECT_TRUE(corte.alcanzado());
  }
  ASSERT_TRUE(
      esperar_hasta([&] { return log.contiene("  EQUIPO (127.0.0.1) cortó la conexión"); }));
  EXPECT_TRUE(dcm_bajo(spool.ruta()).empty());
  EXPECT_TRUE(restos_bajo(spool.ruta()).empty());
  EXPECT_TRUE(EST.recibiendo().empty());

  ASSERT_EQ(storescu(puerto, {archivo}).estado, 0);
  EXPECT_TRUE(datos_sin_meta(spool / i.estudio / (i.instancia + ".dcm")) ==
              datos_sin_meta(archivo));
}

// Los datos de la instancia se toman del comienzo de lo recibido, aunque llegue en varios trozos;
// con 100 KB antes del estudio no alcanza y se leen del archivo guardado.
TEST_F(ConOyente, DatosDeLaInstanciaDeLoRecibidoODelArchivo) {
  for (std::size_t antes_b : {std::size_t{30000}, std::size_t{100000}}) {
    SCOPED_TRACE(antes_b);
    Instancia i;
    i.estudio = uid_nuevo();
    i.instancia = uid_nuevo();
    std::string modelo = "Veraview " + std::to_string(antes_b);
    i.extra["ManufacturerModelName"] = modelo;
    auto archivo = crear_dicom(fuentes / "grande.dcm", i);
    ASSERT_EQ(correr({"dcmodify", "-nb", "-i", "(0010,4000)=" + std::string(antes_b, 'x'),
                      archivo.string()})
                  .estado,
              0);
    ASSERT_EQ(storescu(puerto, {archivo}, {"--max-send-pdu", "8192"}).estado, 0);
    auto guardado = spool / i.estudio / (i.instancia + ".dcm");
    ASSERT_TRUE(fs::exists(guardado));
    EXPECT_TRUE(datos_sin_meta(guardado) == datos_sin_meta(archivo));
    EXPECT_TRUE(log.contiene("◆ entrando: PEREZ, JUAN   " + modelo));
  }

  // El nombre en Latin-1 se muestra en UTF-8, tomado de lo recibido.
  Instancia latino;
  latino.estudio = uid_nuevo();
  latino.instancia = uid_nuevo();
  latino.paciente = "MU\xD1OZ^JOS\xC9";
  latino.extra["SpecificCharacterSet"] = "ISO_IR 100";
  ASSERT_EQ(storescu(puerto, {crear_dicom(fuentes / "latino.dcm", latino)}).estado, 0);
  EXPECT_TRUE(log.contiene("◆ entrando: MUÑOZ, JOSÉ   equipo desconocido"));
}

// El oyente abre de antemano los temporales de las instancias que vienen: si alguien los borra
// de la cola mientras tanto, lo que llega después se guarda igual.
TEST_F(ConOyente, TemporalesBorradosPorOtroNoPierdenInstancias) {
#ifdef _WIN32
  GTEST_SKIP() << "límite de Wine 8: un archivo abierto que otro borra se sigue viendo y abriendo "
                  "hasta que se cierra, y su manija nunca dice que está por borrarse "
                  "(FILE_STANDARD_INFO.DeletePending queda en FALSE); en Windows el oyente lo "
                  "nota por ahí";
#endif
  auto e = crear_estudio(fuentes / "e", 6);
  auto archivos = dcm_de(e.carpeta);
  ASSERT_EQ(storescu(puerto, {archivos.begin(), archivos.begin() + 3}).estado, 0);
  for (const auto& t : restos_bajo(spool.ruta(), false)) fs::remove(t);
  auto r = storescu(puerto, {archivos.begin() + 3, archivos.end()}, {"-v"});
  EXPECT_EQ(cuantos_sin_recursos(r), 0) << r.error << r.salida;
  EXPECT_EQ(dcm_de(spool / e.uid).size(), 6u);
}

TEST_F(ConOyente, ApagarEsRapidoConAsociacionesAbiertas) {
  Instancia i;
  i.estudio = uid_nuevo();
  i.instancia = uid_nuevo();
  i.filas = i.columnas = 1024;
  auto archivo = crear_dicom(fuentes / "grande.dcm", i);
  Intermediario retenida(puerto, 600000, Intermediario::Modo::retener);
  Proceso emisor({"storescu", "-aet", "EQUIPO", "127.0.0.1", std::to_string(retenida.puerto()),
                  archivo.string()});
  int ociosa = conectar(puerto);
  ASSERT_TRUE(esperar_hasta([&] { return retenida.alcanzado(); }));
  ASSERT_TRUE(esperar_hasta([&] { return !restos_bajo(spool.ruta()).empty(); }));

  auto t0 = std::chrono::steady_clock::now();
  oyente->apagar();
  auto demora = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(demora, std::chrono::milliseconds(2500));
  oyente->apagar();
  for (const auto& a : archivos_bajo(spool.ruta())) ADD_FAILURE() << "quedó en la cola: " << a;
  EXPECT_FALSE(log.contiene("cortó la conexión"));
  cerrar(ociosa);
  // storescu heredó el socket de escucha al arrancar: el puerto se cierra cuando él termina.
  emisor.senal(SIGKILL);
  emisor.esperar();
  EXPECT_LT(conectar(puerto), 0);
}

TEST_F(ConOyente, PuertoOcupado) {
  CapturaDeLog otro;
  EXPECT_THROW(arrancar_oyente("TOMODIA", puerto, spool.ruta()), ErrorDePuerto);
  auto lineas = otro.lineas();
  ASSERT_EQ(lineas.size(), 2u);
  EXPECT_EQ(lineas[0].nivel, "error");
#ifdef _WIN32
  // El texto es el de Winsock, que según cómo abrió el puerto el otro dice "Access denied." o
  // que la dirección está en uso.
  EXPECT_TRUE(sin_colores(lineas[0].texto)
                  .starts_with("No se pudo abrir el puerto " + std::to_string(puerto) + ": "))
      << lineas[0].texto;
#else
  EXPECT_EQ(sin_colores(lineas[0].texto),
            "No se pudo abrir el puerto " + std::to_string(puerto) + ": Address already in use");
#endif
  EXPECT_EQ(lineas[1].nivel, "error");
#ifdef _WIN32
  EXPECT_NE(lineas[1].texto.find(std::to_string(puerto)), std::string::npos) << lineas[1].texto;
#else
  // Quien lo tiene es esta misma prueba, y se la nombra.
  EXPECT_EQ(lineas[1].texto.rfind("El puerto " + std::to_string(puerto) +
                                      " ya lo está usando prueba_oyente (pid " +
                                      std::to_string(::getpid()) + "): ¿otra copia",
                                  0),
            0u)
      << lineas[1].texto;
#endif
  ASSERT_EQ(echoscu(puerto).estado, 0);  // el primero sigue
}

// La segunda línea de un puerto que no abre dice la causa y qué cambiar.
TEST(PuertoQueNoAbre, CadaCausaConLoQueHayQueHacer) {
  using plataforma::CausaDePuerto;
  struct Caso {
    plataforma::PuertoQueNoAbre causa;
    int puerto;
    std::string dice;
  };
  const Caso casos[] = {
      {{CausaDePuerto::en_uso, "storescp (pid 77)"},
       11112,
       "El puerto 11112 ya lo está usando storescp (pid 77): ¿otra copia de Tomodia Vavo, u otro "
       "receptor DICOM (storescp, Orthanc)? Ciérralo, o elige otro en puerto, en el .ini"},
      {{CausaDePuerto::en_uso, ""}, 4242, "El puerto 4242 ya lo está usando otro programa: "},
      {{CausaDePuerto::sin_permiso, ""},
       104,
       "Los puertos por debajo de 1024 solo los abre un administrador (root) en este sistema, y "
       "104 es uno. Elige otro"},
      {{CausaDePuerto::reservado, ""}, 50000, "Windows no deja usar el puerto 50000: "},
      {{CausaDePuerto::otra, ""}, 1, "¿Hay otro programa usándolo, o el firewall lo bloquea?"},
  };
  for (const auto& c : casos)
    EXPECT_EQ(por_que_no_abre_el_puerto(c.puerto, c.causa).rfind(c.dice, 0), 0u)
        << por_que_no_abre_el_puerto(c.puerto, c.causa);
#ifndef _WIN32
  // Un puerto libre se ve libre; por debajo de 1024, sin privilegios, falta el permiso.
  EXPECT_EQ(plataforma::por_que_no_abre(puerto_libre()).causa, CausaDePuerto::libre);
  if (::geteuid() != 0) {
    EXPECT_EQ(plataforma::por_que_no_abre(104).causa, CausaDePuerto::sin_permiso);
  }
#endif
}

// Sin SOPInstanceUID no hay emisor real que mande (el pedido la exige): ese caso se prueba
// llamando al manejador.
TEST_F(ConOyente, SinEstudioSeAgrupaPorPaciente) {
  Instancia sin_estudio;
  sin_estudio.instancia = uid_nuevo();
  auto r = storescu(puerto, {crear_dicom(fuentes / "1.dcm", sin_estudio)});
  ASSERT_EQ(r.estado, 0) << r.error;
  // Se agrupa por paciente (y serie, que este no trae).
  const auto clave =
      clave_de_estudio(std::nullopt, grupo_sin_estudio("", sin_estudio.paciente, ""));
  EXPECT_TRUE(fs::exists(spool / clave / (sin_estudio.instancia + ".dcm")));
  EXPECT_EQ(EST.recibiendo().at(clave), 1);
}

// La cola en un tmpfs chico montado para la prueba; si no se puede, la prueba se salta con el
// motivo.
class ColaEnTmpfs : public ::testing::Test {
 protected:
  // Monta el tmpfs y arranca el oyente sobre una cola dentro; si no se pudo montar, el motivo.
  // Sin piso de disco libre salvo que se pida: lo que se prueba es el disco lleno.
  std::string arrancar(const std::string& tamano, std::uint64_t piso_libre = 0) {
    EST.volver_al_inicio();
    auto motivo = montar_tmpfs(montaje_.ruta(), tamano);
    montado_ = motivo.empty();
    if (!montado_) return motivo;
    spool = montaje_ / "cola";
    puerto = puerto_libre();
    oyente = arrancar_oyente("TOMODIA", puerto, spool, piso_libre);
    return {};
  }
  void TearDown() override {
    if (oyente) oyente->apagar();
    if (montado_) desmontar_tmpfs(montaje_.ruta());
  }
  bool solo_lectura() { return tmpfs_solo_lectura(montaje_.ruta()); }
  // Los avisos de instancias que no se pudieron guardar, sin colores. Todos son advertencias.
  std::vector<std::string> avisos_de_guardado() const {
    std::vector<std::string> r;
    for (const auto& l : log.lineas()) {
      if (l.texto.find("no se pudo guardar") == std::string::npos) continue;
      EXPECT_EQ(l.nivel, "warning") << l.texto;
      r.push_back(sin_colores(l.texto));
    }
    return r;
  }

  CarpetaTemporal fuentes{"fuentes"};
  CapturaDeLog log;
  fs::path spool;
  int puerto = 0;
  std::unique_ptr<Oyente> oyente;

 private:
  CarpetaTemporal montaje_{"tmpfs"};
  bool montado_ = false;
};

// Disco lleno de verdad: la cola en un tmpfs de 1 MiB.
TEST_F(ColaEnTmpfs, DiscoLlenoContestaSinRecursosYSigueRecibiendo) {
  if (auto motivo = arrancar("1m"); !motivo.empty()) GTEST_SKIP() << motivo;
  Instancia base;
  base.filas = base.columnas = 384;  // unos 300 KB cada una
  auto e = crear_estudio(fuentes / "e", 6, base);
  auto r = storescu(puerto, dcm_de(e.carpeta), {"-nh", "-v"});
  EXPECT_GE(cuantos_sin_recursos(r), 1) << r.error << r.salida;
  auto guardados = dcm_bajo(spool);
  EXPECT_GE(guardados.size(), 1u);
  EXPECT_LT(guardados.size(), 6u);
  EXPECT_EQ(EST.recibiendo().at(e.uid), static_cast<int>(guardados.size()));
  EXPECT_TRUE(restos_bajo(spool).empty());
  for (const auto& g : guardados) {
    auto cab = leer_cabecera(g);
    ASSERT_TRUE(cab) << g;  // enteros, no a medias
  }
  // Un solo aviso para el estudio, con el motivo y lo que queda libre.
  auto avisos = avisos_de_guardado();
  ASSERT_EQ(avisos.size(), 1u);
  EXPECT_NE(avisos[0].find("PEREZ, JUAN"), std::string::npos) << avisos[0];
  EXPECT_NE(avisos[0].find("el disco de la cola está lleno"), std::string::npos) << avisos[0];
  EXPECT_NE(avisos[0].find("libre"), std::string::npos) << avisos[0];

  // Se libera espacio y lo que faltaba entra.
  for (const auto& g : guardados) fs::remove(g);
  auto faltan = dcm_de(e.carpeta);
  faltan.erase(faltan.begin(), faltan.begin() + static_cast<long>(guardados.size()));
  r = storescu(puerto, {faltan.begin(), faltan.begin() + 2}, {"-nh", "-v"});
  EXPECT_EQ(cuantos_sin_recursos(r), 0) << r.error << r.salida;
  EXPECT_EQ(dcm_bajo(spool).size(), 2u);
  oyente->apagar();
  EXPECT_TRUE(restos_bajo(spool, false).empty());
}

// Una cola en la que no se puede escribir: cada instancia se contesta con un fallo, y el estudio
// se avisa una vez.
TEST_F(ColaEnTmpfs, SinEscrituraContestaSinRecursosYAvisaUnaVez) {
  if (auto motivo = arrancar("4m"); !motivo.empty()) GTEST_SKIP() << motivo;
  ASSERT_TRUE(solo_lectura());
  auto e = crear_estudio(fuentes / "e", 3);
  auto r = storescu(puerto, dcm_de(e.carpeta), {"-nh", "-v"});
  EXPECT_EQ(cuantos_sin_recursos(r), 3) << r.error << r.salida;
  EXPECT_TRUE(dcm_bajo(spool).empty());
  auto avisos = avisos_de_guardado();
  ASSERT_EQ(avisos.size(), 1u);
  EXPECT_NE(avisos[0].find("la cola no se puede escribir"), std::string::npos) << avisos[0];
  EXPECT_NE(avisos[0].find("libre"), std::string::npos) << avisos[0];
}

// Con disco todavía libre, pero menos que el piso de la cola: lo que dejaría menos que eso se
// contesta con un fallo y se avisa, y el disco queda con su piso.
TEST_F(ColaEnTmpfs, LoQueDejariaMenosQueElPisoSeContestaSinRecursos) {
  constexpr std::uint64_t PISO = 2u << 20;
  if (auto motivo = arrancar("4m", PISO); !motivo.empty()) GTEST_SKIP() << motivo;
  Instancia base;
  base.filas = base.columnas = 384;  // unos 300 KB cada una: caben unas 13 en el disco
  auto e = crear_estudio(fuentes / "e", 10, base);
  auto r = storescu(puerto, dcm_de(e.carpeta), {"-nh", "-v"});
  auto guardados = dcm_bajo(spool);
  EXPECT_GE(guardados.size(), 1u);
  EXPECT_LT(guardados.size(), 10u);
  EXPECT_EQ(cuantos_sin_recursos(r), 10 - static_cast<int>(guardados.size())) << r.salida;
  EXPECT_TRUE(restos_bajo(spool).empty());
  // Lo guardado deja libre el piso, salvo la ficha del estudio.
  EXPECT_GE(fs::space(spool).available + 64 * 1024, PISO);
  auto avisos = avisos_de_guardado();
  ASSERT_EQ(avisos.size(), 1u);
  EXPECT_NE(avisos[0].find("PEREZ, JUAN: el disco de la cola quedaría con menos de " +
                           peso_legible(static_cast<std::int64_t>(PISO)) + " libres"),
            std::string::npos)
      << avisos[0];
}

// Un fallo dentro de nuestro código para una instancia es un estado DIMSE, no un oyente muerto.
class ManejadorQueFalla : public ManejadorQueDelega {
 public:
  using ManejadorQueDelega::ManejadorQueDelega;
  void al_aceptar(const Negociacion& n) override {
    ManejadorQueDelega::al_aceptar(n);
    throw std::runtime_error("falla al aceptar");
  }
  std::uint16_t al_recibir(ArchivoRecibido& a, const std::optional<DatosDeInstancia>& d,
                           const Remitente& de) override {
    if (++llamadas_ == 1) throw std::runtime_error("falla la primera");
    return ManejadorQueDelega::al_recibir(a, d, de);
  }

 private:
  int llamadas_ = 0;
};

TEST(FalloPropio, SeContestaComoEstadoYElOyenteSigue) {
  EST.volver_al_inicio();
  CapturaDeLog log;
  CarpetaTemporal fuentes("fuentes"), spool("spool");
  ParametrosOyente p;
  p.ae_title = "TOMODIA";
  p.puerto = puerto_libre();
  p.spool = spool.ruta();
  auto oyente =
      abrir_oyente(p, std::make_shared<ManejadorQueFalla>(manejador_de_la_cola(spool.ruta())));
  auto e = crear_estudio(fuentes / "e", 2);
  auto r = storescu(p.puerto, dcm_de(e.carpeta), {"-nh", "-v"});
  EXPECT_EQ(cuantos_sin_recursos(r), 1) << r.error << r.salida;
  EXPECT_EQ(dcm_de(spool / e.uid).size(), 1u);
  EXPECT_TRUE(restos_bajo(spool.ruta()).empty());
  EXPECT_EQ(echoscu(p.puerto).estado, 0);
  oyente->apagar();
  EXPECT_TRUE(restos_bajo(spool.ruta(), false).empty());
  // Nada en silencio: cada fallo del manejador deja su línea de depuración con su texto.
  for (const char* texto : {"falla al aceptar", "falla la primera"}) {
    auto lineas = log.lineas();
    EXPECT_TRUE(std::any_of(lineas.begin(), lineas.end(), [&](const CapturaDeLog::Linea& l) {
      return l.nivel == "debug" && l.texto.find(texto) != std::string::npos;
    })) << texto;
  }
}

}  // namespace
