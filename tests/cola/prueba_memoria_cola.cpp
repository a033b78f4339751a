// La revisión que recuerda entre pasadas tiene que dar siempre lo mismo que la que mira todo,
// haga lo que haga la cola entre una y otra (las formas en que el programa la cambia).

#include <gtest/gtest.h>

#include <functional>

#include "comun/utilidades.hpp"
#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/cola/spool.hpp"

using namespace zure;
namespace fs = std::filesystem;

namespace {

using Resumen = std::vector<std::pair<std::string, std::vector<std::string>>>;

Resumen resumen(const RevisionDeLaCola& r) {
  Resumen s;
  for (const auto& q : r.quietos) {
    std::vector<std::string> nombres;
    for (const auto& a : q.archivos) nombres.push_back(a.string());
    s.emplace_back(q.carpeta.string(), nombres);
  }
  return s;
}

// La revisión que recuerda no guarda los archivos de cada estudio: da cuántos son, y la lista se
// pide al subirlo.
Resumen resumen(const RevisionRecordada& r) {
  Resumen s;
  for (const auto& q : r.quietos) {
    std::vector<std::string> nombres;
    for (const auto& a : cortes_del_estudio(q.carpeta).archivos) nombres.push_back(a.string());
    EXPECT_EQ(q.cortes, nombres.size()) << q.carpeta;
    s.emplace_back(q.carpeta.string(), nombres);
  }
  return s;
}

// Un corte nuevo llega como llega del receptor: escrito aparte y renombrado dentro del estudio.
void llega(const fs::path& spool, const std::string& estudio, const std::string& corte, double hora,
           const std::string& contenido = "dicom") {
  auto temporal = spool / (".recibiendo-" + corte + ".tmp");
  prueba::escribir(temporal, contenido);
  fs::last_write_time(temporal, hora_de_archivo(hora));
  fs::create_directories(spool / estudio);
  fs::rename(temporal, spool / estudio / corte);
}

}  // namespace

TEST(MemoriaDeLaCola, DaLoMismoQueMirarTodoEnCadaPaso) {
  prueba::CarpetaTemporal t;
  const auto spool = t / "estudios";
  fs::create_directories(spool);
  const double ahora = ahora_epoch() + 10;  // todo lo tocado ya pasó el margen
  const double viejo = ahora - 1000, nuevo = ahora - 5;
  const double quieto_s = 180;

  struct Paso {
    const char* nombre;
    std::function<void()> hacer;
  };
  const Paso pasos[] = {
      {"cola vacía", [] {}},
      {"llega un estudio viejo", [&] { llega(spool, "1.1", "a.dcm", viejo); }},
      {"sin cambios", [] {}},
      {"otro corte viejo", [&] { llega(spool, "1.1", "b.dcm", viejo); }},
      {"un corte nuevo lo despierta", [&] { llega(spool, "1.1", "c.dcm", nuevo); }},
      {"la ficha no lo despierta ni lo duerme",
       [&] { escribir_ficha(spool / "1.1", "PEREZ", ORIGEN_DICOM); }},
      {"se reemplaza el corte nuevo por uno viejo",
       [&] { llega(spool, "1.1", "c.dcm", viejo, "otro"); }},
      {"la subida borra dos cortes",
       [&] {
         fs::remove(spool / "1.1" / "a.dcm");
         fs::remove(spool / "1.1" / "b.dcm");
       }},
      {"marca de rechazo", [&] { escribir_rechazo(spool / "1.1", "no", ""); }},
      {"otro estudio y un zip",
       [&] {
         llega(spool, "1.2", "x.dcm", viejo);
         prueba::escribir(spool / "1.2.zip", std::string(1000, 'z'));
       }},
      {"un estudio con subcarpeta",
       [&] {
         llega(spool, "1.3", "y.dcm", viejo);
         prueba::escribir(spool / "1.3" / "sub" / "z.dcm", "dentro");
       }},
      {"cambia algo dentro de la subcarpeta",
       [&] { prueba::escribir(spool / "1.3" / "sub" / "w.dcm", std::string(5000, 'w')); }},
      {"se descarta un estudio", [&] { descartar_cola(spool, std::string("1.2")); }},
      {"vuelve a llegar el descartado", [&] { llega(spool, "1.2", "x.dcm", viejo); }},
      {"queda solo la ficha", [&] { fs::remove(spool / "1.1" / "c.dcm"); }},
  };
  MemoriaDeLaCola memoria;
  for (const auto& p : pasos) {
    p.hacer();
    auto todo = revisar_cola(spool, quieto_s, ahora);
    auto recordado = revisar_cola(spool, quieto_s, ahora, memoria);
    EXPECT_EQ(resumen(recordado), resumen(todo)) << p.nombre;
    EXPECT_EQ(recordado.bytes, todo.bytes) << p.nombre;
    // La segunda vuelta, ya con todo recordado, tampoco cambia nada.
    auto otra = revisar_cola(spool, quieto_s, ahora, memoria);
    EXPECT_EQ(resumen(otra), resumen(todo)) << p.nombre;
    EXPECT_EQ(otra.bytes, todo.bytes) << p.nombre;
  }
}

TEST(MemoriaDeLaCola, UnaCarpetaRecienTocadaSeMiraEntera) {
  prueba::CarpetaTemporal t;
  const auto spool = t / "estudios";
  llega(spool, "1.1", "a.dcm", ahora_epoch() - 1000);
  MemoriaDeLaCola memoria;
  // Dentro del margen no se confía en la hora de la carpeta: un sistema de archivos con horas
  // gruesas podría no haberla movido todavía.
  double ahora = ahora_epoch();
  EXPECT_EQ(revisar_cola(spool, 180, ahora, memoria).quietos.size(), 1u);
  fs::last_write_time(spool / "1.1" / "a.dcm", hora_de_archivo(ahora - 1));
  EXPECT_TRUE(revisar_cola(spool, 180, ahora, memoria).quietos.empty());
}
