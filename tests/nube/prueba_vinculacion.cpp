// La vinculación por código contra el servicio local, con un reloj de prueba: las pausas de
// 2 s y el plazo de 900 s pasan sin esperar.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "comun/servicio_prueba.hpp"
#include "comun/utilidades.hpp"
#include "tomodia_zure/http.hpp"
#include "tomodia_zure/nube/nube.hpp"

using namespace zure;
using namespace prueba;
using nlohmann::json;

namespace {

// Expected both when the code request gets an unusable reply (an HTML page, a list, no secreto)
// and when an approval arrives without api_key.
const std::string NO_SE_ENTIENDE =
    "Tomodia contestó algo que no se entiende. Puede haber un portal de wifi o un proxy "
    "respondiendo en su lugar.";
// Delivered through espera and not as an error, because the linking goes on after it: the same run
// can still end in "vinculado".
const std::string PERDIDA = "Se perdió la conexión con Tomodia. Se sigue intentando…";
// One text for three endings: the service does not know the code, the reply says "vencido", or the
// 900 s run out.
const std::string VENCIDO = "El código venció. Vuelve a intentarlo.";

// Lo que la pantalla recibiría, en orden.
struct Pantalla {
  // The callbacks run on the linking thread in the test that uses a jthread, so each one takes
  // this lock before it touches the fields below.
  std::mutex m;
  std::vector<std::string> eventos;
  std::string codigo, url, credencial;

  // The four lambdas fill the struct by position. The second and third have the same signature, so
  // swapping them would still compile and would record errors as waits. They capture this, so the
  // Pantalla has to outlive the linking that calls them.
  AvisosDeVinculacion avisos() {
    return {
        [this](const std::string& c, const std::string& u) {
          std::lock_guard g(m);
          codigo = c;
          url = u;
          eventos.push_back("código");
        },
        [this](const std::string& t) {
          std::lock_guard g(m);
          eventos.push_back("error: " + t);
        },
        [this](const std::string& t) {
          std::lock_guard g(m);
          eventos.push_back("espera: " + t);
        },
        [this] {
          std::lock_guard g(m);
          eventos.push_back("vinculado");
        },
    };
  }
  // Saving is logged in the same list as the notices, which lets a test check its order:
  // "guardada" has to come before "vinculado", so success is not announced for a credential that
  // was not stored.
  std::function<void(const std::string&)> guardar() {
    return [this](const std::string& k) {
      std::lock_guard g(m);
      credencial = k;
      eventos.push_back("guardada");
    };
  }
};

// Reloj de prueba: cada pausa avanza el tiempo lo pedido (o `salto`) y antes corre `antes` con
// el número de la consulta que sigue.
struct RelojFalso {
  std::chrono::steady_clock::time_point t =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // Zero means that a pause advances exactly what was asked. A positive value replaces that
  // advance, while pedidas still records the real request.
  std::chrono::seconds salto{0};
  int pausas = 0;
  std::vector<std::chrono::seconds> pedidas;
  // Runs when the time and the counter have already moved. With n == 2 it therefore acts after the
  // first query was answered and just before the second one goes out.
  std::function<void(int)> antes;

  // Both functions share this object through this, so the time that the linking reads is the one
  // its own pauses moved. There is no lock: the tests that use it run the linking on their own
  // thread.
  RelojDeVinculacion reloj() {
    return {[this] { return t; },
            [this](std::chrono::seconds s) {
              pedidas.push_back(s);
              t += salto.count() > 0 ? salto : s;
              ++pausas;
              if (antes) antes(pausas);
            }};
  }
};

}  // namespace

class Vincular : public ConServicio {
 protected:
  void vincular(Pantalla& p, RelojFalso& r, const std::string& api_url = "") {
    vincular_pc(api_url.empty() ? servicio_->api_url() : api_url, p.avisos(), p.guardar(),
                "PC-RECEPCION", r.reloj());
  }
  void falla_en_codigo(const json& f) const {
    servicio_->falla("POST", "/api/dispositivos/vincular", f);
  }
  void falla_en_consulta(const json& f) const {
    servicio_->falla("GET", "/api/dispositivos/vincular", f);
  }
};

TEST_F(Vincular, ConfirmadoEnElNavegadorDejaLaCredencial) {
  Pantalla p;
  RelojFalso r;
  r.antes = [&](int n) {
    // The first query is left to find the code unapproved, which makes the linking go round once
    // more; approval lands before the second, hence the two pauses expected below.
    if (n != 2) return;
    // Lo que haría la persona en el navegador: abrir la página y apretar el botón.
    auto pagina = servicio_->pedir("GET", "/es/vincular?c=" + p.codigo);
    EXPECT_EQ(pagina.status, 200);
    EXPECT_NE(pagina.cuerpo.find("Conectar este equipo"), std::string::npos);
    EXPECT_NE(pagina.cuerpo.find("PC-RECEPCION"), std::string::npos);
    servicio_->aprobar(p.codigo);
  };
  vincular(p, r);
  EXPECT_EQ(p.eventos, (std::vector<std::string>{"código", "guardada", "vinculado"}));
  // The URL must carry the same code the screen received, since the page opened above was found by
  // that code.
  EXPECT_EQ(p.url, servicio_->base() + "/es/vincular?c=" + p.codigo);
  EXPECT_EQ(r.pausas, 2);
  EXPECT_EQ(r.pedidas,
            (std::vector<std::chrono::seconds>{std::chrono::seconds(2), std::chrono::seconds(2)}));
  // Uses the stored credential in a real account query, so the test shows that the saved text
  // works as a key and not merely that something was saved.
  auto cuenta = consultar_cuenta(p.credencial, servicio_->api_url());
  ASSERT_TRUE(cuenta);
  EXPECT_EQ((*cuenta)["email"], "clinica@tomodia.test");
  auto estado = servicio_->estado();
  EXPECT_EQ(estado["vinculos"][0]["nombre"], "PC-RECEPCION");
  // Las llamadas de la vinculación no llevan credencial ni agente propio.
  for (const auto& q : servicio_->peticiones("GET", "/api/dispositivos/vincular")) {
    // The recorded request holds a boolean here, not the header's text; a JSON value of another
    // type would throw when converted to bool.
    EXPECT_FALSE(q["authorization"]);
    EXPECT_EQ(q["user_agent"], "");
  }
}

TEST_F(Vincular, EnSuPropioHiloComoLaVentana) {
  Pantalla p;
  RelojFalso r;
  // Carries the code from the linking thread to the test thread. It can be fulfilled once, so
  // mostrar_codigo must run a single time: a second set_value would throw.
  std::promise<std::string> codigo;
  std::atomic<bool> aprobado{false};
  AvisosDeVinculacion avisos = p.avisos();
  // The original callback is copied before the field is replaced. The new one calls this copy;
  // calling avisos.mostrar_codigo from inside would call itself.
  auto mostrar = avisos.mostrar_codigo;
  avisos.mostrar_codigo = [&, mostrar](const std::string& c, const std::string& u) {
    mostrar(c, u);
    codigo.set_value(c);
  };
  // Time is real here, but a pause lasts 200 ms at most and looks at the flag every 5 ms. If
  // approval takes longer, the query simply goes out early and the loop pauses again.
  RelojDeVinculacion reloj{[] { return std::chrono::steady_clock::now(); },
                           [&](std::chrono::seconds) {
                             // Sin dormir los 2 s; se espera un poco a que el botón se apriete.
                             esperar_hasta([&] { return aprobado.load(); },
                                           std::chrono::milliseconds(200),
                                           std::chrono::milliseconds(5));
                           }};
  // The thread works on locals by reference. It is declared after them, so on any exit the jthread
  // destructor joins before they are destroyed.
  std::jthread hilo([&] { vincular_pc(servicio_->api_url(), avisos, p.guardar(), "PC", reloj); });
  auto c = codigo.get_future().get();
  servicio_->aprobar(c);
  // Raised after aprobar returns, so a pause that ends because of the flag is followed by a query
  // that can already find the approval.
  aprobado = true;
  hilo.join();
  std::lock_guard g(p.m);
  EXPECT_EQ(p.eventos, (std::vector<std::string>{"código", "guardada", "vinculado"}));
  // rfind with position 0 can only match at the start, so this is a prefix check that does not
  // depend on the rest of the key.
  EXPECT_EQ(p.credencial.rfind("tmd_test_", 0), 0u);
}

TEST_F(Vincular, RechazosDelPedidoDeCodigo) {
  const std::string web = servicio_->base();
  // The blanks at both ends and the 300 x's exercise trimming and cutting. The expected text is
  // substr(3, 160): it skips the 3 leading blanks and keeps 160 characters, the 55 of the opening
  // tags and 105 x's.
  const std::string pagina_502 = "   <html><head><title>502 Bad Gateway</title></head><body>" +
                                 std::string(300, 'x') + "</body></html>  ";
  struct Caso {
    const char* nombre;
    json falla;
    std::string texto;
  } casos[] = {
      {"404 sin detalle",
       {{"tipo", "respuesta"}, {"status", 404}, {"cuerpo", ""}},
       "Esta versión de Tomodia todavía no tiene la conexión por código (404). Hay que publicar la "
       "web con la función de vincular dispositivos."},
      {"404 con objeto sin error",
       {{"tipo", "respuesta"}, {"status", 404}, {"cuerpo", R"({"ok": false})"}},
       "Esta versión de Tomodia todavía no tiene la conexión por código (404). Hay que publicar la "
       "web con la función de vincular dispositivos."},
      {"422 con error",
       {{"tipo", "respuesta"}, {"status", 422}, {"cuerpo", R"({"error": "nombre inválido"})"}},
       "Tomodia rechazó la petición (422).\n\nDijo: nombre inválido"},
      {"502 con página",
       {{"tipo", "respuesta"},
        {"status", 502},
        {"cuerpo", pagina_502},
        {"tipo_contenido", "text/html"}},
       "Tomodia falló al crear el código (502). Suele ser que a la base de datos le falta la tabla "
       "device_links: hay que correr la migración.\n\nDijo: " +
           std::string(pagina_502.substr(3, 160))},
      {"400 con error largo",
       {{"tipo", "respuesta"},
        {"status", 400},
        {"cuerpo", json{{"error", std::string(200, 'e')}}.dump()}},
       "Tomodia rechazó la petición (400).\n\nDijo: " + std::string(160, 'e')},
      {"portal cautivo", {{"tipo", "no_json"}}, NO_SE_ENTIENDE},
      {"sin secreto", {{"tipo", "respuesta"}, {"cuerpo", R"({"codigo": "AB12"})"}}, NO_SE_ENTIENDE},
      {"una lista", {{"tipo", "respuesta"}, {"cuerpo", R"(["AB12", "s"])"}}, NO_SE_ENTIENDE},
      {"sin respuesta",
       {{"tipo", "cortar"}},
       "No se pudo llegar a Tomodia (conexión cortada). Revisa que este PC tenga internet y que el "
       "antivirus o el proxy no estén bloqueando " +
           web + "."},
  };
  // Each case queues one failure and one run consumes it. A run that did not send its POST would
  // leave the failure for the next case, which would then see the wrong text.
  for (const auto& c : casos) {
    falla_en_codigo(c.falla);
    Pantalla p;
    RelojFalso r;
    vincular(p, r);
    EXPECT_EQ(p.eventos, std::vector<std::string>{"error: " + c.texto}) << c.nombre;
    // No pause means that a failed code request ends the linking before the query loop; it is not
    // retried.
    EXPECT_EQ(r.pausas, 0) << c.nombre;
  }
  Pantalla p;
  RelojFalso r;
  // A port that nobody listens on gives "sin conexión", unlike the "conexión cortada" of the case
  // above. The message names the base address, without the /api/v1 that was passed in.
  const std::string cerrado = "https://127.0.0.1:" + std::to_string(puerto_libre());
  vincular(p, r, cerrado + "/api/v1");
  EXPECT_EQ(p.eventos, std::vector<std::string>{
                           "error: No se pudo llegar a Tomodia (sin conexión). Revisa que este PC "
                           "tenga internet y que el antivirus o el proxy no estén bloqueando " +
                           cerrado + "."});
}

TEST_F(Vincular, SinUrlLaPaginaSeArmaConElCodigo) {
  falla_en_codigo(
      {{"tipo", "respuesta"}, {"cuerpo", R"({"codigo": "AB12-CD34", "secreto": "s", "url": ""})"}});
  Pantalla p;
  RelojFalso r;
  vincular(p, r);
  EXPECT_EQ(p.url, servicio_->base() + "/es/vincular?c=AB12-CD34");
  // El servicio no conoce ese código: "invalido" termina en la primera consulta.
  EXPECT_EQ(p.eventos, (std::vector<std::string>{"código", "error: " + VENCIDO}));
  EXPECT_EQ(r.pausas, 1);
}

// One successful query resets the count. In the first case queries 1 to 29 fail, 30 answers
// "pendiente", 31 to 59 fail and 60 is approved: neither run reaches 30, so there is no notice. In
// the second, 1 to 60 fail, the notice comes after query 30 and is not repeated at 60.
TEST_F(Vincular, FallosDeConsultaSeAvisanUnaVezALos30Seguidos) {
  const json pendiente = {{"tipo", "respuesta"}, {"cuerpo", R"({"estado": "pendiente"})"}};
  struct Caso {
    const char* nombre;
    std::vector<std::pair<json, int>> fallas;  // falla y cuántas veces, en orden
    int aprobar_en;                            // consulta en la que se aprieta el botón
    std::vector<int> avisos;                   // consultas tras las que llega el aviso
  } casos[] = {
      {"29, 1 bien, 29",
       {{{{"tipo", "no_json"}}, 29}, {pendiente, 1}, {{{"tipo", "cortar"}}, 29}},
       60,
       {}},
      // Sin respuesta, una página y un JSON que no es un objeto cuentan igual como fallidas.
      {"60 seguidos",
       {{{{"tipo", "cortar"}}, 20},
        {{{"tipo", "no_json"}}, 20},
        {{{"tipo", "respuesta"}, {"cuerpo", "[]"}}, 20}},
       61,
       {30}},
  };
  for (const auto& c : casos) {
    servicio_->reiniciar();
    for (const auto& [f, veces] : c.fallas) {
      json con_veces = f;
      // The service repeats the failure this many times before it moves on to the next one in the
      // queue, so the list order is the query order.
      con_veces["veces"] = veces;
      falla_en_consulta(con_veces);
    }
    Pantalla p;
    RelojFalso r;
    r.antes = [&](int n) {
      if (n == c.aprobar_en) servicio_->aprobar(p.codigo);
    };
    std::vector<int> avisos;
    AvisosDeVinculacion a = p.avisos();
    // Replaces the callback that would write to p.eventos, which is why the expected events
    // contain no "espera". The pause count equals the number of the query that has just failed.
    a.espera = [&](const std::string& t) {
      EXPECT_EQ(t, PERDIDA);
      avisos.push_back(r.pausas);
    };
    vincular_pc(servicio_->api_url(), a, p.guardar(), "PC", r.reloj());
    EXPECT_EQ(avisos, c.avisos) << c.nombre;
    EXPECT_EQ(p.eventos, (std::vector<std::string>{"código", "guardada", "vinculado"})) << c.nombre;
    EXPECT_EQ(r.pausas, c.aprobar_en) << c.nombre;
  }
}

TEST_F(Vincular, EstadosDeLaConsultaYElPlazo) {
  {
    // Estados desconocidos o ausentes siguen; "vencido" termina en el acto.
    falla_en_consulta({{"tipo", "respuesta"}, {"cuerpo", R"({"estado": "esperando"})"}});
    falla_en_consulta({{"tipo", "respuesta"}, {"cuerpo", R"({})"}});
    // The state in the body counts even when the status is 500: this reply is not treated as a
    // passing failure, it ends the linking at the third query.
    falla_en_consulta(
        {{"tipo", "respuesta"}, {"status", 500}, {"cuerpo", R"({"estado": "vencido"})"}});
    Pantalla p;
    RelojFalso r;
    vincular(p, r);
    EXPECT_EQ(p.eventos, (std::vector<std::string>{"código", "error: " + VENCIDO}));
    EXPECT_EQ(r.pausas, 3);
  }
  {
    // 900 s desde que llegó el código: con pausas de 300 s, tres consultas y se acabó.
    Pantalla p;
    RelojFalso r;
    // The linking still asks for 2 s, but the clock jumps 300. After two pauses 600 s have gone by
    // and it continues; the third reaches 900 and it ends.
    r.salto = std::chrono::seconds(300);
    vincular(p, r);
    EXPECT_EQ(p.eventos, (std::vector<std::string>{"código", "error: " + VENCIDO}));
    EXPECT_EQ(r.pausas, 3);
  }
}

TEST_F(Vincular, AprobacionQueNoSePuedeUsar) {
  {
    // Approval without a key: nothing is saved and "vinculado" is not sent, only the error.
    falla_en_consulta({{"tipo", "respuesta"}, {"cuerpo", R"({"estado": "aprobado"})"}});
    Pantalla p;
    RelojFalso r;
    vincular(p, r);
    EXPECT_EQ(p.eventos, (std::vector<std::string>{"código", "error: " + NO_SE_ENTIENDE}));
  }
  {
    // The save function below puts the key in its exception text, as a careless error might. The
    // message on screen keeps the reason but must show "…" where the key was.
    falla_en_consulta(
        {{"tipo", "respuesta"}, {"cuerpo", R"({"estado": "aprobado", "api_key": "tzk_secreta"})"}});
    Pantalla p;
    RelojFalso r;
    vincular_pc(
        servicio_->api_url(), p.avisos(),
        [](const std::string& k) { throw std::runtime_error("no se pudo escribir " + k); }, "PC",
        r.reloj());
    // ASSERT and not EXPECT, because the next line indexes element 1. Two events also mean that
    // "vinculado" did not follow the failed save.
    ASSERT_EQ(p.eventos.size(), 2u);
    EXPECT_EQ(p.eventos[1],
              "error: Tomodia aprobó este equipo, pero no se pudo guardar la conexión en "
              "este PC (no se pudo escribir …). Vuelve a intentarlo.");
  }
}

// Al cerrar el programa la vinculación termina en su pausa, sin entregar nada más (ni el
// vencimiento): la pantalla ya no está. Con la pausa real de 2 s, en trozos.
TEST_F(Vincular, AlPararTerminaSinEntregarNada) {
  Pantalla p;
  std::atomic<bool> parar{false};
  AvisosDeVinculacion avisos = p.avisos();
  auto mostrar = avisos.mostrar_codigo;
  avisos.mostrar_codigo = [&, mostrar](const std::string& c, const std::string& u) {
    mostrar(c, u);
    // Raised while the code is being shown, so the stop request is already there when the first
    // pause begins.
    parar = true;
  };
  const auto inicio = std::chrono::steady_clock::now();
  // The empty clock selects the real pause. The last argument is consulted during it, and the time
  // check below would fail if the full 2 s were slept.
  vincular_pc(servicio_->api_url(), avisos, p.guardar(), "PC", {}, [&] { return parar.load(); });
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(2));
  EXPECT_EQ(p.eventos, (std::vector<std::string>{"código"}));
  EXPECT_TRUE(servicio_->peticiones("GET", "/api/dispositivos/vincular").empty());
}
