// Lo que el programa comparte con su instalador: el pedido de cierre por el evento con nombre,
// lo que anota la copia al cerrarse y, fuera de Windows, los respaldos fijos.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sistema/instalador.hpp"

using namespace zure::sistema;
using namespace std::chrono_literals;

namespace {

template <class F>
bool esperar(F condicion, std::chrono::milliseconds limite = 5000ms) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (!condicion()) {
    if (std::chrono::steady_clock::now() > fin) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

#ifdef _WIN32

// Cada pedido llega una vez; sin escucha (antes de crearla y después de destruirla) el pedido no
// encuentra a nadie, que es como el instalador sabe que no hay a quién esperar.
TEST(PedidoDeCierre, LlegaUnaVezPorPedidoYSoloMientrasSeEscucha) {
  EXPECT_FALSE(pedir_cierre());
  std::atomic<int> pedidos{0};
  {
    EscuchaDeCierre escucha([&] { ++pedidos; });
    ASSERT_TRUE(escucha.escuchando());
    EXPECT_TRUE(pedir_cierre());
    ASSERT_TRUE(esperar([&] { return pedidos == 1; }));
    EXPECT_TRUE(pedir_cierre());
    ASSERT_TRUE(esperar([&] { return pedidos == 2; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pedidos, 2);
  }
  EXPECT_FALSE(pedir_cierre());
  EXPECT_EQ(pedidos, 2);
}

// Una excepción de quien escucha no mata el hilo: el pedido siguiente llega igual.
TEST(PedidoDeCierre, UnFalloDeQuienEscuchaNoCortaLaEscucha) {
  std::atomic<int> pedidos{0};
  EscuchaDeCierre escucha([&] {
    if (++pedidos == 1) throw std::runtime_error("primera");
  });
  ASSERT_TRUE(pedir_cierre());
  ASSERT_TRUE(esperar([&] { return pedidos == 1; }));
  ASSERT_TRUE(pedir_cierre());
  ASSERT_TRUE(esperar([&] { return pedidos == 2; }));
}

TEST(PedidoDeCierre, LoAnotadoEsLoUltimo) {
  ASSERT_TRUE(anotar_cierre(true));
  EXPECT_EQ(cierre_anotado(), true);
  ASSERT_TRUE(anotar_cierre(false));
  EXPECT_EQ(cierre_anotado(), false);
}

#else

TEST(PedidoDeCierre, FueraDeWindowsRespaldosFijos) {
  std::atomic<int> pedidos{0};
  EscuchaDeCierre escucha([&] { ++pedidos; });
  EXPECT_FALSE(escucha.escuchando());
  EXPECT_FALSE(pedir_cierre());
  EXPECT_FALSE(anotar_cierre(true));
  EXPECT_EQ(cierre_anotado(), std::nullopt);
  // El instalador se entrega al shell como cualquier archivo, que aquí no ejecuta nada.
  EXPECT_FALSE(abrir_instalador("/bin/true"));
  EXPECT_EQ(pedidos, 0);
}

#endif
