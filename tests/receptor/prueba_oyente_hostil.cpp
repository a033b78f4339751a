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
