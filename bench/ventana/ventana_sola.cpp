// La referencia del arranque de la ventana: una ventana de Qt Widgets con una sola etiqueta, sin
// nada del programa. Escribe "pintado" en la salida cuando la etiqueta se dibujó por primera vez,
// y sigue abierta hasta que la terminan (medir-arranque mide ese momento y la memoria).

#include <cstdio>

#include <QApplication>
#include <QLabel>
#include <QPaintEvent>

namespace {

class Etiqueta : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent* e) override {
    QLabel::paintEvent(e);
    if (avisado_) return;
    avisado_ = true;
    std::puts("pintado");
    std::fflush(stdout);
  }

 private:
  bool avisado_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  Etiqueta etiqueta(QStringLiteral("Tomodia Vavo"));
  etiqueta.resize(580, 720);
  etiqueta.show();
  return app.exec();
}
