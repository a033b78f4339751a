// Lo que manda un par hostil o roto por la red: anidados sin fondo y bombas de la sintaxis
// comprimida, con un emisor escrito a mano que no lee lo que manda. El oyente contesta con un
// estado de fallo, no guarda nada y sigue atendiendo a los demás.

#include <gtest/gtest.h>

#include "comun/dicom_prueba.hpp"
#include "comun/envio_crudo.hpp"
#include "comun/utilidades.hpp"
#include "receptor/red.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/receptor/receptor.hpp"

using namespace zure;
using namespace prueba;

namespace {

class OyenteHostil : public ::testing::Test {
 protected:
  ~OyenteHostil() override { oyente->apagar(); }

  ResultadoCrudo mandar(const Instancia& i, std::string_view sintaxis, std::string conjunto) {
    EnvioCrudo e;
    e.clase = i.clase;
    e.instancia = i.instancia;
    e.sintaxis = std::string(sintaxis);
    e.conjunto = std::move(conjunto);
    return enviar_crudo(puerto, e);
  }

  // Después de cada hostil, un equipo normal sigue mandando.
  void un_equipo_normal_sigue(const std::string& caso) {
    Instancia i;
    i.estudio = uid_nuevo();
    i.instancia = uid_nuevo();
    auto archivo = crear_dicom(fuentes / "normal.dcm", i);
    EXPECT_EQ(storescu(puerto, {archivo}).estado, 0) << caso;
    EXPECT_TRUE(fs::exists(spool / i.estudio / (i.instancia + ".dcm"))) << caso;
    fs::remove_all(spool / i.estudio);
  }

  static Instancia instancia() {
    Instancia i;
    i.estudio = uid_nuevo();
    i.instancia = uid_nuevo();
    return i;
  }

  // En este orden: EST vuelve al inicio antes de que el oyente empiece a contar.
  bool inicio_ = [] {
    EST.volver_al_inicio();
    return true;
  }();
  CarpetaTemporal fuentes{"fuentes"};
  CarpetaTemporal spool{"spool"};
  CapturaDeLog log;
  int puerto = puerto_libre();
  // Sin piso de disco libre: estas pruebas no dependen de cuánto disco tenga la máquina.
  std::unique_ptr<Oyente> oyente = arrancar_oyente("TOMODIA", puerto, spool.ruta(), 0);
};

}  // namespace

TEST_F(OyenteHostil, UnAnidadoSinFondoSeContestaConFalloYElOyenteSigue) {
  std::size_t rechazos = 0;
  for (const auto& c : FORMAS_DE_ANIDADO) {
    auto i = instancia();
    auto conjunto = conjunto_anidado(i, 100000, c);
    auto r = mandar(i, c.sintaxis, conjunto);
    ASSERT_TRUE(r.asociado) << c.nombre << ": " << r.error;
    EXPECT_EQ(r.estado, ESTADO_NO_SE_ENTIENDE) << c.nombre << ": " << r.error;
    EXPECT_FALSE(fs::exists(spool / i.estudio)) << c.nombre;
    // El rechazo deja su rastro: el equipo, la instancia y el estado.
    EXPECT_EQ(log.cuantas("⚠ se rechazó una imagen de CRUDO (127.0.0.1:"), ++rechazos) << c.nombre;
    EXPECT_TRUE(log.contiene("(instancia " + i.instancia + "): ")) << c.nombre;
    un_equipo_normal_sigue(c.nombre);
  }
  EXPECT_EQ(log.cuantas("(estado 0xC000)"), 3u);
  EXPECT_TRUE(EST.recibiendo().size() == 3u) << "solo los tres normales";
}

TEST_F(OyenteHostil, LasBombasComprimidasSeContestanConFalloSinInflarse) {
  // Las de la medición: un mensaje de 4 MB que infla a 4 GB y 16, 65 y 261 KB de ceros.
  struct Caso {
    const char* nombre;
    std::uint64_t ceros;
    bool en_un_elemento;
  };
  const Caso casos[] = {
      {"4 GB en un elemento", 0xFFFFFFF0u, true},
      {"16 MB sueltos", 16u << 20, false},
      {"64 MB sueltos", 64u << 20, false},
      {"256 MB sueltos", 256u << 20, false},
  };
  for (const auto& c : casos) {
    auto i = instancia();
    auto r = mandar(i, SINTAXIS_DEFLATE, bomba_comprimida(i, c.ceros, c.en_un_elemento));
    ASSERT_TRUE(r.asociado) << c.nombre << ": " << r.error;
    EXPECT_EQ(r.estado, ESTADO_NO_SE_ENTIENDE) << c.nombre << ": " << r.error;
    EXPECT_FALSE(fs::exists(spool / i.estudio)) << c.nombre;
    un_equipo_normal_sigue(c.nombre);
  }

  // Una instancia comprimida de verdad, con un elemento de ceros que cabe en el tope: se guarda
  // byte a byte como llegó.
  auto i = instancia();
  std::string conjunto = bomba_comprimida(i, 1u << 20, true);
  auto r = mandar(i, SINTAXIS_DEFLATE, conjunto);
  EXPECT_EQ(r.estado, ESTADO_EXITO) << r.error;
  auto guardado = spool / i.estudio / (i.instancia + ".dcm");
  ASSERT_TRUE(fs::exists(guardado));
  EXPECT_TRUE(datos_sin_meta(guardado) == conjunto);
}

TEST_F(OyenteHostil, LasClasesSinPixelesSeGuardanYAvisanSuLlegada) {
  // No es hostil, pero el receptor las leía hasta los píxeles que no tienen.
  // De las que no traen píxeles, el receptor acepta el informe de dosis y el PDF.
  for (auto tipo : {SinPixeles::informe_de_dosis, SinPixeles::pdf}) {
    auto i = instancia();
    i.paciente = std::string("SIN^PIXELES ") + nombre(tipo);
    auto archivo = crear_sin_pixeles(fuentes / "sin.dcm", tipo, i);
    auto r = storescu(puerto, {archivo});
    EXPECT_EQ(r.estado, 0) << nombre(tipo) << r.error;
    auto guardado = spool / i.estudio / (i.instancia + ".dcm");
    ASSERT_TRUE(fs::exists(guardado)) << nombre(tipo);
    EXPECT_TRUE(datos_sin_meta(guardado) == datos_sin_meta(archivo)) << nombre(tipo);
    EXPECT_TRUE(log.contiene(std::string("◆ entrando: SIN, PIXELES ") + nombre(tipo)))
        << nombre(tipo);
  }
}

TEST_F(OyenteHostil, UnaInstanciaIlegibleSeApartaConFalloYElRestoDelEstudioSeGuarda) {
  // Cortada antes del largo de sus píxeles, o con la estructura rota después de la cabecera: el
  // servicio rechazaría el estudio entero. Se contesta con fallo, se aparta entre los descartados
  // con un aviso que nombra paciente y estudio, y las demás instancias del estudio se guardan.
  const auto estudio = uid_nuevo();
  auto de_estudio = [&] {
    auto i = instancia();
    i.estudio = estudio;
    return i;
  };
  auto normal = de_estudio();
  const std::string conjunto = datos_sin_meta(crear_dicom(fuentes / "a.dcm", normal));
  struct Caso {
    const char* nombre;
    std::string conjunto;
    std::string motivo;
  };
  std::string danado = conjunto;
  danado[danado.find(std::string("\xE0\x7F\x10\x00", 4)) + 4] = '\x01';
  const Caso casos[] = {
      {"cortada", conjunto.substr(0, conjunto.size() - 8),
       "el archivo termina antes que su último elemento"},
      {"dañada", danado, "el archivo está dañado más allá de la cabecera"},
  };
  for (const auto& c : casos) {
    auto i = de_estudio();
    // El mismo conjunto con la instancia de este envío: basta con el UID de la cabecera del pedido.
    auto r = mandar(i, SINTAXIS_EXPLICITA, c.conjunto);
    ASSERT_TRUE(r.asociado) << c.nombre << ": " << r.error;
    EXPECT_EQ(r.estado, ESTADO_NO_SE_ENTIENDE) << c.nombre << ": " << r.error;
    EXPECT_TRUE(log.contiene("  ⚠ una imagen de PEREZ, JUAN (estudio " + estudio +
                             ") no se puede leer: " + c.motivo))
        << c.nombre;
  }
  EXPECT_FALSE(fs::exists(spool / estudio / (normal.instancia + ".dcm")));
  auto r = mandar(normal, SINTAXIS_EXPLICITA, conjunto);
  EXPECT_EQ(r.estado, ESTADO_EXITO) << r.error;
  EXPECT_TRUE(fs::exists(spool / estudio / (normal.instancia + ".dcm")));
  EXPECT_TRUE(
      fs::exists(carpeta_de_ilegibles(spool.ruta(), estudio) / (normal.instancia + ".dcm")));
  // Lo apartado no está en la carpeta del estudio: sube solo lo que se puede leer.
  std::size_t en_el_estudio = 0;
  for (const auto& e : fs::directory_iterator(spool / estudio))
    en_el_estudio += e.path().extension() == ".dcm";
  EXPECT_EQ(en_el_estudio, 1u);
}

TEST_F(OyenteHostil, UnBloquePrivadoGrandeAntesDelEstudioSeGuarda) {
  // Los equipos escriben bloques privados de varios MB antes del paciente y del estudio: se saltan
  // por su largo, sin contarlos para el tope que para las bombas.
  auto i = instancia();
  auto conjunto = conjunto_con(i, elemento_de_ceros(5u << 20));
  auto r = mandar(i, SINTAXIS_EXPLICITA, conjunto);
  ASSERT_EQ(r.estado, ESTADO_EXITO) << r.error;
  EXPECT_TRUE(datos_sin_meta(spool / i.estudio / (i.instancia + ".dcm")) == conjunto);
}
