#include <gtest/gtest.h>

#include <fstream>

#include "comun/dicom_prueba.hpp"
#include "comun/utilidades.hpp"
#include "tomodia_zure/dicom.hpp"
#include "tomodia_zure/texto.hpp"

using namespace zure;
using namespace prueba;

TEST(Cabecera, SeLeeEnCadaFormaDeArchivo) {
  CarpetaTemporal t;
  struct Caso {
    const char* nombre;
    Sintaxis sintaxis;
    bool meta;
    bool preambulo;
    std::string uid_sintaxis;
  };
  const Caso casos[] = {
      {"explícita", Sintaxis::explicita, true, true, "1.2.840.10008.1.2.1"},
      {"implícita", Sintaxis::implicita, true, true, "1.2.840.10008.1.2"},
      {"big endian", Sintaxis::big_endian, true, true, "1.2.840.10008.1.2.2"},
      {"deflate", Sintaxis::deflate, true, true, "1.2.840.10008.1.2.1.99"},
      {"JPEG-LS", Sintaxis::jpeg_ls, true, true, "1.2.840.10008.1.2.4.80"},
      {"RLE", Sintaxis::rle, true, true, "1.2.840.10008.1.2.5"},
      {"JPEG 2000", Sintaxis::jpeg2000, true, true, "1.2.840.10008.1.2.4.90"},
      {"sin preámbulo", Sintaxis::explicita, true, false, "1.2.840.10008.1.2.1"},
      {"sin meta", Sintaxis::implicita, false, true, ""},
  };
  int n = 0;
  for (const auto& c : casos) {
    Instancia i;
    i.estudio = uid_nuevo();
    i.instancia = uid_nuevo();
    i.sintaxis = c.sintaxis;
    i.meta = c.meta;
    i.preambulo = c.preambulo;
    i.extra["Manufacturer"] = "ACME";
    auto ruta = crear_dicom(t / (std::to_string(++n) + ".dcm"), i);
    auto cab = leer_cabecera(ruta);
    ASSERT_TRUE(cab) << c.nombre;
    EXPECT_EQ(cab->valor("StudyInstanceUID"), i.estudio) << c.nombre;
    EXPECT_EQ(cab->valor("SOPInstanceUID"), i.instancia) << c.nombre;
    EXPECT_EQ(cab->valor("PatientName"), "PEREZ^JUAN") << c.nombre;
    EXPECT_EQ(cab->valor("Manufacturer"), "ACME") << c.nombre;
    EXPECT_EQ(cab->sintaxis(), c.uid_sintaxis) << c.nombre;
    EXPECT_FALSE(cab->texto("StudyDescription")) << c.nombre;
  }
}

TEST(Cabecera, NoDicomDaNada) {
  CarpetaTemporal t;
  escribir(t / "x.dcm", std::string(1000, 'x'));
  escribir(t / "vacio.dcm", "");
  EXPECT_FALSE(leer_cabecera(t / "x.dcm"));
  EXPECT_FALSE(leer_cabecera(t / "vacio.dcm"));
  EXPECT_FALSE(leer_cabecera(t / "no-existe.dcm"));
}

TEST(Cabecera, NombresDeSintaxisRegistrados) {
  EXPECT_EQ(nombre_de_sintaxis("1.2.840.10008.1.2.1"), "Explicit VR Little Endian");
  EXPECT_EQ(nombre_de_sintaxis("1.2.840.10008.1.2.4.80"), "JPEG-LS Lossless Image Compression");
  EXPECT_TRUE(sintaxis_encapsulada("1.2.840.10008.1.2.4.90"));
  EXPECT_TRUE(sintaxis_encapsulada("1.2.840.10008.1.2.4.201"));
  EXPECT_FALSE(sintaxis_encapsulada("1.2.840.10008.1.2.1.99"));
  EXPECT_FALSE(sintaxis_encapsulada("1.2.3.4"));
  EXPECT_TRUE(diccionario_dicom_cargado());
}

TEST(NombreDePaciente, OrdenDeLaClinica) {
  struct Caso {
    std::optional<std::string_view> valor;
    std::string esperado;
  };
  const Caso casos[] = {
      {"PEREZ^JUAN^CARLOS^DR^", "PEREZ, JUAN CARLOS"},
      {"^JUAN", "JUAN"},
      {"PEREZ^^^", "PEREZ"},
      {"", ""},
      {std::nullopt, ""},
      {" PEREZ ^ JUAN ", "PEREZ, JUAN"},
      // Grupos alfabético, ideográfico y fonético: se muestra el primero que no está vacío.
      {"Yamada^Tarou=山田^太郎=やまだ^たろう", "Yamada, Tarou"},
      {"=山田^太郎=やまだ^たろう", "山田, 太郎"},
      {"^^=山田^太郎", "山田, 太郎"},
      {"==やまだ^たろう", "やまだ, たろう"},
      {"PEREZ=", "PEREZ"},
  };
  for (const auto& c : casos)
    EXPECT_EQ(nombre_de_paciente(c.valor), c.esperado) << c.valor.value_or("(nada)");
}

namespace {

// Lee el archivo como flujo (una entrada de ZIP) y cuenta cuánto se pidió.
struct FlujoContado {
  std::ifstream f;
  std::size_t leidos = 0;
  explicit FlujoContado(const fs::path& ruta) : f(ruta, std::ios::binary) {}
  LectorDeBytes lector() {
    return [this](char* destino, std::size_t n) -> std::size_t {
      f.read(destino, static_cast<std::streamsize>(n));
      auto k = static_cast<std::size_t>(f.gcount());
      leidos += k;
      return k;
    };
  }
};

}  // namespace

TEST(Cabecera, LasClasesSinPixelesSeLeenDeArchivoYDeFlujo) {
  CarpetaTemporal t;
  for (auto tipo : TODOS_SIN_PIXELES) {
    Instancia i;
    i.estudio = uid_nuevo();
    i.instancia = uid_nuevo();
    auto ruta = crear_sin_pixeles(t / (std::string(nombre(tipo)) + ".dcm"), tipo, i);
    auto cab = leer_cabecera(ruta);
    ASSERT_TRUE(cab) << nombre(tipo) << ": " << cab.motivo();
    EXPECT_EQ(cab->valor("StudyInstanceUID"), i.estudio) << nombre(tipo);
    EXPECT_EQ(cab->valor("SOPInstanceUID"), i.instancia) << nombre(tipo);
    EXPECT_EQ(cab->valor("SOPClassUID"), clase_de(tipo)) << nombre(tipo);
    EXPECT_EQ(cab->valor("PatientName"), "PEREZ^JUAN") << nombre(tipo);
    FlujoContado flujo(ruta);
    auto desde_flujo = leer_cabecera(flujo.lector());
    ASSERT_TRUE(desde_flujo) << nombre(tipo) << ": " << desde_flujo.motivo();
    EXPECT_EQ(desde_flujo->valor("StudyInstanceUID"), i.estudio) << nombre(tipo);
  }
}

TEST(Cabecera, NombresEnCadaJuegoDeCaracteresLleganEnUtf8) {
  struct Caso {
    const char* nombre;
    std::string juego;  // vacío: sin Specific Character Set
    std::string bytes;
    std::string esperado;  // nombre_de_paciente del valor leído
  };
  const Caso casos[] = {
      {"latin-1 sin juego", "", "P\xC9REZ^JOS\xC9", "PÉREZ, JOSÉ"},
      {"utf-8 sin juego", "", "PÉREZ^JOSÉ", "PÉREZ, JOSÉ"},
      {"ISO_IR 100", "ISO_IR 100",
       "NU\xD1"
       "EZ^MAR\xCD"
       "A",
       "NUÑEZ, MARÍA"},
      {"ISO_IR 101", "ISO_IR 101",
       "\xA3\xF3"
       "d\xBC^Anna",
       "Łódź, Anna"},
      {"ISO_IR 144", "ISO_IR 144", "\xB8\xD2\xD0\xDD\xDE\xD2^\xB8\xD2\xD0\xDD", "Иванов, Иван"},
      {"ISO_IR 192", "ISO_IR 192", "Gonçalves^João", "Gonçalves, João"},
      {"GB18030", "GB18030", "\xCD\xF5^\xD0\xA1\xB6\xAB", "王, 小东"},
      {"ISO 2022 IR 87 con grupos", "\\ISO 2022 IR 87",
       "Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B=\x1b$B$d$^$@\x1b(B^\x1b$B$?$m$&\x1b(B",
       "Yamada, Tarou"},
      {"ISO 2022 IR 87 solo ideográfico", "\\ISO 2022 IR 87", "=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B",
       "山田, 太郎"},
      {"ISO 2022 IR 13 e IR 87", "ISO 2022 IR 13\\ISO 2022 IR 87",
       "\xD4\xCF\xC0\xDE^\xC0\xDB\xB3=\x1b$B;3ED\x1b(J^\x1b$BB@O:\x1b(J", "ﾔﾏﾀﾞ, ﾀﾛｳ"},
      {"ISO 2022 IR 149", "\\ISO 2022 IR 149", "\x1b$)C\xB1\xE8^\x1b$)C\xC8\xF1\xB5\xBF",
       "김, 희동"},
      {"juego desconocido", "ISO_IR 999", "P\xC9REZ", "PÉREZ"},
      {"utf-8 declarado con bytes latin-1", "ISO_IR 192", "P\xC9REZ", "PÉREZ"},
      {"ISO_IR 100 con un salto de línea", "ISO_IR 100", "PEREZ\n^JUAN", "PEREZ, JUAN"},
  };
  CarpetaTemporal t;
  for (const auto& c : casos) {
    Instancia i;
    i.estudio = uid_nuevo();
    i.instancia = uid_nuevo();
    i.paciente = c.bytes;
    if (!c.juego.empty()) i.extra["SpecificCharacterSet"] = c.juego;
    // Armado byte a byte: dump2dcm no deja poner un salto de línea en un valor.
    escribir(t / "nombre.dcm", archivo_ps10(i, SINTAXIS_EXPLICITA, conjunto_con(i, "")));
    auto cab = leer_cabecera(t / "nombre.dcm");
    ASSERT_TRUE(cab) << c.nombre;
    auto valor = cab->texto("PatientName");
    ASSERT_TRUE(valor) << c.nombre;
    EXPECT_TRUE(es_utf8_valido(*valor)) << c.nombre;
    EXPECT_EQ(nombre_de_paciente(valor), c.esperado) << c.nombre;
  }
}

TEST(Cabecera, UnAnidadoSinFondoSeRechazaSinRecursion) {
  // Cien mil niveles (3,6 MB) antes del paciente y del estudio: el lector de DCMTK se quedaría
  // sin pila mucho antes.
  CarpetaTemporal t;
  for (const auto& c : FORMAS_DE_ANIDADO) {
    Instancia i;
    i.estudio = uid_nuevo();
    i.instancia = uid_nuevo();
    std::string conjunto = conjunto_anidado(i, 100000, c);
    auto ruta = t / (std::string(c.nombre) + ".dcm");
    escribir(ruta, archivo_ps10(i, c.sintaxis, conjunto));
    auto cab = leer_cabecera(ruta);
    EXPECT_FALSE(cab) << c.nombre;
    EXPECT_EQ(cab.fallo(), FalloDeLectura::rechazado) << c.nombre;
    EXPECT_NE(cab.motivo().find("64 niveles"), std::string::npos)
        << c.nombre << ": " << cab.motivo();
    if (c.comprimida) continue;
    // Sin preámbulo ni meta, desde un flujo: el mismo rechazo, apenas pasado el nivel 64.
    escribir(t / "solo.dcm", conjunto);
    FlujoContado flujo(t / "solo.dcm");
    auto r = leer_cabecera(flujo.lector());
    EXPECT_FALSE(r) << c.nombre;
    EXPECT_LT(flujo.leidos, 1u << 20) << c.nombre;
  }
  // Con el largo de cada secuencia escrito, también: se recorren igual, sin saltarlas.
  Instancia i;
  i.estudio = uid_nuevo();
  i.instancia = uid_nuevo();
  escribir(t / "escrito.dcm",
           archivo_ps10(i, SINTAXIS_EXPLICITA,
                        conjunto_con(i, secuencias_anidadas(100000, true, true))));
  auto cab = leer_cabecera(t / "escrito.dcm");
  EXPECT_NE(cab.motivo().find("64 niveles"), std::string::npos) << cab.motivo();
}

TEST(Cabecera, LasSecuenciasDeVerdadAntesDelEstudioSeRecorren) {
  // Lo que traen los equipos antes del paciente y del estudio se recorre hasta el final sin
  // rechazar nada: anidados de pocos niveles con y sin largo, UN con su implícita adentro, un
  // icono con píxeles encapsulados.
  struct Caso {
    const char* nombre;
    bool explicita;
    std::string medio;
  };
  const Caso casos[] = {
      {"64 niveles sin largo", true, secuencias_anidadas(64)},
      {"64 niveles con largo", true, secuencias_anidadas(64, true, true)},
      {"implícita con largo (el diccionario dice SQ)", false, secuencias_anidadas(12, false, true)},
      {"implícita sin largo", false, secuencias_anidadas(12, false)},
      {"UN de largo indefinido", true, secuencia_como_un()},
      {"icono encapsulado", true, referencia_con_icono()},
  };
  CarpetaTemporal t;
  for (const auto& c : casos) {
    Instancia i;
    i.estudio = uid_nuevo();
    i.instancia = uid_nuevo();
    auto sintaxis = c.explicita ? SINTAXIS_EXPLICITA : SINTAXIS_IMPLICITA;
    escribir(t / "x.dcm", archivo_ps10(i, sintaxis, conjunto_con(i, c.medio, c.explicita)));
    auto cab = leer_cabecera(t / "x.dcm");
    ASSERT_TRUE(cab) << c.nombre << ": " << cab.motivo();
    EXPECT_EQ(cab->valor("StudyInstanceUID"), i.estudio) << c.nombre;
    EXPECT_EQ(cab->valor("PatientName"), "PEREZ^JUAN") << c.nombre;
    // Por la red, en trozos de un byte: el mismo resultado.
    ComienzoDeDatos comienzo(sintaxis);
    auto conjunto = conjunto_con(i, c.medio, c.explicita);
    for (char b : conjunto)
      if (comienzo.agregar(&b, 1)) break;
    auto r = comienzo.terminar();
    ASSERT_TRUE(r) << c.nombre << " por partes: " << r.motivo();
    EXPECT_EQ(r->valor("SOPInstanceUID"), i.instancia) << c.nombre;
  }
  // Un nivel más que el tope ya no.
  Instancia i;
  i.estudio = uid_nuevo();
  i.instancia = uid_nuevo();
  escribir(t / "x.dcm",
           archivo_ps10(i, SINTAXIS_EXPLICITA, conjunto_con(i, secuencias_anidadas(65))));
  EXPECT_FALSE(leer_cabecera(t / "x.dcm"));
}

TEST(Cabecera, LoComprimidoSeInflaSoloHastaUnTope) {
  // Un elemento de ceros antes del estudio: saltarlo es inflarlo entero. Y ceros sueltos en el
  // conjunto mismo: cada ocho bytes un atributo (0000,0000) más.
  CarpetaTemporal t;
  Instancia i;
  i.estudio = uid_nuevo();
  i.instancia = uid_nuevo();
  auto ruta = t / "bomba.dcm";
  struct Caso {
    const char* nombre;
    std::uint64_t ceros;
    bool en_un_elemento;
    std::string motivo;  // vacío: se lee
  };
  const Caso casos[] = {
      {"elemento de 4 GB en cero", 0xFFFFFFF0u, true,
       "la cabecera pasa de 4 MB sin llegar a los datos del estudio"},
      // En la sintaxis explícita dos ceros no son un VR.
      {"256 MB de ceros sueltos", 256u << 20, false, "la cabecera DICOM está dañada"},
      {"un elemento de 1 MB en cero", 1u << 20, true, ""},
  };
  for (const auto& c : casos) {
    auto comprimido = bomba_comprimida(i, c.ceros, c.en_un_elemento);
    escribir(ruta, archivo_ps10(i, SINTAXIS_DEFLATE, comprimido));
    FlujoContado flujo(ruta);
    auto cab = leer_cabecera(flujo.lector());
    if (c.motivo.empty()) {
      ASSERT_TRUE(cab) << c.nombre << ": " << cab.motivo();
      EXPECT_EQ(cab->valor("StudyInstanceUID"), i.estudio) << c.nombre;
      continue;
    }
    EXPECT_FALSE(cab) << c.nombre;
    EXPECT_EQ(cab.fallo(), FalloDeLectura::rechazado) << c.nombre;
    EXPECT_EQ(cab.motivo(), c.motivo) << c.nombre;
    // Se pidió a lo sumo lo que infla hasta el tope, no el archivo entero.
    EXPECT_LT(flujo.leidos, comprimido.size()) << c.nombre;
  }
  // Sin comprimir, un valor que no se usa se salta por su largo y no cuenta para el tope: los
  // equipos escriben bloques privados de varios MB antes del estudio. Por la red también, con el
  // conjunto entero recorrido.
  for (std::uint32_t mb : {5u, 32u}) {
    auto conjunto = conjunto_con(i, elemento_de_ceros(mb << 20));
    escribir(ruta, archivo_ps10(i, SINTAXIS_EXPLICITA, conjunto));
    auto cab = leer_cabecera(ruta);
    ASSERT_TRUE(cab) << mb << " MB: " << cab.motivo();
    EXPECT_EQ(cab->valor("StudyInstanceUID"), i.estudio) << mb << " MB";
    // De un flujo que se posiciona, el valor se pasa de largo sin leerlo.
    FlujoContado flujo(ruta);
    auto saltado = leer_cabecera(flujo.lector(), [&flujo](std::uint64_t n) {
      flujo.f.seekg(static_cast<std::streamoff>(n), std::ios::cur);
      return static_cast<bool>(flujo.f);
    });
    ASSERT_TRUE(saltado) << mb << " MB saltando: " << saltado.motivo();
    EXPECT_EQ(saltado->valor("StudyInstanceUID"), i.estudio) << mb << " MB saltando";
    EXPECT_LT(flujo.leidos, 1u << 20) << mb << " MB saltando";
    ComienzoDeDatos comienzo(SINTAXIS_EXPLICITA, Alcance::todo);
    for (std::size_t k = 0; k < conjunto.size(); k += 16384)
      comienzo.agregar(conjunto.data() + k, std::min<std::size_t>(16384, conjunto.size() - k));
    auto r = comienzo.terminar();
    ASSERT_TRUE(r) << mb << " MB por la red: " << r.motivo();
    EXPECT_EQ(comienzo.fin_del_conjunto().integridad, Integridad::entero) << mb << " MB";
  }
  // En la implícita los ceros sueltos sí son atributos, hasta el tope de cuántos se apartan.
  escribir(ruta, archivo_ps10(i, SINTAXIS_IMPLICITA,
                              conjunto_con(i, std::string(1u << 20, '\0'), false)));
  auto cab = leer_cabecera(ruta);
  EXPECT_EQ(cab.motivo(), "la cabecera tiene más de 4096 atributos");
}

// Un UID se lee tal como vino: DCMTK le quitaba los blancos de adentro ("1.2.3 4" era
// "1.2.34", el UID de otra instancia). Lo que no es ASCII visible queda como "%XX", así dos UID
// distintos nunca dan el mismo texto, y sin caracteres de control.
TEST(Cabecera, UnUidSeLeeTalComoVino) {
  CarpetaTemporal t;
  const std::pair<std::string, std::string> casos[] = {
      {"1.2.3.4 5", "1.2.3.4 5"},
      {"1.2.3.45", "1.2.3.45"},
      {std::string("1.2.3.4\0", 8), "1.2.3.4"},  // el relleno con nulo
      {"1.2.3.4 ", "1.2.3.4"},                   // el relleno con blanco
      {"1.2.3\n4", "1.2.3%0A4"},
      {"1.2.3%0A4", "1.2.3%250A4"},
      {"1.2.\xC3\xA9", "1.2.%C3%A9"},
  };
  for (const auto& [valor, esperado] : casos) {
    for (auto forma : FORMAS_DE_ANIDADO) {
      Instancia i;
      i.instancia = "1.2.3";
      std::string medio = elemento(0x0020, 0x000D, "UI", valor, forma.explicita);
      std::string conjunto = conjunto_con(i, medio, forma.explicita);
      if (forma.comprimida) conjunto = comprimir_deflate(conjunto);
      escribir(t / "x.dcm", archivo_ps10(i, forma.sintaxis, conjunto));
      auto cab = leer_cabecera(t / "x.dcm");
      ASSERT_TRUE(cab) << forma.nombre << ": " << cab.motivo();
      EXPECT_EQ(cab->texto("StudyInstanceUID"), esperado) << forma.nombre;
      EXPECT_EQ(cab->valor("SOPInstanceUID"), "1.2.3") << forma.nombre;
    }
  }
}

TEST(Revision, CadaFormaEnteraSeDaPorEnteraYLoCortadoOLoDanadoNo) {
  // El archivo entero se recorre por el largo de cada elemento: en cada sintaxis, con píxeles
  // nativos o encapsulados, con y sin meta, entero es entero. Cortado en cualquier lugar es
  // cortado; una estructura que no cierra después de la cabecera es dañada.
  CarpetaTemporal t;
  const Sintaxis sintaxis[] = {Sintaxis::explicita, Sintaxis::implicita, Sintaxis::big_endian,
                               Sintaxis::deflate,   Sintaxis::jpeg_ls,   Sintaxis::rle,
                               Sintaxis::jpeg2000};
  int n = 0;
  for (auto s : sintaxis) {
    for (bool meta : {true, false}) {
      if (!meta && s != Sintaxis::implicita && s != Sintaxis::explicita) continue;
      Instancia i;
      i.estudio = uid_nuevo();
      i.instancia = uid_nuevo();
      i.sintaxis = s;
      i.meta = meta;
      auto ruta = crear_dicom(t / (std::to_string(++n) + ".dcm"), i);
      const std::string nombre = std::to_string(n) + (meta ? "" : " sin meta");
      auto r = revisar_archivo(ruta);
      ASSERT_TRUE(r.cabecera) << nombre << ": " << r.cabecera.motivo();
      EXPECT_EQ(r.cabecera->valor("StudyInstanceUID"), i.estudio) << nombre;
      EXPECT_EQ(r.fin.integridad, Integridad::entero) << nombre << ": " << r.fin.motivo;
      if (s == Sintaxis::deflate) continue;  // comprimida: no se revisa más allá de la cabecera
      const std::string bytes = leer(ruta);
      for (std::size_t corte : {bytes.size() - 1, bytes.size() - 100, bytes.size() / 2}) {
        escribir(t / "cortado.dcm", bytes.substr(0, corte));
        auto c = revisar_archivo(t / "cortado.dcm");
        ASSERT_TRUE(c.cabecera) << nombre << " cortado en " << corte;
        EXPECT_EQ(c.fin.integridad, Integridad::cortado) << nombre << " cortado en " << corte;
        EXPECT_EQ(c.fin.motivo, "el archivo termina antes que su último elemento");
      }
    }
  }

  Instancia i;
  i.estudio = uid_nuevo();
  i.instancia = uid_nuevo();
  const std::string bytes = leer(crear_dicom(t / "x.dcm", i));
  // El VR de los píxeles deja de ser un VR: dañado, con la cabecera leída (para el aviso).
  auto pixeles = bytes.find(std::string("\xE0\x7F\x10\x00", 4));
  ASSERT_NE(pixeles, std::string::npos);
  std::string danado = bytes;
  danado[pixeles + 4] = '\x01';
  escribir(t / "danado.dcm", danado);
  auto d = revisar_archivo(t / "danado.dcm");
  ASSERT_TRUE(d.cabecera);
  EXPECT_EQ(d.cabecera->valor("SOPInstanceUID"), i.instancia);
  EXPECT_EQ(d.fin.integridad, Integridad::danado);
  EXPECT_EQ(d.fin.motivo, "el archivo está dañado más allá de la cabecera");
  // Basura después de los píxeles (relleno en cero de algunos equipos): entero, nadie la lee.
  escribir(t / "relleno.dcm", bytes + std::string(64, '\0'));
  EXPECT_EQ(revisar_archivo(t / "relleno.dcm").fin.integridad, Integridad::entero);
  escribir(t / "relleno.dcm", bytes + std::string(3, '\0'));
  EXPECT_EQ(revisar_archivo(t / "relleno.dcm").fin.integridad, Integridad::entero);
  // Cortado justo antes de los píxeles, entre dos elementos: en un archivo, una imagen sin su
  // imagen está cortada.
  escribir(t / "sin-pixeles.dcm", bytes.substr(0, pixeles));
  auto sp = revisar_archivo(t / "sin-pixeles.dcm");
  EXPECT_EQ(sp.fin.integridad, Integridad::cortado);
  EXPECT_EQ(sp.fin.motivo, "el archivo termina antes de los datos de la imagen");
  // Una secuencia sin cerrar al final: cortado.
  auto sq = secuencias_anidadas(3);
  escribir(t / "sq.dcm",
           archivo_ps10(i, SINTAXIS_EXPLICITA, conjunto_con(i, "") + sq.substr(0, sq.size() / 2)));
  auto q = revisar_archivo(t / "sq.dcm");
  EXPECT_NE(q.fin.integridad, Integridad::entero) << q.fin.motivo;

  // Por la red, en trozos de un byte, lo mismo: el resto se recorre sin guardarlo.
  const std::string conjunto = datos_sin_meta(t / "x.dcm");
  for (bool entero : {true, false}) {
    ComienzoDeDatos comienzo(SINTAXIS_EXPLICITA, Alcance::todo);
    const std::size_t hasta = entero ? conjunto.size() : conjunto.size() - 10;
    for (std::size_t k = 0; k < hasta; ++k) comienzo.agregar(&conjunto[k], 1);
    ASSERT_TRUE(comienzo.terminar());
    EXPECT_EQ(comienzo.fin_del_conjunto().integridad,
              entero ? Integridad::entero : Integridad::cortado);
  }
  // Solo la cabecera, como antes: lo que sigue no se mira.
  ComienzoDeDatos solo(SINTAXIS_EXPLICITA);
  solo.agregar(conjunto.data(), conjunto.size() - 10);
  ASSERT_TRUE(solo.terminar());
  EXPECT_EQ(solo.fin_del_conjunto().integridad, Integridad::entero);
}
