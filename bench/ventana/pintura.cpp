// El costo del tick de 200 ms en el hilo de la ventana: la Ventana de verdad en su pantalla
// principal, con seis filas en la cola y un motor ocupado (un hilo que escribe el estado como el
// motor y el receptor: el progreso sin parar, contactos, la cola publicada de nuevo cada 100 ms,
// un estudio nuevo cada 10 s, líneas para la actividad), y al lado, en la misma corrida y con el
// mismo estado, una ventana de referencia de Qt con las mismas piezas pintadas a lo más simple
// (etiquetas, barras y un texto de actividad, sin nada del programa).
//
//   pintura-ventana [TICKS]        # 1000 por omisión; TICKS × 200 ms de reloj
//
// Se mide con QApplication::notify: cada tick (el temporizador de un disparo del drenaje de la
// ventana; el QTimer de la referencia) y, aparte, todo lo que cada ventana ocupó del hilo
// (los ticks más el dibujo que piden), repartido por ticks.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QBoxLayout>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>

#include "interfaz/pantallas/panel_cola.hpp"
#include "interfaz/ventana.hpp"
#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/config.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/texto.hpp"

namespace fs = std::filesystem;
using namespace zure;
using namespace zure::interfaz;

namespace {

using Reloj = std::chrono::steady_clock;

// Quién ocupó el hilo: el programa, la referencia o nadie que se mida.
enum class Quien { nadie, programa, referencia };

struct Medida {
  std::vector<double> ticks_ms;
  // Los ticks en que las filas de la cola se rehicieron (llegó un estudio nuevo a las seis).
  std::vector<double> rehechas_ms;
  double ocupado_ms = 0;
};

class Aplicacion : public QApplication {
 public:
  using QApplication::QApplication;

  QWidget* programa = nullptr;
  QWidget* referencia = nullptr;
  QObject* reloj_referencia = nullptr;
  // Algo que cambia cuando la ventana vuelve a llenar las filas de la cola: sus claves.
  std::function<std::string()> filas;
  Medida de_programa, de_referencia;
  bool midiendo = false;

  bool notify(QObject* receptor, QEvent* evento) override {
    if (profundidad_ > 0 || !midiendo) {
      ++profundidad_;
      const bool r = QApplication::notify(receptor, evento);
      --profundidad_;
      return r;
    }
    const Quien quien = de_quien(receptor);
    const bool tick = evento->type() == QEvent::Timer &&
                      (receptor == reloj_referencia ||
                       QLatin1String(receptor->metaObject()->className()) == "QSingleShotTimer");
    const std::string filas_antes = tick && quien == Quien::programa && filas ? filas() : "";
    ++profundidad_;
    const auto inicio = Reloj::now();
    const bool r = QApplication::notify(receptor, evento);
    const double ms = std::chrono::duration<double, std::milli>(Reloj::now() - inicio).count();
    --profundidad_;
    const bool rehechas = !filas_antes.empty() && filas() != filas_antes;
    Medida* m = quien == Quien::programa     ? &de_programa
                : quien == Quien::referencia ? &de_referencia
                                             : nullptr;
    if (m) {
      m->ocupado_ms += ms;
      if (tick) m->ticks_ms.push_back(ms);
      if (tick && rehechas) m->rehechas_ms.push_back(ms);
    }
    return r;
  }

 private:
  Quien de_quien(QObject* o) const {
    if (o == reloj_referencia) return Quien::referencia;
    // El único temporizador de un disparo que se repite es el drenaje de la ventana.
    if (QLatin1String(o->metaObject()->className()) == "QSingleShotTimer") return Quien::programa;
    auto* w = qobject_cast<QWidget*>(o);
    if (!w) return Quien::nadie;
    QWidget* arriba = w->window();
    if (arriba == programa) return Quien::programa;
    if (arriba == referencia) return Quien::referencia;
    return Quien::nadie;
  }

  int profundidad_ = 0;
};

// La ventana de referencia: lo que cualquier ventana de Qt haría cada 200 ms con el mismo estado.
class Referencia {
 public:
  explicit Referencia(std::shared_ptr<ColaDeLineas> lineas) : lineas_(std::move(lineas)) {
    raiz.resize(Ventana::ANCHO, Ventana::ALTO);
    auto* pila = new QVBoxLayout(&raiz);
    cuenta_ = new QLabel(&raiz);
    pila->addWidget(cuenta_);
    for (int i = 0; i < PanelCola::MAX_EN_LISTA; ++i) {
      Fila f;
      f.nombre = new QLabel(&raiz);
      f.detalle = new QLabel(&raiz);
      f.riel = new QFrame(&raiz);
      f.riel->setFixedHeight(3);
      f.barra = new QFrame(f.riel);
      f.barra->setStyleSheet(QStringLiteral("background: #a3e635"));
      pila->addWidget(f.nombre);
      pila->addWidget(f.detalle);
      pila->addWidget(f.riel);
      filas_.push_back(f);
    }
    contacto_ = new QLabel(&raiz);
    pila->addWidget(contacto_);
    actividad_ = new QPlainTextEdit(&raiz);
    actividad_->setReadOnly(true);
    pila->addWidget(actividad_, 1);
    pie_ = new QLabel(&raiz);
    pila->addWidget(pie_);
  }

  void tick() {
    for (const std::string& l : lineas_->tomar())
      actividad_->appendPlainText(QString::fromStdString(l));
    const Estado::Vista e = EST.vista();
    cuenta_->setText(QStringLiteral("En cola: %1").arg(e.cola.size()));
    for (std::size_t i = 0; i < filas_.size(); ++i) {
      Fila& f = filas_[i];
      if (i >= e.cola.size()) continue;
      f.nombre->setText(QString::fromStdString(e.cola[i].paciente));
      const bool activa = e.actividad && e.actividad->estudio == e.cola[i].uid;
      const double fr = activa ? e.actividad->fraccion.value_or(0) : 0;
      f.detalle->setText(activa ? QStringLiteral("subiendo…  %1%").arg(qRound(fr * 100))
                                : QStringLiteral("%1 cortes").arg(e.cola[i].cortes));
      f.barra->setGeometry(0, 0, static_cast<int>(fr * f.riel->width()), 3);
    }
    contacto_->setText(QStringLiteral("✓  %1 se conectó · %2 conexión(es)")
                           .arg(QString::fromStdString(e.ultimo_ae.value_or("")))
                           .arg(e.contactos));
    pie_->setText(QStringLiteral("%1 subidos").arg(e.subidos));
  }

  QWidget raiz;

 private:
  struct Fila {
    QLabel* nombre;
    QLabel* detalle;
    QFrame* riel;
    QFrame* barra;
  };
  std::shared_ptr<ColaDeLineas> lineas_;
  QLabel* cuenta_;
  std::vector<Fila> filas_;
  QLabel* contacto_;
  QPlainTextEdit* actividad_;
  QLabel* pie_;
};

// El motor ocupado: lo que el motor y el receptor escriben en el estado, bastante más seguido que
// de verdad, y las líneas del registro hacia las dos ventanas.
class MotorOcupado {
 public:
  explicit MotorOcupado(std::vector<std::shared_ptr<ColaDeLineas>> destinos)
      : destinos_(std::move(destinos)), hilo_([this] { correr(); }) {}
  ~MotorOcupado() {
    fin_ = true;
    hilo_.join();
  }

 private:
  void correr() {
    int estudio = 0;
    auto cola_con = [](int primero) {
      std::vector<EntradaCola> c;
      for (int i = 0; i < PanelCola::MAX_EN_LISTA + 2; ++i)
        c.push_back({"1.2.826.0.1.3680043.10." + std::to_string(primero + i), 200 + i,
                     "PACIENTE " + std::to_string(primero + i), std::string(ORIGEN_DICOM), false});
      return c;
    };
    for (long vuelta = 0; !fin_; ++vuelta) {
      const std::vector<EntradaCola> c = cola_con(estudio);
      EST.poner_actividad(
          Actividad{c.front().uid, "subiendo", static_cast<double>(vuelta % 1000) / 1000});
      if (vuelta % 10 == 0) {
        EST.contar_contacto(ahora_epoch());
        EST.poner_ultimo_ae("CS3D_SALA" + std::to_string(vuelta % 3));
      }
      if (vuelta % 50 == 0) EST.publicar_cola(c);
      if (vuelta % 20 == 0)
        for (auto& d : destinos_)
          d->poner("  14:26:48    recibido " + std::to_string(vuelta) + " de " + c.front().uid);
      // Un estudio nuevo cada 10 s: las filas se rehacen.
      if (vuelta % 5000 == 4999) {
        ++estudio;
        EST.contar_subido(ahora_epoch());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::vector<std::shared_ptr<ColaDeLineas>> destinos_;
  std::atomic<bool> fin_{false};
  std::thread hilo_;
};

double percentil(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void imprimir(const char* nombre, const Medida& m, double ref_mediana, double ref_peor) {
  const double mediana = percentil(m.ticks_ms, 0.5);
  const double peor =
      m.ticks_ms.empty() ? 0 : *std::max_element(m.ticks_ms.begin(), m.ticks_ms.end());
  std::printf(
      "%-11s %6zu ticks  mediana %7.3f ms  p99 %7.3f ms  peor %7.3f ms  hilo por tick %7.3f ms",
      nombre, m.ticks_ms.size(), mediana, percentil(m.ticks_ms, 0.99), peor,
      m.ocupado_ms / std::max<double>(1, static_cast<double>(m.ticks_ms.size())));
  if (ref_mediana > 0)
    std::printf("  (mediana %.2f×, peor %.2f× la referencia)", mediana / ref_mediana,
                peor / ref_peor);
  std::printf("\n");
  if (!m.rehechas_ms.empty()) {
    std::vector<double> otros;
    std::vector<double> r = m.rehechas_ms;
    std::sort(r.begin(), r.end());
    // Los demás: todos menos los rehechos (por valor; los repetidos no importan para el orden).
    std::vector<double> todos = m.ticks_ms;
    std::sort(todos.begin(), todos.end());
    std::set_difference(todos.begin(), todos.end(), r.begin(), r.end(), std::back_inserter(otros));
    std::printf(
        "%-11s sin rehacer filas: %zu ticks, mediana %.3f ms, peor %.3f ms; rehaciéndolas: "
        "%zu ticks, mediana %.3f ms, peor %.3f ms\n",
        "", otros.size(), percentil(otros, 0.5),
        otros.empty() ? 0 : *std::max_element(otros.begin(), otros.end()), r.size(),
        percentil(r, 0.5), r.back());
  }
}

}  // namespace

int main(int argc, char** argv) {
  Aplicacion app(argc, argv);
  const long ticks = argc > 1 ? std::atol(argv[1]) : 1000;

  const fs::path base = fs::temp_directory_path() / ("pintura-ventana." + std::to_string(getpid()));
  fs::create_directories(base);
  const fs::path ini = base / "tomodia-zure.ini";
  cargar_config(ini);
  // Sin credencial la ventana arranca sin motor (el estado es del motor ocupado); la nube y el
  // manifiesto, en un puerto cerrado.
  guardar_en_ini(ini, "api_url", "https://127.0.0.1:9/api/v1");
  guardar_en_ini(ini, "url_actualizaciones", "https://127.0.0.1:9/ultima.json");
  guardar_en_ini(ini, "entrada", "dicom");

  Costuras costuras;
  costuras.ips_locales = [] { return std::vector<std::string>{"192.168.1.20"}; };
  int fallas = 0;
  {
    Ventana v(base, ini, false, costuras);
    v.ajustes.api_key = "clave-de-medicion";
    v._poner_modo_y_carpeta("dicom", std::nullopt);
    v.fuentes->sincro.poner();
    v.pantalla_principal();

    auto lineas_referencia = std::make_shared<ColaDeLineas>();
    Referencia ref(lineas_referencia);
    ref.raiz.move(Ventana::ANCHO + 20, 0);
    ref.raiz.show();
    QTimer reloj;
    reloj.setInterval(Ventana::TICK_DRENAJE);
    QObject::connect(&reloj, &QTimer::timeout, [&ref] { ref.tick(); });
    app.programa = v.root;
    app.referencia = &ref.raiz;
    app.reloj_referencia = &reloj;
    // Las claves de los estudios a la vista, en orden: cambian cuando se vuelven a llenar las
    // filas.
    auto claves_a_la_vista = [&v] {
      std::set<std::string> claves;
      for (QFrame* f : v.root->findChildren<QFrame*>(QStringLiteral("fila_cola")))
        if (const QString clave = f->property("clave").toString(); !clave.isEmpty())
          claves.insert(clave.toStdString());
      return claves;
    };
    app.filas = [claves_a_la_vista] {
      std::string claves;
      for (const std::string& clave : claves_a_la_vista()) claves += clave + '\n';
      return claves;
    };

    MotorOcupado motor({v.cola, lineas_referencia});
    // Que las seis filas estén armadas antes de medir.
    QElapsedTimer espera;
    espera.start();
    while (claves_a_la_vista().size() < static_cast<std::size_t>(PanelCola::MAX_EN_LISTA) &&
           espera.elapsed() < 5000)
      QApplication::processEvents(QEventLoop::AllEvents, 50);
    if (claves_a_la_vista().size() != static_cast<std::size_t>(PanelCola::MAX_EN_LISTA)) {
      std::fprintf(stderr, "la cola no llegó a seis filas\n");
      fallas = 1;
    }
    reloj.start();
    app.midiendo = true;
    QTimer fin;
    fin.setSingleShot(true);
    QObject::connect(&fin, &QTimer::timeout, [&app, ticks, &fin] {
      if (static_cast<long>(app.de_programa.ticks_ms.size()) >= ticks) {
        app.midiendo = false;
        // exit y no quit: quit pide cerrar las ventanas, y la del programa puede no dejarse.
        QCoreApplication::exit(0);
      } else {
        fin.start(200);
      }
    });
    fin.start(200);
    QApplication::exec();
    app.midiendo = false;
    reloj.stop();

    std::printf(
        "el tick de 200 ms en el hilo de la ventana, %ld ticks, seis filas y el motor "
        "ocupado (Qt %s, plataforma %s)\n",
        ticks, qVersion(), qPrintable(QGuiApplication::platformName()));
    imprimir("referencia", app.de_referencia, 0, 0);
    imprimir("programa", app.de_programa, percentil(app.de_referencia.ticks_ms, 0.5),
             app.de_referencia.ticks_ms.empty()
                 ? 1
                 : *std::max_element(app.de_referencia.ticks_ms.begin(),
                                     app.de_referencia.ticks_ms.end()));
    std::fflush(stdout);
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return fallas;
}
