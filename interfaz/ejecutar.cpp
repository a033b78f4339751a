#include "interfaz/ejecutar.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include <QApplication>
#include <QMessageBox>
#include <QWidget>

#include "interfaz/imagenes.hpp"
#include "interfaz/ventana.hpp"
#include "sistema/instalador.hpp"
#include "sistema/sistema.hpp"
#include "tomodia_zure/arranque/arranque.hpp"
#include "tomodia_zure/log.hpp"

namespace zure::interfaz {

namespace {

// Qt guarda una referencia a los argumentos mientras vive la aplicación.
int argc_qt = 1;
char nombre_qt[] = "tomodia-vavo";
char* argv_qt[] = {nombre_qt, nullptr};

void informar(const QString& texto, QMessageBox::Icon icono) {
  try {
    // Una ventana propia, escondida, como dueña de la caja: todavía no hay otra.
    QWidget duena;
    poner_icono(&duena);
    QMessageBox caja(icono, QStringLiteral("Tomodia Vavo"), texto, QMessageBox::Ok, &duena);
    caja.exec();
  } catch (...) {
    // La caja es una cortesía: sin ella el programa termina igual.
  }
}

}  // namespace

int ejecutar(const std::filesystem::path& base, const std::filesystem::path& ruta_config,
             bool oculto) {
  asegurar_salida();
  // En las pruebas la aplicación ya existe.
  std::optional<QApplication> app;
  if (!QApplication::instance()) app.emplace(argc_qt, argv_qt);

  if (!sistema::reservar_instancia(base)) {
    informar(QStringLiteral("Tomodia Vavo ya está abierto.\n\nEstá al lado del reloj, abajo a la "
                            "derecha. Haz doble click ahí para verlo."),
             QMessageBox::Information);
    return 0;
  }

  std::unique_ptr<Ventana> ventana;
  try {
    ventana = std::make_unique<Ventana>(base, ruta_config, oculto);
  } catch (const ErrorDeArranque& e) {
    std::fprintf(stderr, "%s\n", e.what());
    informar(QString::fromUtf8(e.what()), QMessageBox::Critical);
    return 1;
  }
  // El cierre de sesión y el apagado de Windows: Qt avisa con aboutToQuit al recibir
  // WM_ENDSESSION, y al volver de ahí Windows puede terminar el proceso en cualquier momento. El
  // motor se para aquí mismo, con su línea de cierre, como al salir desde la bandeja.
  bool apagada = false;
  bool todos = true;
  // Con la ventana como contexto: la conexión se va con ella, antes de que esta función vuelva.
  if (ventana->root)
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                     ventana->root.data(), [&] {
                       if (apagada) return;
                       apagada = true;
                       log().info("  fin de la sesión de Windows: se cierra el programa");
                       todos = ventana->apagar(AnfitrionDelMotor::ESPERA_AL_SALIR);
                       log().flush();
                       // Qt no sale del bucle propio de la ventana: se cierra como desde la
                       // bandeja, por si Windows no termina el proceso enseguida.
                       ventana->cerrar();
                     });
  {
    // El instalador pide el cierre antes de reemplazar el programa: se sale como con "Salir",
    // anotando antes si la ventana estaba escondida, para que abra la versión nueva igual.
    Ventana* v = ventana.get();
    sistema::EscuchaDeCierre escucha([en_la_ventana = ventana->encargo(), v] {
      en_la_ventana([v] {
        sistema::anotar_cierre(!v->root || !v->root->isVisible());
        v->cerrar();
      });
    });
    ventana->abrir();
  }
  if (!apagada) {
    apagada = true;
    todos = ventana->apagar(AnfitrionDelMotor::ESPERA_AL_SALIR);
  }
  if (!todos) {
    // Un motor o una vinculación siguen trabados (un disco o una red que no contestan): el
    // proceso termina sin esperarlos ni destruir lo que todavía usan. Lo escrito en la cola ya
    // está completo o con un nombre temporal.
    log().flush();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  ventana.reset();
  return 0;
}

}  // namespace zure::interfaz
