// El programa entero (tomodia-vavo, la forma con ventana) que además escribe "pintado" en la
// salida cuando su ventana dibuja por primera vez una etiqueta: lo que medir-arranque espera. El
// camino es el del ejecutable de verdad (arrancar: dependencias, carpeta base, línea de órdenes,
// ventana); solo se agrega el aviso.

#include <cstdio>

#include <QApplication>
#include <QEvent>
#include <QLabel>

#include "interfaz/ejecutar.hpp"
#include "tomodia_zure/arranque/arranque.hpp"

namespace {

class AvisoDePintado final : public QObject {
 protected:
  bool eventFilter(QObject* objeto, QEvent* evento) override {
    if (!avisado_ && evento->type() == QEvent::Paint) {
      auto* etiqueta = qobject_cast<QLabel*>(objeto);
      if (etiqueta && etiqueta->window()->objectName() == QLatin1String("raiz")) {
        avisado_ = true;
        std::puts("pintado");
        std::fflush(stdout);
      }
    }
    return false;
  }

 private:
  bool avisado_ = false;
};

int argc_qt = 1;
char nombre_qt[] = "tomodia-vavo";
char* argv_qt[] = {nombre_qt, nullptr};

int ventana_que_avisa(const std::filesystem::path& base, const std::filesystem::path& ruta_config,
                      bool oculto) {
  QApplication app(argc_qt, argv_qt);
  AvisoDePintado aviso;
  app.installEventFilter(&aviso);
  return zure::interfaz::ejecutar(base, ruta_config, oculto);
}

}  // namespace

int main(int argc, char** argv) {
  return zure::arrancar(argc, argv, &ventana_que_avisa);
}
