// Entrada por carpeta sobre árboles reales hechos en cada prueba.

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "comun/dicom_prueba.hpp"
#include "comun/tmpfs.hpp"
#include "comun/utilidades.hpp"
#include "comun/zip_a_mano.hpp"
#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/carpeta/carpeta.hpp"
#include "tomodia_zure/carpeta/lectura.hpp"
#include "tomodia_zure/carpeta/vigilancia.hpp"
#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/cola/subidas.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/texto.hpp"

namespace {

namespace fs = std::filesystem;
using prueba::CapturaDeLog;
using prueba::CarpetaTemporal;
using prueba::EntradaCruda;
using prueba::Instancia;
using prueba::zip_a_mano;
using namespace std::chrono_literals;

// Una ruta relativa como la escribe el registro: con el separador del sistema.
std::string en_el_registro(const std::string& relativa) {
  return zure::utf8_de_ruta(zure::ruta_de_utf8(relativa).make_preferred());
}

void poner_hora(const fs::path& p, double segundos) {
  fs::last_write_time(p, zure::hora_de_archivo(segundos));
}

struct EntradaNueva {
  std::string nombre;
  std::string bytes;
};

// Un ZIP armado con libzip: permite nombres que la orden zip no escribe (recorridos, rutas de
// Windows) y entradas guardadas sin comprimir, que se pueden dañar a mano.
std::string armar_zip(const fs::path& destino, const std::vector<EntradaNueva>& entradas,
                      bool comprimir = true) {
  fs::create_directories(destino.parent_path());
  int error = 0;
  zip_t* z = zip_open(zure::utf8_de_ruta(destino).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (z == nullptr) throw std::runtime_error("zip_open");
  for (const auto& e : entradas) {
    zip_source_t* s = zip_source_buffer(z, e.bytes.data(), e.bytes.size(), 0);
    auto i = zip_file_add(z, e.nombre.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (i < 0) throw std::runtime_error("zip_file_add " + e.nombre);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i),
                             comprimir ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  return prueba::leer(destino);
}

class EntradaPorCarpeta : public ::testing::Test {
 protected:
  void SetUp() override { zure::EST.volver_al_inicio(); }

  // DICOM nuevo (de hace un minuto, salvo otra hora) en la carpeta vigilada.
  fs::path dicom(const fs::path& rel, const Instancia& i, std::optional<double> hora = {}) {
    auto p = prueba::crear_dicom(origen / rel, i);
    poner_hora(p, hora.value_or(ahora - 60));
    return p;
  }

  Instancia instancia(const std::string& estudio, const std::string& sop = prueba::uid_nuevo()) {
    Instancia i;
    i.estudio = estudio;
    i.instancia = sop;
    return i;
  }

  // Bytes de un DICOM hecho fuera de la carpeta vigilada, para meterlo en un ZIP.
  std::string bytes_dicom(const Instancia& i) {
    auto p = prueba::crear_dicom(base / "fuera" / (prueba::uid_nuevo() + ".dcm"), i);
    return prueba::leer(p);
  }

  // Nombres de los .dcm del estudio en la cola, ordenados.
  std::vector<std::string> en_la_cola(const std::string& clave) {
    std::vector<std::string> r;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(spool / clave, ec))
      if (e.path().extension() == ".dcm") r.push_back(e.path().filename().string());
    std::sort(r.begin(), r.end());
    return r;
  }

  int pasada(double desde = 0) {
    return zure::recoger_de_carpeta(origen, spool, subidos, desde, zure::ESTABLES_S, subidas);
  }
  // Una pasada a la hora dada, en segundos desde `ahora`.
  int pasada_a(double segundos) {
    return zure::_recoger_de_carpeta_a_las(origen, spool, subidos, 0, zure::ESTABLES_S,
                                           ahora + segundos, subidas);
  }
  // Anota como subidos esos archivos de la carpeta vigilada, como lo hace el motor con sus copias.
  void ya_subieron(const std::string& estudio, const std::vector<fs::path>& archivos,
                   const std::vector<std::string>& instancias) {
    std::vector<zure::CorteSubido> cortes;
    for (std::size_t k = 0; k < archivos.size(); ++k)
      cortes.push_back({instancias[k], fs::file_size(archivos[k])});
    zure::anotar_cortes_subidos(subidas, estudio, cortes);
    subidos.insert(estudio);
  }

  CarpetaTemporal base{"carpeta"};
  fs::path origen = base / "vigilada";
  // Dos niveles bajo la carpeta de la prueba: una entrada "../../x" escapada caería dentro de ella.
  fs::path spool = base / "tomodia" / "estudios";
  std::set<std::string> subidos;
  fs::path subidas = base / "tomodia" / "subidos-cortes";
  double ahora = zure::ahora_epoch();
};

using Cadenas = std::vector<std::string>;

// El nombre en la cola de una instancia sin SOPInstanceUID sin el resumen de su origen
// ("IM1-0123456789abcdef.dcm" → "IM1.dcm"), para comparar con el nombre del archivo de origen.
std::string sin_resumen(const std::string& n) {
  const std::size_t largo = 1 + 16 + 4;
  if (n.size() < largo || !n.ends_with(".dcm") || n[n.size() - largo] != '-') return n;
  const auto hex = n.substr(n.size() - largo + 1, 16);
  if (hex.find_first_not_of("0123456789abcdef") != std::string::npos) return n;
  return n.substr(0, n.size() - largo) + ".dcm";
}
Cadenas sin_resumen(Cadenas v) {
  for (auto& n : v) n = sin_resumen(n);
  std::sort(v.begin(), v.end());
  return v;
}

TEST(MarcaDeTiempo, LaCreacionCuentaSoloEnWindows) {
  struct Caso {
    const char* nombre;
    double modificado;
    std::optional<double> creado;
    bool windows;
    double esperada;
  };
  // Un estudio copiado hoy conserva su modificación de hace dos años.
  const double hoy = 1'750'000'000, hace_dos_anos = hoy - 2 * 365 * 86400.0;
  const Caso casos[] = {
      {"copiado hoy, en Windows", hace_dos_anos, hoy, true, hoy},
      {"copiado hoy, fuera de Windows", hace_dos_anos, hoy, false, hace_dos_anos},
      {"modificado después de crearse", hoy, hace_dos_anos, true, hoy},
      {"sin hora de creación", hoy, std::nullopt, true, hoy},
  };
  for (const auto& c : casos) {
    zure::lectura::EstadoDeArchivo e;
    e.modificado = c.modificado;
    e.creado = c.creado;
    EXPECT_EQ(zure::marca_de_tiempo(e, c.windows), c.esperada) << c.nombre;
  }
}

TEST(Firma, NombreSegundoYTamanoSinLeerElZip) {
  CarpetaTemporal c("firma");
  auto zip = c / "sub" / "Examen.ZIP";
  prueba::escribir(zip, std::string(1234, 'x'));
  poner_hora(zip, 1'700'000'000.75);
  auto antes = zure::lectura::aperturas();
  EXPECT_EQ(zure::_firma(zip), "Examen.ZIP|1700000000|1234");
  EXPECT_EQ(zure::lectura::aperturas(), antes);
  EXPECT_EQ(zure::_firma(c / "no-esta.zip"), "");
}

TEST_F(EntradaPorCarpeta, FechaDeCorteYEsperaDeEstabilidad) {
  const double desde = ahora - 3600;
  const auto estudio = prueba::uid_nuevo();
  auto viejo = instancia(estudio), igual = instancia(estudio), nuevo = instancia(estudio),
       reciente = instancia(estudio);
  dicom("viejo.dcm", viejo, desde - 100);
  dicom("igual.dcm", igual, desde);  // igual a la fecha de corte: viejo
  dicom("nuevo.dcm", nuevo, desde + 1);
  dicom("sub/reciente.dcm", reciente, ahora - 3);  // apareció hace 3 s

  CapturaDeLog log;
  EXPECT_EQ(zure::_recoger_de_carpeta_a_las(origen, spool, subidos, desde, 5, ahora), 1);
  EXPECT_EQ(en_la_cola(estudio), Cadenas{nuevo.instancia + ".dcm"});
  EXPECT_EQ(zure::leer_ficha(spool / estudio),
            std::make_pair(std::string("PEREZ, JUAN"), zure::texto_de_origen(origen)));
  EXPECT_EQ(log.cuantas("◆ desde la carpeta: PEREZ, JUAN"), 1u);
  EXPECT_EQ(log.cuantas("  1 archivos copiados de " + zure::texto_de_origen(origen)), 1u);
  EXPECT_FALSE(
      log.contiene("anteriores a la fecha de corte"));  // copió algo: solo la de depuración

  // Una pasada 2,5 s más tarde: el archivo ya lleva 5,5 s quieto.
  EXPECT_EQ(zure::_recoger_de_carpeta_a_las(origen, spool, subidos, desde, 5, ahora + 2.5), 1);
  EXPECT_EQ(en_la_cola(estudio), (Cadenas{std::min(nuevo.instancia, reciente.instancia) + ".dcm",
                                          std::max(nuevo.instancia, reciente.instancia) + ".dcm"}));
  EXPECT_EQ(zure::EST.recibiendo().at(estudio), 2);
  EXPECT_EQ(log.cuantas("◆ desde la carpeta"), 1u);  // solo la primera instancia del estudio

  // Nada nuevo: los dos viejos dan el aviso, una sola vez en la corrida.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(pasada(desde), 0);
  EXPECT_EQ(log.cuantas("  2 archivos de la carpeta son anteriores a la fecha de corte y se "
                        "ignoran."),
            1u);
  EXPECT_EQ(log.cuantas("  Es lo esperado la primera vez: solo se suben los exámenes nuevos."), 1u);

  // Sin fecha de corte todo es nuevo.
  EXPECT_EQ(pasada(0), 2);
  EXPECT_EQ(en_la_cola(estudio).size(), 4u);
}

TEST_F(EntradaPorCarpeta, QueArchivosSeTomanYComoQuedan) {
  const auto estudio = prueba::uid_nuevo();
  struct Caso {
    const char* nombre;
    Instancia i;
    std::string en_la_cola;  // vacío: no se toma
  };
  auto sin_sop = instancia(estudio, "");
  auto sin_meta = instancia(estudio);
  sin_meta.meta = false;
  sin_meta.sintaxis = prueba::Sintaxis::implicita;
  auto sin_preambulo = instancia(estudio);
  sin_preambulo.preambulo = false;
  auto sin_estudio = instancia("");
  auto comun = [&] { return instancia(estudio); };
  std::vector<Caso> casos = {
      {"IM000001", comun(), "sop"},  // sin extensión
      {"serie 2/imagen.raw", comun(), "sop"},
      {"sin_meta.dcm", sin_meta, "sop"},
      {"sin_preambulo", sin_preambulo, "sop"},
      {".oculto.dcm", comun(), "sop"},  // fuera de un ZIP, un nombre con punto se lee
      // Sin SOPInstanceUID: el nombre sin extensión, con el resumen de su origen.
      {"corte.7.dcm", sin_sop, "corte.7.dcm"},
      {"DICOMDIR", comun(), ""},
      {"sub/dicomdir", comun(), ""},
      {"copia.tmp", comun(), ""},
      {"copia.TMP", comun(), ""},
      {"bajando.Part", comun(), ""},
      {"sin_estudio.dcm", sin_estudio, ""},
  };
  std::map<std::string, fs::path> esperados;  // nombre en la cola → original
  for (auto& c : casos) {
    auto p = dicom(c.nombre, c.i);
    if (c.en_la_cola == "sop") c.en_la_cola = c.i.instancia + ".dcm";
    if (!c.en_la_cola.empty()) esperados[c.en_la_cola] = p;
  }
  prueba::escribir(origen / "leeme.txt", "no es DICOM");
  prueba::escribir(origen / "a" / "export.tar.gz", "x");
  prueba::escribir(origen / "b" / "otro.RAR", "x");
  for (const char* n : {"leeme.txt", "a/export.tar.gz", "b/otro.RAR"})
    poner_hora(origen / n, ahora - 60);

  CapturaDeLog log;
  EXPECT_EQ(pasada(), static_cast<int>(esperados.size()));
  Cadenas nombres;
  std::map<std::string, std::string> reales;  // sin resumen → el nombre en la cola
  for (const auto& n : en_la_cola(estudio)) reales[sin_resumen(n)] = n;
  for (const auto& [n, original] : esperados) {
    nombres.push_back(n);
    // Los bytes tal cual: sin meta información agregada ni nada reescrito.
    EXPECT_EQ(prueba::leer(spool / estudio / reales[n]), prueba::leer(original)) << n;
  }
  EXPECT_EQ(sin_resumen(en_la_cola(estudio)), nombres);
  EXPECT_EQ(zure::EST.recibiendo().size(), 1u);
  // Ningún temporal a medias en la carpeta del estudio.
  for (const auto& e : fs::directory_iterator(spool / estudio))
    EXPECT_TRUE(e.path().extension() == ".dcm" || e.path().filename() == zure::FICHA) << e.path();

  // Otros comprimidos: un aviso en toda la corrida, por el primero (a/export.tar.gz).
  pasada();
  std::size_t avisos = 0;
  for (const auto& l : log.lineas())
    if (l.texto.find("no se pueden abrir") != std::string::npos) {
      ++avisos;
      EXPECT_EQ(l.nivel, "warning");
      EXPECT_EQ(prueba::sin_colores(l.texto),
                "  Hay archivos .gz en la carpeta y no se pueden abrir. Exporta en ZIP o sin "
                "comprimir.");
    }
  EXPECT_EQ(avisos, 1u);
}

TEST_F(EntradaPorCarpeta, LaMismaInstanciaEnVariasSubcarpetasSeCopiaUnaVez) {
  const auto estudio = prueba::uid_nuevo(), sop = prueba::uid_nuevo();
  // Creadas en desorden; la que gana es la primera en orden de ruta.
  const char* carpetas[] = {"e", "b", "d", "a", "c"};
  std::map<std::string, std::string> bytes;
  for (const char* c : carpetas) {
    auto i = instancia(estudio, sop);
    i.paciente = std::string("PACIENTE^") + c;
    bytes[c] = prueba::leer(dicom(fs::path(c) / "IM0001.dcm", i));
  }
  EXPECT_EQ(pasada(), 1);
  EXPECT_EQ(en_la_cola(estudio), Cadenas{sop + ".dcm"});
  EXPECT_EQ(prueba::leer(spool / estudio / (sop + ".dcm")), bytes["a"]);
  EXPECT_EQ(zure::leer_ficha(spool / estudio).first, "PACIENTE, a");
  EXPECT_EQ(pasada(), 0);  // ya está en la cola
  EXPECT_EQ(zure::EST.recibiendo().at(estudio), 1);
}

// Archivos sin SOPInstanceUID que se llaman igual, de pacientes distintos (una exportación por
// paciente, todas con el mismo StudyInstanceUID mal puesto por el equipo): uno por archivo en la
// cola, sueltos o dentro de un ZIP; la pasada siguiente no copia nada otra vez.
TEST_F(EntradaPorCarpeta, SinSopInstanceUidLosQueSeLlamanIgualNoSePisan) {
  const auto estudio = prueba::uid_nuevo();
  std::set<std::string> bytes;
  std::vector<EntradaNueva> entradas;
  for (const char* p : {"ANA", "LUIS", "EVA", "JUAN"}) {
    auto i = instancia(estudio, "");
    i.paciente = std::string("PACIENTE^") + p;
    bytes.insert(prueba::leer(dicom(fs::path(p) / "IM0001.dcm", i)));
    i.paciente += "^ZIP";
    entradas.push_back({std::string(p) + "/IM0001", bytes_dicom(i)});
    bytes.insert(entradas.back().bytes);
  }
  auto zip = origen / "export.zip";
  armar_zip(zip, entradas);
  poner_hora(zip, ahora - 60);

  EXPECT_EQ(pasada(), 8);
  std::set<std::string> en_cola;
  for (const auto& n : en_la_cola(estudio)) en_cola.insert(prueba::leer(spool / estudio / n));
  EXPECT_EQ(en_cola, bytes);
  EXPECT_EQ(pasada(), 0);
  EXPECT_EQ(en_la_cola(estudio).size(), 8u);
}

// Los nombres de archivo de la carpeta vigilada no escriben líneas del log ni mueven la terminal,
// y 500 archivos que no son DICOM dejan a lo sumo diez líneas por minuto, no una por archivo.
TEST_F(EntradaPorCarpeta, LosNombresDeLaCarpetaNoEscribenLineasNiInundanElLog) {
  for (int k = 0; k < 500; ++k) {
    auto p = origen / "visor" / ("pagina" + std::to_string(k) + ".html");
    prueba::escribir(p, "<html>no es DICOM</html>");
    poner_hora(p, ahora - 60);
  }
#ifndef _WIN32
  // Nombres que solo POSIX admite: un salto de línea que arma una línea falsa y un ESC.
  const std::string falso = "x\n2027-01-04 08:00:00,000  INFO    ✓ subido: FALSO.dcm";
  auto sin_estudio = instancia("");
  dicom(falso, sin_estudio);
  dicom("\x1b[2Jlimpia.dcm", sin_estudio);
  auto zip = origen / "a\nb.zip";
  armar_zip(zip, {{"e.dcm", bytes_dicom(sin_estudio)}});
  poner_hora(zip, ahora - 60);
#endif
  CapturaDeLog log;
  EXPECT_EQ(pasada(), 0);
  for (const auto& l : log.lineas()) {
    const std::string t = prueba::sin_colores(l.texto);
    EXPECT_EQ(t.find_first_of("\n\r\x1b"), std::string::npos) << t;
  }
  EXPECT_LE(log.lineas().size(), 20u);
  EXPECT_EQ(log.cuantas(" no es DICOM; se salta mientras no cambie."), 10u);
  EXPECT_EQ(log.cuantas("  500 archivo(s) nuevos de la carpeta no son DICOM y se saltan."), 1u);
#ifndef _WIN32
  EXPECT_EQ(log.cuantas("  x\\n2027-01-04 08:00:00,000  INFO    ✓ subido: FALSO.dcm no se toma"),
            1u);
  EXPECT_EQ(log.cuantas("  \\x1b[2Jlimpia.dcm no se toma"), 1u);
  EXPECT_EQ(log.cuantas("  a\\nb.zip: e.dcm no se toma"), 1u);
#endif
}

// Un archivo (o una entrada de ZIP) que dejaría el disco de la cola debajo de su piso no se copia:
// un aviso, con su tamaño y lo libre, y se copia cuando hay lugar. La cola va en un tmpfs apenas
// más grande que el piso de 2 GB (no ocupa memoria mientras no se escribe).
TEST_F(EntradaPorCarpeta, UnArchivoQueNoCabeNoLlenaElDiscoDeLaCola) {
  CarpetaTemporal montaje("piso");
  if (auto motivo = prueba::montar_tmpfs(montaje.ruta(), "1915m"); !motivo.empty())
    GTEST_SKIP() << motivo;
  struct Desmontar {
    const fs::path& ruta;
    ~Desmontar() { prueba::desmontar_tmpfs(ruta); }
  } desmontar{montaje.ruta()};
  spool = montaje / "estudios";
  const std::uint64_t libre = zure::espacio_libre(montaje.ruta());
  ASSERT_GT(libre, zure::LIBRE_MINIMO_BYTES + (1u << 20));
  const std::uint64_t holgura = libre - zure::LIBRE_MINIMO_BYTES;
  ASSERT_LT(holgura, 32u << 20);

  const auto estudio = prueba::uid_nuevo();
  auto chico = instancia(estudio), grande = instancia(estudio), de_zip = instancia(estudio);
  dicom("chico.dcm", chico);
  {
    auto p = dicom("grande.dcm", grande);
    std::ofstream f(p, std::ios::binary | std::ios::app);
    f << std::string(holgura + (4u << 20), '\0');
  }
  poner_hora(origen / "grande.dcm", ahora - 60);
  auto zip = origen / "export.zip";
  zip_a_mano(zip, {EntradaCruda("IM1", bytes_dicom(de_zip), holgura + (4u << 20))});
  poner_hora(zip, ahora - 60);

  CapturaDeLog log;
  EXPECT_EQ(pasada(), 1);
  EXPECT_EQ(en_la_cola(estudio), Cadenas{chico.instancia + ".dcm"});
  EXPECT_GE(zure::espacio_libre(montaje.ruta()), zure::LIBRE_MINIMO_BYTES);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(pasada(), 0);
  EXPECT_EQ(log.cuantas("  grande.dcm no se copia todavía: ocupa "), 1u);
  EXPECT_EQ(log.cuantas("  export.zip: IM1 no se saca todavía: ocupa "), 1u);
  EXPECT_EQ(log.cuantas(" libres; tienen que quedar 1.9 GB. Se copia cuando haya lugar."), 2u);
  for (const auto& l : log.lineas()) {
    if (l.texto.find("todavía") != std::string::npos) {
      EXPECT_EQ(l.nivel, "warning");
    }
  }
  // Ningún temporal a medias: no se empezó a copiar.
  for (const auto& e : fs::directory_iterator(spool / estudio))
    EXPECT_FALSE(zure::termina_en(e.path().filename().string(), ".tmp")) << e.path();

  // Con más disco se copian los dos, sin que la carpeta vigilada cambie.
  ASSERT_TRUE(prueba::redimensionar_tmpfs(montaje.ruta(), "1990m"));
  EXPECT_EQ(pasada(), 2);
  EXPECT_EQ(en_la_cola(estudio).size(), 3u);
  EXPECT_EQ(pasada(), 0);
}

TEST_F(EntradaPorCarpeta, UnEstudioYaSubidoNoSeCopiaNiSueltoNiDeUnZip) {
  const auto subido = prueba::uid_nuevo(), otro = prueba::uid_nuevo();
  subidos.insert(subido);
  dicom("suelto.dcm", instancia(subido));
  auto zip = origen / "export.zip";
  armar_zip(zip,
            {{"a.dcm", bytes_dicom(instancia(subido))}, {"b.dcm", bytes_dicom(instancia(otro))}});
  poner_hora(zip, ahora - 60);

  EXPECT_EQ(pasada(), 1);
  EXPECT_FALSE(fs::exists(spool / subido));
  EXPECT_EQ(en_la_cola(otro).size(), 1u);
}

TEST_F(EntradaPorCarpeta, UnEstudioConElNombreDeLosDescartadosQuedaEnLaCola) {
  dicom("suelto.dcm", instancia("descartados"));
  auto zip = origen / "export.zip";
  armar_zip(zip, {{"IM1", bytes_dicom(instancia("descartados"))}});
  poner_hora(zip, ahora - 60);
  EXPECT_EQ(pasada(), 2);
  EXPECT_FALSE(fs::exists(spool / "descartados"));
  auto quietos = zure::estudios_quietos(spool, 180, ahora + 1000);
  ASSERT_EQ(quietos.size(), 1u);
  EXPECT_EQ(quietos[0].archivos.size(), 2u);
  EXPECT_EQ(quietos[0].carpeta.filename(), zure::clave_de_estudio("descartados"));
}

TEST_F(EntradaPorCarpeta, UnZipAMedioCopiarSeReintentaCuandoCambia) {
  const auto estudio = prueba::uid_nuevo();
  auto a = instancia(estudio), b = instancia(estudio);
  auto bytes_a = bytes_dicom(a), bytes_b = bytes_dicom(b);
  auto completo =
      armar_zip(base / "fuera" / "examen.zip", {{"a/IM1", bytes_a}, {"a/IM2", bytes_b}});
  auto zip = origen / "export" / "examen.zip";
  prueba::escribir(zip, completo.substr(0, completo.size() / 2));
  poner_hora(zip, ahora - 60);

  CapturaDeLog log;
  const std::string aviso =
      "  examen.zip todavía no se puede abrir (¿se está copiando?). Se reintenta.";
  EXPECT_EQ(pasada(), 0);
  EXPECT_EQ(pasada(), 0);  // la misma versión no se vuelve a intentar
  EXPECT_EQ(log.cuantas(aviso), 1u);

  prueba::escribir(zip, completo);
  poner_hora(zip, ahora - 30);
  EXPECT_EQ(pasada(), 2);
  EXPECT_EQ(log.cuantas(aviso), 1u);  // sin segundo aviso
  EXPECT_EQ(log.cuantas("◆ desde examen.zip: PEREZ, JUAN"), 1u);
  EXPECT_EQ(log.cuantas("  examen.zip: 2 archivo(s) de examen"), 1u);
  EXPECT_EQ(prueba::leer(spool / estudio / (a.instancia + ".dcm")), bytes_a);
  EXPECT_EQ(prueba::leer(spool / estudio / (b.instancia + ".dcm")), bytes_b);
  EXPECT_EQ(zure::leer_ficha(spool / estudio).second, zure::texto_de_origen(origen));
  EXPECT_EQ(pasada(), 0);

  // Otra corrida vuelve a abrirlo; lo que ya está en la cola no se copia de nuevo.
  zure::EST.volver_al_inicio();
  EXPECT_EQ(pasada(), 0);
  EXPECT_EQ(log.cuantas("  examen.zip: nada nuevo adentro (0 ya subido(s), 2 ya en la cola)"), 1u);
}

TEST_F(EntradaPorCarpeta, DosZipIgualesEnSubcarpetasCuentanComoUno) {
  auto fuente = base / "fuera" / "examen.zip";
  armar_zip(fuente, {{"IM1", bytes_dicom(instancia(prueba::uid_nuevo()))}});
  for (const char* c : {"lunes", "martes"}) {
    fs::create_directories(origen / c);
    fs::copy_file(fuente, origen / c / "examen.zip");
    poner_hora(origen / c / "examen.zip", ahora - 60.25);
  }
  CapturaDeLog log;
  EXPECT_EQ(pasada(), 1);
  // Si el segundo se abriera diría "sin DICOM nuevos adentro".
  EXPECT_EQ(log.cuantas("  examen.zip:"), 1u);
}

TEST_F(EntradaPorCarpeta, LasEntradasDeZipEscribenSoloDentroDeLaCola) {
  const auto estudio = prueba::uid_nuevo();
  auto con_sop = instancia(estudio);
  auto escondido = instancia(estudio);
  const std::string absoluta = (base / "absoluta.dcm").string();
  std::vector<EntradaNueva> entradas = {
      {"../../fuera.dcm", bytes_dicom(instancia(estudio, ""))},
      {"C:\\Windows\\System32\\win.dcm", bytes_dicom(instancia(estudio, ""))},
      {absoluta, bytes_dicom(instancia(estudio, ""))},
      {"estudio/", ""},
      {"estudio/serie/IM0001", bytes_dicom(con_sop)},
      {"DICOMDIR", bytes_dicom(instancia(estudio))},
      {"estudio/dicomdir", bytes_dicom(instancia(estudio))},
      {".DS_Store", "basura de Mac"},
      {"__MACOSX/estudio/._IM0001", bytes_dicom(escondido)},
      {"leeme.txt", "no es DICOM"},
  };
  auto zip = origen / "export.zip";
  armar_zip(zip, entradas);
  poner_hora(zip, ahora - 60);

  EXPECT_EQ(pasada(), 4);
  Cadenas esperados = {"absoluta.dcm", con_sop.instancia + ".dcm", "fuera.dcm", "win.dcm"};
  std::sort(esperados.begin(), esperados.end());
  EXPECT_EQ(sin_resumen(en_la_cola(estudio)), esperados);
  // Fuera de la cola y de la carpeta vigilada no apareció nada.
  for (const auto& e : fs::recursive_directory_iterator(base.ruta())) {
    if (!e.is_regular_file()) continue;
    auto rel = e.path().lexically_relative(base.ruta()).generic_string();
    EXPECT_TRUE(rel.starts_with("tomodia/estudios/") || rel.starts_with("vigilada/") ||
                rel.starts_with("fuera/"))
        << rel;
  }
  EXPECT_FALSE(fs::exists(fs::current_path() / "fuera.dcm"));
}

TEST_F(EntradaPorCarpeta, UnaEntradaDanadaSeSaltaYElRestoSeToma) {
  const auto estudio = prueba::uid_nuevo();
  auto a = instancia(estudio), b = instancia(estudio), c = instancia(estudio);
  auto bytes_b = bytes_dicom(b);
  auto zip = origen / zure::ruta_de_utf8("dañado.zip");
  auto contenido =
      armar_zip(zip, {{"IM1", bytes_dicom(a)}, {"IM2", bytes_b}, {"IM3", bytes_dicom(c)}}, false);
  // Guardadas sin comprimir: los bytes de IM2 están tal cual. Se cambia uno de sus píxeles, así
  // la cabecera se lee bien y el CRC falla recién al final de la lectura.
  auto pos = contenido.find(bytes_b);
  ASSERT_NE(pos, std::string::npos);
  contenido[pos + bytes_b.size() - 10] ^= 0x5A;
  prueba::escribir(zip, contenido);
  poner_hora(zip, ahora - 60);

  CapturaDeLog log;
  EXPECT_EQ(pasada(), 2);
  EXPECT_EQ(en_la_cola(estudio), (Cadenas{std::min(a.instancia, c.instancia) + ".dcm",
                                          std::max(a.instancia, c.instancia) + ".dcm"}));
  for (const auto& e : fs::directory_iterator(spool / estudio))
    EXPECT_FALSE(zure::termina_en(e.path().filename().string(), ".tmp")) << e.path();
  EXPECT_EQ(log.cuantas("  dañado.zip: 2 archivo(s) de examen"), 1u);
}

// Una entrada cuyo tamaño declarado miente (el de ZIP64 o el común) deja de escribirse en cuanto
// pasa de largo: el disco libre se midió con lo declarado.
TEST_F(EntradaPorCarpeta, UnaEntradaQueMienteSuTamanoNoLlenaLaCola) {
  const auto estudio = prueba::uid_nuevo();
  auto buena = instancia(estudio), larga = instancia(estudio), corta = instancia(estudio);
  const std::string bytes_larga = bytes_dicom(larga), bytes_corta = bytes_dicom(corta);
  const std::uint64_t ceros = 64ull << 20;
  auto zip = origen / "miente.zip";
  zip_a_mano(zip, {
                      {"IM1", bytes_dicom(buena)},
                      {"IM2", bytes_larga, ceros, bytes_larga.size(), true},
                      {"IM3", bytes_corta, ceros, 1000, false},
                  });
  poner_hora(zip, ahora - 60);

  CapturaDeLog log;
  auto antes = prueba::bytes_escritos();
  EXPECT_EQ(pasada(), 1);
  EXPECT_LT(prueba::bytes_escritos() - antes, 4u << 20) << "escribió lo que la entrada inflaba";
  EXPECT_EQ(en_la_cola(estudio), Cadenas{buena.instancia + ".dcm"});
  for (const auto& e : fs::directory_iterator(spool / estudio))
    EXPECT_FALSE(zure::termina_en(e.path().filename().string(), ".tmp")) << e.path();
  EXPECT_EQ(log.cuantas("  miente.zip: IM2 no se toma: está dañada (trae más de los " +
                        std::to_string(bytes_larga.size()) + " bytes que declara)."),
            1u);
  EXPECT_EQ(log.cuantas("  miente.zip: IM3 no se toma: está dañada (trae más de los 1000 bytes que "
                        "declara)."),
            1u);
}

TEST_F(EntradaPorCarpeta, CadaEntradaQueNoSirveTieneSuAviso) {
  const auto estudio = prueba::uid_nuevo();
  auto buena = instancia(estudio);
  // Parece DICOM y el lector no lo acepta, con su motivo.
  auto anidada = instancia(estudio);
  const std::string bytes_anidado =
      prueba::archivo_ps10(anidada, prueba::SINTAXIS_EXPLICITA,
                           prueba::conjunto_con(anidada, prueba::secuencias_anidadas(100)));
  auto zip = origen / "export.zip";
  zip_a_mano(zip, {
                      {"IM1", bytes_dicom(buena)},
                      {"ceros.bin", "", 4u << 20},
                      {"visor/leeme.txt", "no es DICOM"},
                      {"roto", bytes_anidado},
                      {"sin_estudio", bytes_dicom(instancia(""))},
                  });
  poner_hora(zip, ahora - 60);

  CapturaDeLog log;
  EXPECT_EQ(pasada(), 1);
  EXPECT_EQ(en_la_cola(estudio), Cadenas{buena.instancia + ".dcm"});
  auto textos = log.textos();
  auto hay = [&](const std::string& t) { return std::count(textos.begin(), textos.end(), t); };
  EXPECT_EQ(hay("  export.zip: roto no se toma: tiene secuencias anidadas a más de 64 niveles."),
            1);
  EXPECT_EQ(hay("  export.zip: sin_estudio no se toma: es DICOM pero no trae StudyInstanceUID."),
            1);
  EXPECT_EQ(hay("  export.zip: ceros.bin no es DICOM; se salta."), 1);
  EXPECT_EQ(hay("  export.zip: visor/leeme.txt no es DICOM; se salta."), 1);
  EXPECT_EQ(hay("  export.zip: 2 archivo(s) adentro no son DICOM y se saltan."), 1);
  EXPECT_EQ(pasada(), 0);  // la misma versión del ZIP no se vuelve a abrir: ningún aviso más
  EXPECT_EQ(log.textos().size(), textos.size());
}

// Lo que no sirve se avisa una vez y no se vuelve a leer mientras no cambie; lo que desaparece se
// olvida.
TEST_F(EntradaPorCarpeta, UnArchivoQueNoSirveSeAvisaUnaVezYNoSeVuelveALeer) {
  const auto estudio = prueba::uid_nuevo();
  dicom("bueno.dcm", instancia(estudio));
  // Parece DICOM y el lector no lo acepta, con su motivo.
  auto anidada = instancia(estudio);
  const std::string bytes_anidado =
      prueba::archivo_ps10(anidada, prueba::SINTAXIS_EXPLICITA,
                           prueba::conjunto_con(anidada, prueba::secuencias_anidadas(100)));
  struct Malo {
    const char* ruta;
    std::string bytes;
  };
  const Malo malos[] = {
      {"leeme.txt", "no es DICOM"},
      {"visor/visor.exe", std::string(300, 'M')},
      {"roto.dcm", bytes_anidado},
  };
  for (const auto& m : malos) {
    prueba::escribir(origen / m.ruta, m.bytes);
    poner_hora(origen / m.ruta, ahora - 60);
  }
  dicom("sin_estudio.dcm", instancia(""));

  CapturaDeLog log;
  EXPECT_EQ(pasada(), 1);
  const std::vector<std::pair<std::string, std::string>> avisos = {
      {"warning", "  roto.dcm no se toma: tiene secuencias anidadas a más de 64 niveles."},
      {"warning", "  sin_estudio.dcm no se toma: es DICOM pero no trae StudyInstanceUID."},
      {"debug", "  leeme.txt no es DICOM; se salta mientras no cambie."},
      {"debug",
       "  " + en_el_registro("visor/visor.exe") + " no es DICOM; se salta mientras no cambie."},
      {"info", "  2 archivo(s) nuevos de la carpeta no son DICOM y se saltan."},
  };
  auto cuantos_avisos = [&] {
    std::map<std::pair<std::string, std::string>, int> r;
    for (const auto& l : log.lineas()) r[{l.nivel, prueba::sin_colores(l.texto)}]++;
    std::vector<int> n;
    for (const auto& a : avisos) n.push_back(r[a]);
    return n;
  };
  const std::vector<int> una_vez(avisos.size(), 1);
  EXPECT_EQ(cuantos_avisos(), una_vez);

  // Las pasadas siguientes solo abren el bueno (su cabecera se lee en cada pasada).
  for (int k = 0; k < 3; ++k) {
    auto aperturas = zure::lectura::aperturas();
    EXPECT_EQ(pasada(), 0);
    EXPECT_EQ(zure::lectura::aperturas() - aperturas, 1u) << "pasada " << k;
  }
  EXPECT_EQ(cuantos_avisos(), una_vez);

  // Otra versión del roto se lee de nuevo, sin otro aviso por lo mismo; arreglado, se copia.
  poner_hora(origen / "roto.dcm", ahora - 30);
  auto aperturas = zure::lectura::aperturas();
  EXPECT_EQ(pasada(), 0);
  EXPECT_EQ(zure::lectura::aperturas() - aperturas, 2u);
  EXPECT_EQ(cuantos_avisos(), una_vez);
  auto arreglado = instancia(estudio);
  dicom("roto.dcm", arreglado, ahora - 20);
  EXPECT_EQ(pasada(), 1);
  EXPECT_EQ(en_la_cola(estudio).size(), 2u);

  // Lo que desaparece de la carpeta no queda en la memoria.
  fs::remove(origen / "leeme.txt");
  pasada();
  std::set<std::string> recordados;
  for (const auto& [ruta, s] : zure::EST.copia().saltados) recordados.insert(ruta);
  EXPECT_EQ(recordados, (std::set<std::string>{(origen / "sin_estudio.dcm").string(),
                                               (origen / "visor" / "visor.exe").string()}));
}

TEST_F(EntradaPorCarpeta, UnaColaQueNoSePuedeEscribir) {
  // La cola bajo un archivo común: ninguna carpeta de estudio se puede crear, tampoco como root.
  prueba::escribir(base / "tomodia", "no es una carpeta");
  const auto estudio = prueba::uid_nuevo();

  auto zip = origen / "export.zip";
  armar_zip(zip, {{"IM1", bytes_dicom(instancia(estudio))}});
  poner_hora(zip, ahora - 60);
  CapturaDeLog log;
  EXPECT_EQ(pasada(), 0);  // el ZIP se abandona sin cortar la pasada
  EXPECT_TRUE(log.contiene("export.zip: no se pudo crear"));

  // Un archivo suelto corta la pasada y el error llega al motor.
  dicom("suelto.dcm", instancia(estudio));
  EXPECT_THROW(pasada(), fs::filesystem_error);

  // Una carpeta vigilada que no existe no da nada ni dice nada.
  CapturaDeLog otra;
  EXPECT_EQ(zure::recoger_de_carpeta(base / "no-esta", spool, subidos), 0);
  EXPECT_TRUE(otra.lineas().empty());
}

// ---- La carpeta vigilada no cambia ----

#ifdef _WIN32
// La foto de la carpeta vigilada compara inodos, modos y las tres horas de lstat, y la protege con
// chmod y chattr; las FIFO y renameat2 no existen en Windows. Que la carpeta vigilada queda igual
// lo comprueba en Windows tests/windows/wine.sh con el ejecutable.
TEST_F(EntradaPorCarpeta, LaCarpetaVigiladaQuedaIgualDespuesDeMuchasPasadas) {
  GTEST_SKIP() << "inodos, modos, horas de lstat y chmod/chattr son de POSIX; en Windows la "
                  "carpeta vigilada intacta la comprueba tests/windows/wine.sh";
}

TEST(ArchivoDeLectura, SoloAbreArchivosComunesYNuncaEspera) {
  GTEST_SKIP() << "FIFO y enlaces a dispositivos son de POSIX: en Windows abrir un archivo de la "
                  "carpeta vigilada no espera a nadie";
}

TEST(EntradaPorCarpetaHostil, UnArchivoCambiadoPorUnaFifoNoTrabaLaPasada) {
  GTEST_SKIP() << "FIFO y renameat2 son de POSIX";
}

TEST_F(EntradaPorCarpeta, LoQueElRecorridoNoMiraSeDiceUnaVez) {
  GTEST_SKIP() << "enlaces simbólicos sin ser administrador y rutas de más de 4.096 bytes son de "
                  "POSIX";
}

TEST_F(EntradaPorCarpeta, ComoOtroUsuarioLoQueNoSePuedeLeerSeDiceUnaVez) {
  GTEST_SKIP() << "permisos de POSIX y seteuid";
}
#else

struct Foto {
  bool carpeta = false;
  std::uint64_t tamano = 0, inodo = 0;
  mode_t modo = 0;
  timespec modificado{}, acceso{}, cambio{};
  std::string bytes;

  bool operator==(const Foto& o) const {
    auto igual = [](const timespec& a, const timespec& b) {
      return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return carpeta == o.carpeta && tamano == o.tamano && inodo == o.inodo && modo == o.modo &&
           igual(modificado, o.modificado) && igual(acceso, o.acceso) && igual(cambio, o.cambio) &&
           bytes == o.bytes;
  }
};

// Cada entrada con sus bytes y sus tres horas. Se recorre y se lee con el mismo módulo que la
// pasada (sin mover la hora de acceso): una lectura común de la foto movería la hora de acceso
// que la foto siguiente compara.
void fotografiar(const fs::path& raiz, const fs::path& ruta, std::map<std::string, Foto>& fotos) {
  struct stat st;
  ASSERT_EQ(::lstat(ruta.c_str(), &st), 0) << ruta;
  Foto f;
  f.carpeta = S_ISDIR(st.st_mode);
  f.tamano = static_cast<std::uint64_t>(st.st_size);
  f.inodo = st.st_ino;
  f.modo = st.st_mode;
  f.modificado = st.st_mtim;
  f.acceso = st.st_atim;
  f.cambio = st.st_ctim;
  if (f.carpeta) {
    std::vector<zure::lectura::EntradaDeCarpeta> entradas;
    zure::lectura::CarpetaAbierta abierta;
    ASSERT_TRUE(abierta.abrir(ruta) && abierta.listar(entradas));
    for (const auto& e : entradas) fotografiar(raiz, ruta / e.nombre, fotos);
  } else {
    zure::lectura::ArchivoDeLectura a;
    ASSERT_TRUE(a.abrir(ruta));
    char trozo[65536];
    while (auto n = a.leer(trozo, sizeof trozo)) {
      if (*n == 0) break;
      f.bytes.append(trozo, *n);
    }
  }
  fotos[ruta.lexically_relative(raiz).string()] = f;
}

std::map<std::string, Foto> foto(const fs::path& raiz) {
  std::map<std::string, Foto> fotos;
  fotografiar(raiz, raiz, fotos);
  return fotos;
}

// Quita la escritura de todo el árbol mientras vive. Como root los permisos no impiden nada: se
// marca además inmutable (chattr +i), si el sistema de archivos lo deja.
class SoloLectura {
 public:
  explicit SoloLectura(fs::path raiz) : raiz_(std::move(raiz)) {
    prueba::correr({"chmod", "-R", "a-w", raiz_.string()});
    if (::geteuid() == 0)
      inmutable_ = prueba::correr({"chattr", "-R", "+i", raiz_.string()}).estado == 0;
  }
  ~SoloLectura() {
    if (inmutable_) prueba::correr({"chattr", "-R", "-i", raiz_.string()});
    prueba::correr({"chmod", "-R", "u+w", raiz_.string()});
  }
  // Escribir de verdad falla (no es root, o chattr funcionó).
  bool protegida() const { return ::geteuid() != 0 || inmutable_; }

 private:
  fs::path raiz_;
  bool inmutable_ = false;
};

TEST_F(EntradaPorCarpeta, LaCarpetaVigiladaQuedaIgualDespuesDeMuchasPasadas) {
  const auto estudio = prueba::uid_nuevo(), otro = prueba::uid_nuevo();
  const double desde = ahora - 3600;
  dicom("2023/viejo.dcm", instancia(estudio), desde - 86400);
  dicom("2025/PACIENTE/IM0001", instancia(estudio), ahora - 120);
  dicom("2025/PACIENTE/IM0002", instancia(estudio), ahora - 120);
  dicom("2025/.oculto", instancia(estudio), ahora - 120);
  dicom("2025/DICOMDIR", instancia(estudio), ahora - 120);
  dicom("2025/escribiendose.dcm", instancia(estudio), ahora + 3600);  // nunca quieto
  dicom("bajando.part", instancia(estudio), ahora - 120);
  prueba::escribir(origen / "leeme.txt", "hola");
  prueba::escribir(origen / "viejo.tar.gz", "x");
  auto completo = armar_zip(origen / "export" / "examen.zip",
                            {{"IM1", bytes_dicom(instancia(otro))},
                             {"IM2", bytes_dicom(instancia(otro))},
                             {"../../IM3", bytes_dicom(instancia(otro, ""))}});
  prueba::escribir(origen / "export" / "medio.zip", completo.substr(0, 300));
  // Lo que no sirve o miente: nada de eso se copia, y tampoco cambia la carpeta.
  const std::string otra_instancia = bytes_dicom(instancia(otro));
  zip_a_mano(origen / "export" / "miente.zip",
             {{"IM4", otra_instancia, 8u << 20, otra_instancia.size(), true},
              {"ceros.bin", "", 8u << 20}});
  prueba::escribir(origen / "2025" / "roto.dcm", otra_instancia.substr(0, 200));
  fs::create_directories(origen / "vacía");
  for (const char* n : {"leeme.txt", "viejo.tar.gz", "export/examen.zip", "export/medio.zip",
                        "export/miente.zip", "2025/roto.dcm"})
    poner_hora(origen / n, ahora - 120);

  SoloLectura solo_lectura(origen);
  if (solo_lectura.protegida()) {
    std::error_code ec;
    fs::create_directory(origen / "prueba-de-escritura", ec);
    ASSERT_TRUE(ec) << "la carpeta vigilada debería rechazar escrituras";
  } else {
    std::cout << "Como root y sin chattr la carpeta no rechaza escrituras: se comparan bytes y "
                 "horas.\n";
  }
  auto antes = foto(origen);

  int copiados = 0;
  for (int k = 0; k < 12; ++k) {
    if (k % 4 == 3) zure::EST.volver_al_inicio();  // otra corrida: los ZIP se abren de nuevo
    if (k == 8) subidos.insert(estudio);
    copiados += pasada(k % 2 == 0 ? desde : 0);
  }
  EXPECT_EQ(copiados, 3 + 3 + 1);  // los nuevos y estables, el ZIP y, sin fecha de corte, el viejo
  EXPECT_EQ(foto(origen), antes);
}

// ---- Lo que la carpeta vigilada tiene adentro a propósito o por accidente ----

void crear_fifo(const fs::path& p) {
  fs::create_directories(p.parent_path());
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p << ": " << std::strerror(errno);
}

// Quien espera en la apertura de una FIFO para leer se suelta cuando alguien la abre para
// escribir. Así una prueba que encuentra una pasada trabada puede terminar igual.
void soltar_fifos(const std::vector<fs::path>& fifos) {
  for (const auto& f : fifos) {
    int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
}

// Corre `trabajo` en otro hilo. Si no termina en `limite`, suelta las FIFO hasta que termine y
// devuelve false: se había trabado.
bool termina_sin_trabarse(const std::function<void()>& trabajo, std::chrono::seconds limite,
                          const std::vector<fs::path>& fifos) {
  auto fin = std::async(std::launch::async, trabajo);
  if (fin.wait_for(limite) == std::future_status::ready) {
    fin.get();
    return true;
  }
  while (fin.wait_for(50ms) != std::future_status::ready) soltar_fifos(fifos);
  fin.get();
  return false;
}

TEST(ArchivoDeLectura, SoloAbreArchivosComunesYNuncaEspera) {
  CarpetaTemporal t("fifo");
  prueba::escribir(t / "comun.dcm", "DICM");
  crear_fifo(t / "tuberia");
  fs::create_directories(t / "carpeta");
  fs::create_symlink(t / "tuberia", t / "enlace-a-tuberia");
  fs::create_symlink("/dev/zero", t / "enlace-a-dispositivo");
  fs::create_symlink(t / "comun.dcm", t / "enlace-a-comun");
  struct Caso {
    const char* nombre;
    bool abre;
  };
  const Caso casos[] = {
      // Un enlace no se sigue al abrir: quien recorre lo resuelve y abre adónde lleva.
      {"comun.dcm", true},         {"enlace-a-comun", false},       {"tuberia", false},
      {"enlace-a-tuberia", false}, {"enlace-a-dispositivo", false}, {"carpeta", false},
  };
  for (const auto& c : casos) {
    std::optional<bool> abrio;
    bool a_tiempo = termina_sin_trabarse(
        [&] {
          zure::lectura::ArchivoDeLectura a;
          abrio = a.abrir(t / c.nombre);
        },
        10s, {t / "tuberia"});
    EXPECT_TRUE(a_tiempo) << c.nombre << ": la apertura se quedó esperando";
    EXPECT_EQ(abrio, c.abre) << c.nombre;
  }
}

// Un archivo común que se vuelve FIFO entre que la pasada lo mira y lo abre: sin abrir sin
// esperar y mirar lo abierto, la apertura esperaría para siempre a alguien que escriba.
TEST(EntradaPorCarpetaHostil, UnArchivoCambiadoPorUnaFifoNoTrabaLaPasada) {
  zure::EST.volver_al_inicio();
  CarpetaTemporal t("fifo");
  const fs::path origen = t / "vigilada", spool = t / "cola", fuera = t / "fuera";
  const double hace_un_minuto = zure::ahora_epoch() - 60;
  prueba::Instancia i;
  i.estudio = prueba::uid_nuevo();
  i.instancia = prueba::uid_nuevo();

  // Cada par: el nombre de la carpeta vigilada y su otra mitad afuera, que se intercambian sin
  // parar (renameat2 con RENAME_EXCHANGE): uno es un DICOM o un ZIP común, el otro una FIFO.
  std::vector<std::pair<fs::path, fs::path>> pares = {
      {origen / "IM0001.dcm", fuera / "fifo-1"},
      {origen / "export.zip", fuera / "fifo-2"},
  };
  prueba::crear_dicom(pares[0].first, i);
  armar_zip(pares[1].first, {{"IM1", prueba::leer(pares[0].first)}});
  std::vector<fs::path> fifos;
  for (const auto& [dentro, afuera] : pares) {
    fs::last_write_time(dentro, zure::hora_de_archivo(hace_un_minuto));
    crear_fifo(afuera);
    fifos.push_back(dentro);
    fifos.push_back(afuera);
  }

  std::atomic<bool> seguir{true};
  std::thread cambiador([&] {
    while (seguir.load())
      for (const auto& [dentro, afuera] : pares)
        ::renameat2(AT_FDCWD, dentro.c_str(), AT_FDCWD, afuera.c_str(), RENAME_EXCHANGE);
  });
  const std::set<std::string> subidos;
  int pasadas = 0;
  bool a_tiempo = termina_sin_trabarse(
      [&] {
        for (; pasadas < 400; ++pasadas) {
          // Cada versión del ZIP que se vio se recuerda: otra corrida lo vuelve a abrir.
          zure::EST.volver_al_inicio();
          zure::recoger_de_carpeta(origen, spool, subidos);
        }
      },
      60s, fifos);
  seguir.store(false);
  cambiador.join();
  EXPECT_TRUE(a_tiempo) << "una pasada se quedó esperando en una FIFO (pasada " << pasadas << ")";
  EXPECT_EQ(pasadas, 400);
}

// Una carpeta de `nombre` dentro de la abierta en `fd`, abierta a su vez: así se arman rutas más
// largas que las que el sistema deja usar enteras.
int carpeta_adentro(int fd, const std::string& nombre) {
  if (::mkdirat(fd, nombre.c_str(), 0755) != 0) return -1;
  return ::openat(fd, nombre.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Lo que el recorrido no mira se dice una vez, como advertencia y con su motivo: un enlace que
// lleva fuera de la carpeta vigilada (no se sigue), lo que está a más de 64 niveles (un árbol de
// miles de niveles tenía abierta una carpeta por nivel), una ruta de más de 4.096 bytes y un ZIP
// dentro de un ZIP.
TEST_F(EntradaPorCarpeta, LoQueElRecorridoNoMiraSeDiceUnaVez) {
  const auto estudio = prueba::uid_nuevo(), secreto = prueba::uid_nuevo();
  // Afuera: un DICOM y una carpeta que no son de la carpeta vigilada.
  auto fuera = prueba::crear_dicom(base / "fuera" / "secreto.dcm", instancia(secreto));
  poner_hora(fuera, ahora - 60);
  fs::create_directories(origen);
  fs::create_symlink(fuera, origen / "afuera.dcm");
  fs::create_symlink(base / "fuera", origen / "carpeta-afuera");
  // Adentro: un enlace a un archivo de la misma carpeta se sigue.
  auto enlazado = instancia(estudio);
  dicom("datos/real.dcm", enlazado);
  fs::create_symlink(origen / "datos" / "real.dcm", origen / "enlace.dcm");
  // 70 niveles: el 64 se mira, el 65 no.
  fs::path hondo = origen;
  for (int k = 1; k <= 70; ++k) hondo /= "n" + std::to_string(k);
  fs::create_directories(hondo);
  fs::path n64 = origen, n65;
  for (int k = 1; k <= 64; ++k) n64 /= "n" + std::to_string(k);
  n65 = n64 / "n65";
  auto en64 = instancia(estudio), en65 = instancia(estudio);
  dicom(n64.lexically_relative(origen) / "en64.dcm", en64);
  dicom(n65.lexically_relative(origen) / "en65.dcm", en65);
  // Una ruta de más de 4.096 bytes: 17 carpetas de 250 caracteres, con un DICOM al fondo.
  const std::string largo(250, 'x');
  auto lejos = instancia(estudio);
  {
    int fd = ::open(origen.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int k = 0; k < 17 && fd >= 0; ++k) {
      int otro = carpeta_adentro(fd, largo);
      ::close(fd);
      fd = otro;
    }
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string bytes = bytes_dicom(lejos);
    int f = ::openat(fd, "IM1.dcm", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::write(f, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const timespec horas[2] = {{static_cast<time_t>(ahora - 60), 0},
                               {static_cast<time_t>(ahora - 60), 0}};
    ::futimens(f, horas);
    ::close(f);
    ::close(fd);
  }
  // Un ZIP con otro ZIP adentro y un DICOM.
  auto del_zip = instancia(estudio);
  armar_zip(origen / "export.zip",
            {{"interno.zip", armar_zip(base / "fuera" / "interno.zip", {{"IM", "x"}})},
             {"IM1", bytes_dicom(del_zip)}});
  poner_hora(origen / "export.zip", ahora - 60);

  CapturaDeLog log;
  for (int k = 0; k < 3; ++k) pasada();
  // rm entiende rutas largas; fs::remove_all no.
  struct Borrar {
    fs::path p;
    ~Borrar() { prueba::correr({"rm", "-rf", p.string()}); }
  } borrar{origen / largo};

  EXPECT_FALSE(fs::exists(spool / secreto));
  EXPECT_EQ(en_la_cola(estudio),
            sin_resumen(Cadenas{del_zip.instancia + ".dcm", en64.instancia + ".dcm",
                                enlazado.instancia + ".dcm"}));
  std::string n64_texto = n64.lexically_relative(origen).string();
  const std::pair<std::string, int> avisos[] = {
      {"  afuera.dcm es un enlace a algo fuera de la carpeta vigilada y no se sigue.", 1},
      {"  carpeta-afuera es un enlace a algo fuera de la carpeta vigilada y no se sigue.", 1},
      {"  " + n64_texto +
           "/n65 está a más de 64 niveles de la carpeta vigilada: lo que tiene "
           "adentro no se mira.",
       1},
      {" tiene una ruta de más de 4096 bytes y no se mira.", 1},
      {"  export.zip: interno.zip no se toma: es un ZIP adentro del ZIP", 1},
  };
  for (const auto& [texto, veces] : avisos)
    EXPECT_EQ(log.cuantas(texto), static_cast<std::size_t>(veces)) << texto;
  for (const auto& l : log.lineas()) {
    if (l.texto.find("no se sigue") != std::string::npos ||
        l.texto.find("no se mira") != std::string::npos) {
      EXPECT_EQ(l.nivel, "warning") << l.texto;
    }
  }
  EXPECT_FALSE(log.contiene("enlace.dcm es un enlace"));
}

// Cambia el usuario efectivo del proceso mientras vive: como root, al de nadie (65534), para leer
// la carpeta vigilada como un usuario sin privilegios que no es dueño de sus archivos.
class ComoOtroUsuario {
 public:
  ComoOtroUsuario() : cambiado_(::geteuid() == 0 && ::seteuid(65534) == 0) {}
  ~ComoOtroUsuario() {
    if (cambiado_ && ::seteuid(0) != 0) std::abort();
  }
  bool cambiado() const { return cambiado_; }

 private:
  bool cambiado_;
};

// Como un usuario sin privilegios: lo que no se puede abrir (un archivo, una carpeta) se dice una
// vez como advertencia y con su motivo, y como no es el dueño, que leer mueve la hora de acceso
// (el sistema no deja evitarlo ni reponerla) se dice una vez. Sin root la prueba corre con el
// propio usuario, que es el dueño: la hora de acceso no se mueve.
TEST_F(EntradaPorCarpeta, ComoOtroUsuarioLoQueNoSePuedeLeerSeDiceUnaVez) {
  const auto estudio = prueba::uid_nuevo();
  auto legible = instancia(estudio), ilegible = instancia(estudio), guardada = instancia(estudio);
  auto p_legible = dicom("legible.dcm", legible);
  auto p_ilegible = dicom("ilegible.dcm", ilegible);
  dicom("cerrada/IM1.dcm", guardada);
  fs::permissions(p_ilegible, fs::perms::none);
  fs::permissions(origen / "cerrada", fs::perms::none);
  fs::create_directories(spool);
  for (const fs::path& p : {base.ruta(), origen, base / "tomodia"})
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(spool, fs::perms::all);
  // Una hora de acceso vieja, anterior a la modificación: leer la movería (relatime).
  const timespec horas[2] = {{static_cast<time_t>(ahora - 3600), 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p_legible.c_str(), horas, 0), 0);
  struct Reabrir {
    fs::path a, b;
    ~Reabrir() {
      fs::permissions(a, fs::perms::owner_all);
      fs::permissions(b, fs::perms::owner_all);
    }
  } reabrir{p_ilegible, origen / "cerrada"};

  CapturaDeLog log;
  bool como_otro = false;
  {
    ComoOtroUsuario otro;
    como_otro = otro.cambiado();
    if (!como_otro && ::geteuid() == 0) GTEST_SKIP() << "no se pudo pasar al usuario 65534";
    EXPECT_EQ(pasada(), 1);
    EXPECT_EQ(pasada(), 0);
  }
  std::cout << (como_otro ? "como el usuario 65534\n" : "con el propio usuario\n");
  EXPECT_EQ(en_la_cola(estudio), Cadenas{legible.instancia + ".dcm"});
  const std::string sin_permiso = std::generic_category().message(EACCES);
  EXPECT_EQ(log.cuantas("  ilegible.dcm no se pudo abrir (" + sin_permiso +
                        "); se reintenta en la próxima pasada."),
            1u);
  EXPECT_EQ(log.cuantas("  cerrada no se puede leer (" + sin_permiso +
                        "): lo que tiene adentro no se toma."),
            1u);
  struct stat st;
  ASSERT_EQ(::stat(p_legible.c_str(), &st), 0);
  const std::string aviso_hora = "Leer la carpeta vigilada cambia la hora de último acceso";
  if (como_otro) {
    EXPECT_EQ(log.cuantas(aviso_hora), 1u);
  } else {
    EXPECT_EQ(st.st_atim.tv_sec, static_cast<time_t>(ahora - 3600));
    EXPECT_FALSE(log.contiene(aviso_hora));
  }
  for (const auto& l : log.lineas()) {
    if (l.texto.find("no se pudo abrir") != std::string::npos ||
        l.texto.find("no se puede leer") != std::string::npos) {
      EXPECT_EQ(l.nivel, "warning") << l.texto;
    }
  }
}

#endif

}  // namespace

TEST_F(EntradaPorCarpeta, LasClasesSinPixelesSeCopianSueltasYDeUnZip) {
  const auto estudio = prueba::uid_nuevo();
  std::vector<EntradaNueva> entradas;
  Cadenas esperados;
  int n = 0;
  for (auto tipo : prueba::TODOS_SIN_PIXELES) {
    auto suelta = instancia(estudio), en_zip = instancia(estudio);
    auto p = prueba::crear_sin_pixeles(origen / (std::to_string(++n) + ".dcm"), tipo, suelta);
    poner_hora(p, ahora - 60);
    entradas.push_back({"SR" + std::to_string(n), prueba::leer(prueba::crear_sin_pixeles(
                                                      base / "fuera" / "x.dcm", tipo, en_zip))});
    esperados.push_back(suelta.instancia + ".dcm");
    esperados.push_back(en_zip.instancia + ".dcm");
  }
  armar_zip(origen / "export.zip", entradas);
  poner_hora(origen / "export.zip", ahora - 60);
  EXPECT_EQ(pasada(), 8);
  std::sort(esperados.begin(), esperados.end());
  EXPECT_EQ(en_la_cola(estudio), esperados);
}

TEST_F(EntradaPorCarpeta, LoQueElLectorNoAceptaSeSaltaConSuMotivoYLoDemasSeToma) {
  // Cien mil niveles de secuencias y un mensaje comprimido que infla a 4 GB, sueltos y dentro de
  // un ZIP: el lector los rechaza sin recursión ni inflado, y la pasada sigue con los demás.
  const auto estudio = prueba::uid_nuevo();
  auto anidada = instancia(estudio), bomba = instancia(estudio);
  auto bytes_anidado =
      prueba::archivo_ps10(anidada, prueba::SINTAXIS_EXPLICITA,
                           prueba::conjunto_con(anidada, prueba::secuencias_anidadas(100000)));
  auto bytes_bomba = prueba::archivo_ps10(bomba, prueba::SINTAXIS_DEFLATE,
                                          prueba::bomba_comprimida(bomba, 0xFFFFFFF0u, true));
  prueba::escribir(origen / "a" / "anidado.dcm", bytes_anidado);
  prueba::escribir(origen / "a" / "bomba.dcm", bytes_bomba);
  poner_hora(origen / "a" / "anidado.dcm", ahora - 60);
  poner_hora(origen / "a" / "bomba.dcm", ahora - 60);
  auto buena = instancia(estudio), buena_zip = instancia(estudio);
  dicom("b/buena.dcm", buena);
  armar_zip(origen / "c" / "export.zip",
            {{"IM1", bytes_anidado}, {"IM2", bytes_bomba}, {"IM3", bytes_dicom(buena_zip)}});
  poner_hora(origen / "c" / "export.zip", ahora - 60);

  CapturaDeLog log;
  EXPECT_EQ(pasada(), 2);
  EXPECT_EQ(en_la_cola(estudio),
            (Cadenas{std::min(buena.instancia, buena_zip.instancia) + ".dcm",
                     std::max(buena.instancia, buena_zip.instancia) + ".dcm"}));
  const std::string anidado = "tiene secuencias anidadas a más de 64 niveles.";
  const std::string tope = "la cabecera pasa de 4 MB sin llegar a los datos del estudio.";
  EXPECT_EQ(log.cuantas("  " + en_el_registro("a/anidado.dcm") + " no se toma: " + anidado), 1u);
  EXPECT_EQ(log.cuantas("  " + en_el_registro("a/bomba.dcm") + " no se toma: " + tope), 1u);
  EXPECT_EQ(log.cuantas("  export.zip: IM1 no se toma: " + anidado), 1u);
  EXPECT_EQ(log.cuantas("  export.zip: IM2 no se toma: " + tope), 1u);
  // La pasada siguiente no los vuelve a leer (no cambiaron) ni avisa.
  EXPECT_EQ(pasada(), 0);
  EXPECT_EQ(log.cuantas("no se toma"), 4u);
}

// Un estudio subió con tres cortes; se exporta de nuevo con seis, sueltos y en un ZIP. Suben solo
// los que faltaban, una vez; lo que ya subió no se toma nunca más, ni uno que subió antes de que
// se anotaran los cortes.
TEST_F(EntradaPorCarpeta, DeUnEstudioSubidoSeTomanSoloLosCortesQueNoSubieron) {
  const auto estudio = prueba::uid_nuevo();
  std::vector<Instancia> seis;
  std::vector<fs::path> archivos;
  std::vector<std::string> nombres;
  for (int k = 0; k < 6; ++k) {
    seis.push_back(instancia(estudio));
    archivos.push_back(dicom("v2/IM" + std::to_string(k) + ".dcm", seis.back()));
    nombres.push_back(seis.back().instancia);
  }
  ya_subieron(estudio, {archivos.begin(), archivos.begin() + 3},
              {nombres.begin(), nombres.begin() + 3});

  CapturaDeLog log;
  EXPECT_EQ(pasada(), 3);
  Cadenas nuevos{nombres[3] + ".dcm", nombres[4] + ".dcm", nombres[5] + ".dcm"};
  std::sort(nuevos.begin(), nuevos.end());
  EXPECT_EQ(en_la_cola(estudio), nuevos);
  EXPECT_EQ(log.cuantas("◆ desde la carpeta: PEREZ, JUAN"), 1u);
  EXPECT_EQ(pasada(), 0);

  // El mismo estudio en un ZIP: nada nuevo, y la línea lo dice como es.
  std::vector<EntradaNueva> entradas;
  for (std::size_t k = 0; k < 6; ++k)
    entradas.push_back({"IM" + std::to_string(k), prueba::leer(archivos[k])});
  armar_zip(origen / "reexporta_v2.zip", entradas);
  poner_hora(origen / "reexporta_v2.zip", ahora - 60);
  EXPECT_EQ(pasada(), 0);
  EXPECT_EQ(log.cuantas("  reexporta_v2.zip: nada nuevo adentro (3 ya subido(s), 3 ya en la cola)"),
            1u);

  // Otro estudio que subió con dos y vuelve con cuatro en un ZIP; otro que subió antes de que se
  // anotaran sus cortes; y uno subido que volvió cambiado (otros bytes: otra versión).
  const auto otro = prueba::uid_nuevo(), viejo = prueba::uid_nuevo();
  std::vector<EntradaNueva> del_otro;
  std::vector<std::string> del_otro_nombres;
  for (int k = 0; k < 4; ++k) {
    auto i = instancia(otro);
    del_otro.push_back({"o/IM" + std::to_string(k), bytes_dicom(i)});
    del_otro_nombres.push_back(i.instancia);
  }
  for (int k = 0; k < 2; ++k)
    prueba::escribir(base / "fuera" / ("o" + std::to_string(k)), del_otro[k].bytes);
  ya_subieron(otro, {base / "fuera" / "o0", base / "fuera" / "o1"},
              {del_otro_nombres[0], del_otro_nombres[1]});
  armar_zip(origen / "otro.zip", del_otro);
  poner_hora(origen / "otro.zip", ahora - 60);
  subidos.insert(viejo);
  dicom("viejo/IM1.dcm", instancia(viejo));
  auto cambiado = seis[0];
  cambiado.extra["StudyDescription"] = "corregido";
  dicom("v2/IM0.dcm", cambiado);

  EXPECT_EQ(pasada(), 3);
  EXPECT_EQ(log.cuantas("  otro.zip: 2 archivo(s) de examen"), 1u);
  EXPECT_EQ(en_la_cola(otro),
            (Cadenas{std::min(del_otro_nombres[2], del_otro_nombres[3]) + ".dcm",
                     std::max(del_otro_nombres[2], del_otro_nombres[3]) + ".dcm"}));
  EXPECT_FALSE(fs::exists(spool / viejo));
  EXPECT_EQ(prueba::leer(spool / estudio / (nombres[0] + ".dcm")),
            prueba::leer(origen / "v2" / "IM0.dcm"));
  EXPECT_EQ(log.cuantas("v2" + std::string(1, fs::path::preferred_separator) +
                        "IM0.dcm cambió después de subir: se toma de nuevo."),
            1u);
  EXPECT_EQ(pasada(), 0);
}

// Un archivo que termina antes que su último elemento se está escribiendo todavía: se espera, y
// la cola recibe el archivo entero. Uno que se queda así se toma al cumplirse el plazo, con un
// aviso que lo nombra, y si después se completa, la copia se reemplaza.
TEST_F(EntradaPorCarpeta, UnArchivoIncompletoEsperaAQueSeTermineDeEscribir) {
  const auto estudio = prueba::uid_nuevo();
  auto a = instancia(estudio), b = instancia(estudio);
  const std::string entero_a = bytes_dicom(a), entero_b = bytes_dicom(b);
  const auto ruta_a = origen / "IM1.dcm", ruta_b = origen / "IM2.dcm";
  const auto copia_a = spool / estudio / (a.instancia + ".dcm");
  const auto copia_b = spool / estudio / (b.instancia + ".dcm");
  prueba::escribir(ruta_a, entero_a.substr(0, entero_a.size() * 55 / 100));
  prueba::escribir(ruta_b, entero_b.substr(0, entero_b.size() - 7));
  poner_hora(ruta_a, ahora - 60);
  poner_hora(ruta_b, ahora - 60);

  CapturaDeLog log;
  EXPECT_EQ(pasada_a(0), 0);
  EXPECT_EQ(pasada_a(12), 0);  // el que escribe hizo una pausa de 12 s, y después de 60
  EXPECT_EQ(pasada_a(60), 0);
  EXPECT_FALSE(fs::exists(copia_a));
  EXPECT_EQ(log.cuantas("  IM1.dcm termina antes que su último elemento (el archivo termina antes "
                        "que su último elemento); se espera a que se termine de escribir."),
            1u);
  prueba::escribir(ruta_a, entero_a);
  poner_hora(ruta_a, ahora + 61);
  EXPECT_EQ(pasada_a(70), 1);
  EXPECT_EQ(prueba::leer(copia_a), entero_a);

  // El otro no se termina nunca: al cumplirse el plazo se toma así, con su aviso.
  EXPECT_EQ(pasada_a(zure::PLAZO_INCOMPLETO_S - 1), 0);
  EXPECT_EQ(pasada_a(zure::PLAZO_INCOMPLETO_S), 1);
  EXPECT_EQ(prueba::leer(copia_b), entero_b.substr(0, entero_b.size() - 7));
  EXPECT_EQ(log.cuantas("  ⚠ IM2.dcm (PEREZ, JUAN, estudio " + estudio +
                        ") sigue incompleto después de 10 min: se toma así como está."),
            1u);
  // Cambia antes de que el estudio suba: la copia se reemplaza, y el ZIP que un intento de subida
  // ya había armado con la copia vieja se arma de nuevo.
  prueba::escribir(spool / (estudio + ".zip"), "armado antes");
  prueba::escribir(ruta_b, entero_b);
  poner_hora(ruta_b, ahora + zure::PLAZO_INCOMPLETO_S + 1);
  EXPECT_EQ(pasada_a(zure::PLAZO_INCOMPLETO_S + 10), 1);
  EXPECT_EQ(prueba::leer(copia_b), entero_b);
  EXPECT_EQ(log.cuantas("  IM2.dcm cambió después de copiarlo: se reemplazó la copia de la cola."),
            1u);
  EXPECT_FALSE(fs::exists(spool / (estudio + ".zip")));
  EXPECT_EQ(pasada_a(zure::PLAZO_INCOMPLETO_S + 20), 0);

  // Cortado antes de llegar al estudio: tampoco se avisa como un DICOM sin estudio, se espera.
  auto c = instancia(estudio);
  const std::string entero_c = bytes_dicom(c);
  const auto ruta_c = origen / "IM3.dcm";
  prueba::escribir(ruta_c, entero_c.substr(0, entero_c.find(estudio) + 3));
  poner_hora(ruta_c, ahora + zure::PLAZO_INCOMPLETO_S);
  EXPECT_EQ(pasada_a(zure::PLAZO_INCOMPLETO_S + 30), 0);
  EXPECT_FALSE(log.contiene("IM3.dcm no se toma"));
  EXPECT_EQ(log.cuantas("  IM3.dcm termina antes que su cabecera; se espera a que se termine de "
                        "escribir."),
            1u);
  prueba::escribir(ruta_c, entero_c);
  poner_hora(ruta_c, ahora + zure::PLAZO_INCOMPLETO_S + 31);
  EXPECT_EQ(pasada_a(zure::PLAZO_INCOMPLETO_S + 40), 1);
  EXPECT_EQ(prueba::leer(spool / estudio / (c.instancia + ".dcm")), entero_c);
}

// Lo mismo dentro de un ZIP: lo entero se toma, el ZIP se vuelve a mirar mientras una entrada
// siga incompleta, sin repetir avisos, y al plazo se toma así. Una versión nueva del ZIP con la
// entrada entera reemplaza la copia.
TEST_F(EntradaPorCarpeta, UnaEntradaIncompletaDeUnZipSeEspera) {
  const auto estudio = prueba::uid_nuevo();
  auto a = instancia(estudio), b = instancia(estudio);
  const std::string bytes_a = bytes_dicom(a), bytes_b = bytes_dicom(b);
  const auto zip = origen / "examen.zip";
  armar_zip(zip, {{"IM1", bytes_a}, {"IM2", bytes_b.substr(0, bytes_b.size() / 2)}});
  poner_hora(zip, ahora - 60);
  const auto copia_b = spool / estudio / (b.instancia + ".dcm");

  CapturaDeLog log;
  EXPECT_EQ(pasada_a(0), 1);
  EXPECT_EQ(pasada_a(10), 0);
  EXPECT_FALSE(fs::exists(copia_b));
  EXPECT_EQ(log.cuantas("se espera a que el ZIP cambie"), 1u);
  EXPECT_EQ(pasada_a(zure::PLAZO_INCOMPLETO_S), 1);
  EXPECT_EQ(log.cuantas("  ⚠ examen.zip: IM2 (PEREZ, JUAN, estudio " + estudio +
                        ") sigue incompleto después de 10 min: se toma así como está."),
            1u);
  EXPECT_EQ(pasada_a(zure::PLAZO_INCOMPLETO_S + 10), 0);  // ya no se vuelve a mirar

  armar_zip(zip, {{"IM1", bytes_a}, {"IM2", bytes_b}});
  poner_hora(zip, ahora + zure::PLAZO_INCOMPLETO_S);
  EXPECT_EQ(pasada_a(zure::PLAZO_INCOMPLETO_S + 20), 1);
  EXPECT_EQ(prueba::leer(copia_b), bytes_b);
}

// Un corte dañado más allá de la cabecera no entra al estudio (el servicio rechazaría el estudio
// entero): se avisa una vez, con el archivo, el paciente y el estudio, y el resto se toma.
TEST_F(EntradaPorCarpeta, UnCorteDanadoSeApartaConSuAvisoYElRestoSeToma) {
  const auto estudio = prueba::uid_nuevo();
  auto a = instancia(estudio), b = instancia(estudio), c = instancia(estudio);
  dicom("IM1.dcm", a);
  dicom("IM3.dcm", c);
  std::string danado = bytes_dicom(b);
  auto pixeles = danado.find(std::string("\xE0\x7F\x10\x00", 4));
  ASSERT_NE(pixeles, std::string::npos);
  danado[pixeles + 4] = '\x01';
  prueba::escribir(origen / "IM2.dcm", danado);
  poner_hora(origen / "IM2.dcm", ahora - 60);

  CapturaDeLog log;
  EXPECT_EQ(pasada(), 2);
  EXPECT_EQ(en_la_cola(estudio), (Cadenas{std::min(a.instancia, c.instancia) + ".dcm",
                                          std::max(a.instancia, c.instancia) + ".dcm"}));
  const std::string aviso =
      "  IM2.dcm no se toma: el archivo está dañado más allá de la cabecera "
      "(PEREZ, JUAN, estudio " +
      estudio + "); el resto del estudio se toma igual.";
  EXPECT_EQ(log.cuantas(aviso), 1u);
  EXPECT_EQ(pasada(), 0);
  EXPECT_EQ(log.cuantas(aviso), 1u);
}

// Un bloque privado de varios MB antes del estudio (lo escriben equipos reales) no hace rechazar
// el archivo: la cabecera lo pasa de largo y la copia es la de todo el archivo.
TEST_F(EntradaPorCarpeta, UnBloquePrivadoGrandeAntesDelEstudioSeCopia) {
  auto i = instancia(prueba::uid_nuevo());
  const std::string bytes = prueba::archivo_ps10(
      i, prueba::SINTAXIS_EXPLICITA, prueba::conjunto_con(i, prueba::elemento_de_ceros(5u << 20)));
  prueba::escribir(origen / "grande.dcm", bytes);
  poner_hora(origen / "grande.dcm", ahora - 60);
  EXPECT_EQ(pasada(), 1);
  EXPECT_TRUE(prueba::leer(spool / i.estudio / (i.instancia + ".dcm")) == bytes);
}

// Con la memoria de la corrida, lo ya atendido (copiado, o de un estudio que ya subió) no se abre
// otra vez mientras no cambie: aquí su contenido pasa a ser basura del mismo tamaño y con la misma
// hora, y no se nota. Lo que cambia se lee de nuevo, y lo descartado de la cola vuelve a copiarse.
TEST_F(EntradaPorCarpeta, LoYaAtendidoNoSeVuelveAAbrirMientrasNoCambie) {
  zure::MemoriaDeCarpeta memoria;
  auto con_memoria = [&] {
    return zure::recoger_de_carpeta(origen, spool, subidos, 0, zure::ESTABLES_S, subidas, &memoria);
  };
  const auto estudio = prueba::uid_nuevo(), otro = prueba::uid_nuevo();
  auto primero = instancia(estudio);
  auto copiado = dicom("a/1.dcm", primero);
  auto del_subido = instancia(otro);
  auto subido = dicom("b/2.dcm", del_subido);
  ya_subieron(otro, {subido}, {del_subido.instancia});
  EXPECT_EQ(con_memoria(), 1);
  EXPECT_EQ(memoria.cuantos(), 2u);

  auto estropear = [](const fs::path& p) {
    auto tamano = fs::file_size(p);
    auto hora = fs::last_write_time(p);
    prueba::escribir(p, std::string(tamano, 'x'));
    fs::last_write_time(p, hora);
  };
  estropear(copiado);
  estropear(subido);
  {
    CapturaDeLog log;
    EXPECT_EQ(con_memoria(), 0);
    EXPECT_FALSE(log.contiene("no son DICOM"));
    // Sin la memoria se abren, y se ve lo que son ahora.
    EXPECT_EQ(pasada(), 0);
    EXPECT_TRUE(log.contiene("  2 archivo(s) nuevos de la carpeta no son DICOM y se saltan."));
  }

  // Otra versión (otra hora): se lee y se copia.
  auto segundo = instancia(estudio);
  dicom("a/1.dcm", segundo, ahora - 30);
  EXPECT_EQ(con_memoria(), 1);
  EXPECT_EQ(en_la_cola(zure::clave_de_estudio(estudio)).size(), 2u);

  // Descartado de la cola, lo de la carpeta vuelve a copiarse en la pasada siguiente.
  EXPECT_EQ(zure::descartar_cola(spool, zure::clave_de_estudio(estudio)), 1);
  EXPECT_EQ(con_memoria(), 1);
  EXPECT_EQ(en_la_cola(zure::clave_de_estudio(estudio)), Cadenas{segundo.instancia + ".dcm"});
}

// Con los avisos del sistema, la carpeta se recorre solo cuando hace falta: al empezar, cuando
// algo cambia en ella (también en una subcarpeta que apareció después), mientras la pasada
// anterior dejó algo esperando, cuando se descarta algo de la cola o cambia la fecha de corte, y
// en el repaso de cada diez minutos.
TEST_F(EntradaPorCarpeta, ConAvisosDelSistemaSeRecorreSoloCuandoHaceFalta) {
  zure::VigilanciaDeCarpeta v;
  fs::create_directories(origen / "a");
  auto recoger = [&](double segundos, double desde = 0) {
    return v.recoger(origen, spool, subidos, desde, zure::ESTABLES_S, subidas, ahora + segundos);
  };
  EXPECT_EQ(recoger(0), 0);
  EXPECT_EQ(v.recorridos(), 1);
#ifndef __linux__
  GTEST_SKIP() << "sin avisos del sistema en esta plataforma de pruebas";
#endif
  ASSERT_TRUE(v.con_avisos());
  EXPECT_EQ(recoger(5), 0);
  EXPECT_EQ(v.recorridos(), 1) << "nada cambió";

  const auto estudio = prueba::uid_nuevo();
  dicom("a/1.dcm", instancia(estudio));
  EXPECT_EQ(recoger(10), 1);
  EXPECT_EQ(recoger(15), 0);
  EXPECT_EQ(v.recorridos(), 2);

  // Una carpeta nueva, y después un archivo dentro de ella, que recién se termina de escribir.
  fs::create_directories(origen / "b" / "c");
  EXPECT_EQ(recoger(20), 0);
  EXPECT_EQ(v.recorridos(), 3);
  dicom("b/c/2.dcm", instancia(estudio), ahora + 23);
  EXPECT_EQ(recoger(25), 0);  // todavía no está estable
  EXPECT_EQ(v.recorridos(), 4);
  EXPECT_EQ(recoger(30), 1) << "la espera de estabilidad vuelve a mirar sin otro aviso";
  EXPECT_EQ(recoger(35), 0);
  EXPECT_EQ(v.recorridos(), 5);

  // Descartado de la cola, se vuelve a copiar.
  EXPECT_EQ(zure::descartar_cola(spool, zure::clave_de_estudio(estudio)), 1);
  EXPECT_EQ(recoger(40), 2);
  // Otra fecha de corte, y el repaso.
  EXPECT_EQ(recoger(45, 1), 0);
  EXPECT_EQ(v.recorridos(), 7);
  EXPECT_EQ(recoger(50, 1), 0);
  EXPECT_EQ(v.recorridos(), 7);
  EXPECT_EQ(recoger(45 + zure::VigilanciaDeCarpeta::REPASO_S, 1), 0);
  EXPECT_EQ(v.recorridos(), 8);

  // La carpeta vigilada se va (un disco que se desconecta) y vuelve con algo nuevo: se ve sin
  // esperar al repaso.
  const double luego = 50 + zure::VigilanciaDeCarpeta::REPASO_S;
  fs::remove_all(origen);
  EXPECT_EQ(recoger(luego, 1), 0);
  fs::create_directories(origen);
  EXPECT_EQ(recoger(luego + 5, 1), 0);
  dicom("d/3.dcm", instancia(prueba::uid_nuevo()));
  EXPECT_EQ(recoger(luego + 10, 1), 1);
  EXPECT_TRUE(v.con_avisos());
  const int hasta_ahora = v.recorridos();
  EXPECT_EQ(recoger(luego + 15, 1), 0);
  EXPECT_EQ(v.recorridos(), hasta_ahora) << "de nuevo con avisos, sin recorrer en cada pasada";
}
