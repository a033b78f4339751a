// El ZIP de cada estudio: entradas almacenadas, ZIP64 y que un fallo no deje nada a medias.

#include <gtest/gtest.h>
#include <zip.h>

#include "comun/utilidades.hpp"
#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/cola/zip.hpp"
#include "tomodia_zure/interrupcion.hpp"
#include "tomodia_zure/texto.hpp"

using namespace zure;
using namespace prueba;

namespace fs = std::filesystem;

class Empaquetado : public ::testing::Test {
 protected:
  void SetUp() override { interrupcion() = false; }
  void TearDown() override { interrupcion() = false; }

  // Archivos con contenido y horas conocidas, creados en desorden.
  std::vector<fs::path> archivos(const fs::path& carpeta) {
    std::vector<fs::path> r;
    const double hora = 1704450030;  // 2024-01-05, segundo par: cabe exacto en la hora DOS
    for (const char* n : {"0003.dcm", "0001.dcm", "0002.dcm"}) {
      escribir(carpeta / n, std::string("contenido de ") + n);
      fs::last_write_time(carpeta / n, hora_de_archivo(hora + 2 * static_cast<double>(r.size())));
      r.push_back(carpeta / n);
    }
    escribir(carpeta / "ficha.txt", "no va en el ZIP");
    return r;
  }

  std::vector<std::string> restos(const fs::path& carpeta) {
    std::vector<std::string> r;
    for (const auto& e : fs::directory_iterator(carpeta)) r.push_back(e.path().filename().string());
    std::sort(r.begin(), r.end());
    return r;
  }

  CarpetaTemporal cola;
};

TEST_F(Empaquetado, EntradasAlmacenadasEnOrdenConSuHora) {
  auto a = archivos(cola / "1.2.3");
  auto destino = zip_del_estudio(cola / "1.2.3");
  EXPECT_EQ(destino, cola / "1.2.3.zip");
  struct Caso {
    const char* nombre;
    std::uint64_t limite;
  } casos[] = {
      {"normal", 0xFFFFFFFFu},
      // Con el límite de 32 bits en 16 bytes todo tamaño y posición van en los campos ZIP64.
      {"ZIP64", 16},
  };
  for (const auto& c : casos) {
    // Un temporal de un intento cortado por un apagón se limpia.
    escribir(cola / ".1.2.3.zip.999-0.tmp", "medio");
    fs::remove(destino);
    armar_zip_con_limite(a, destino, c.limite);
    EXPECT_EQ(restos(cola.ruta()), (std::vector<std::string>{"1.2.3", "1.2.3.zip"})) << c.nombre;

    int err = 0;
    zip_t* z = zip_open(utf8_de_ruta(destino).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    ASSERT_NE(z, nullptr) << c.nombre << ": " << err;
    ASSERT_EQ(zip_get_num_entries(z, 0), 3) << c.nombre;
    const char* nombres[] = {"0001.dcm", "0002.dcm", "0003.dcm"};
    for (zip_uint64_t i = 0; i < 3; ++i) {
      zip_stat_t st;
      ASSERT_EQ(zip_stat_index(z, i, 0, &st), 0);
      EXPECT_STREQ(st.name, nombres[i]);
      EXPECT_EQ(st.comp_method, ZIP_CM_STORE);
      auto hora = static_cast<std::time_t>(
          segundos_epoch(fs::last_write_time(cola / "1.2.3" / nombres[i])));
      EXPECT_EQ(st.mtime, hora) << nombres[i];
      std::string esperado = std::string("contenido de ") + nombres[i];
      EXPECT_EQ(st.size, esperado.size());
      std::string leido(esperado.size() + 1, '\0');
      zip_file_t* f = zip_fopen_index(z, i, 0);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(zip_fread(f, leido.data(), leido.size()),
                static_cast<zip_int64_t>(esperado.size()));
      // Un CRC equivocado se ve recién al llegar al final.
      EXPECT_EQ(zip_fread(f, leido.data(), leido.size()), 0) << c.nombre << " " << nombres[i];
      zip_fclose(f);
      EXPECT_EQ(leido.substr(0, esperado.size()), esperado);
    }
    zip_discard(z);
    EXPECT_EQ(entradas_de_zip(destino),
              (std::vector<std::string>{"0001.dcm", "0002.dcm", "0003.dcm"}));
    // Otro lector, el de Info-ZIP, también lo da por bueno.
    auto r = correr({"unzip", "-tq", destino.string()});
    EXPECT_EQ(r.estado, 0) << c.nombre << ": " << r.salida << r.error;
  }
}

TEST_F(Empaquetado, UnFalloOUnaInterrupcionNoDejanNada) {
  auto a = archivos(cola / "1.2.3");
  auto destino = zip_del_estudio(cola / "1.2.3");

  auto faltante = a;
  faltante.push_back(cola / "1.2.3" / "0004.dcm");
  EXPECT_THROW(armar_zip(faltante, destino), std::runtime_error);
  EXPECT_EQ(restos(cola.ruta()), std::vector<std::string>{"1.2.3"});

  interrupcion() = true;
  EXPECT_THROW(armar_zip(a, destino), Interrumpido);
  EXPECT_EQ(restos(cola.ruta()), std::vector<std::string>{"1.2.3"});
  EXPECT_EQ(restos(cola / "1.2.3").size(), 4u);
}
