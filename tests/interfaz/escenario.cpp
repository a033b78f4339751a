/*
 * Drives a real Ventana from a test on a single thread, so every wait pumps Qt events through
 * asentar instead of sleeping. Escenario writes the .ini first, then builds the window with
 * answers that come from its own fields. The free functions find widgets by text, name or
 * position, click them and read back what they show. Widget pointers they return belong to the
 * window and last only as long as their screen.
 */
#include "escenario.hpp"

#include <algorithm>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimer>
#include <QtTest>

#include "comun/dicom_prueba.hpp"
#include "tomodia_zure/cola/spool.hpp"

#include "tomodia_zure/config.hpp"

namespace prueba {

using zure::interfaz::Ventana;

// The body runs before the time is checked, so even asentar(0) gives one full round of events.
void asentar(int ms) {
  QElapsedTimer t;
  t.start();
  do {
    // processEvents alone leaves deleteLater objects pending when no outer event loop is running,
    // so they are flushed explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  } while (t.elapsed() < ms);
}

// The condition is tested before the clock: one that already holds returns true without running
// any events. The limit is checked between 20 ms rounds, so a wait can overrun it slightly.
bool esperar_con_eventos(const std::function<bool()>& condicion, std::chrono::milliseconds limite) {
  QElapsedTimer t;
  t.start();
  while (!condicion()) {
    if (t.elapsed() > limite.count()) return false;
    asentar(20);
  }
  return true;
}

namespace {

// Las piezas visibles de arriba abajo (y de izquierda a derecha en una misma altura).
template <typename T>
std::vector<T*> visibles(QWidget* raiz) {
  std::vector<T*> r;
  if (!raiz) return r;
  for (T* w : raiz->findChildren<T*>())
    if (w->isVisibleTo(raiz)) r.push_back(w);
  // Positions are mapped to raiz because pos() is relative to each parent. Ties keep the
  // findChildren order.
  std::stable_sort(r.begin(), r.end(), [raiz](T* a, T* b) {
    QPoint pa = a->mapTo(raiz, QPoint(0, 0)), pb = b->mapTo(raiz, QPoint(0, 0));
    return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
  });
  return r;
}

}  // namespace

QStringList textos(QWidget* raiz) {
  QStringList r;
  std::vector<QWidget*> piezas;
  for (QLabel* l : visibles<QLabel>(raiz))
    if (!l->text().isEmpty()) piezas.push_back(l);
  for (QAbstractButton* b : visibles<QAbstractButton>(raiz)) piezas.push_back(b);
  // Both lists arrive sorted, but joined they are labels first and then buttons, so they are
  // sorted again as one. A label at (0, 40) thus lands after a button at (0, 10).
  std::stable_sort(piezas.begin(), piezas.end(), [raiz](QWidget* a, QWidget* b) {
    QPoint pa = a->mapTo(raiz, QPoint(0, 0)), pb = b->mapTo(raiz, QPoint(0, 0));
    return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
  });
  for (QWidget* w : piezas) {
    if (auto* l = qobject_cast<QLabel*>(w))
      r << l->text();
    else if (auto* b = qobject_cast<QAbstractButton*>(w))
      r << b->text();
  }
  return r;
}

QPushButton* boton(QWidget* raiz, const QString& texto) {
  for (QPushButton* b : visibles<QPushButton>(raiz))
    if (b->text() == texto) return b;
  return nullptr;
}

void click(QWidget* pieza) {
  if (!pieza) {
    // qFail records the failure but does not leave the calling test, which carries on after this
    // return.
    QTest::qFail("no hay pieza para el click", __FILE__, __LINE__);
    return;
  }
  QTest::mouseClick(pieza, Qt::LeftButton, {}, pieza->rect().center());
}

std::map<std::string, QFrame*> filas_de_la_cola(Ventana& v) {
  std::map<std::string, QFrame*> filas;
  if (!v.root) return filas;
  for (QFrame* f : v.root->findChildren<QFrame*>(QStringLiteral("fila_cola")))
    if (const QString clave = f->property("clave").toString(); !clave.isEmpty())
      filas[clave.toStdString()] = f;
  return filas;
}

std::string url_de_vinculacion(Ventana& v) {
  auto* url = pieza<QLineEdit>(v, "ent_url");
  return url ? url->text().toStdString() : std::string();
}

QStringList actividad(Ventana& v) {
  auto* txt = pieza<QPlainTextEdit>(v, "txt_actividad");
  if (!txt) return {};
  return txt->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool en_la_actividad(Ventana& v, const QString& linea) {
  // contains on a QStringList compares whole lines, so a fragment of a line does not match.
  return esperar_con_eventos([&] { return actividad(v).contains(linea); },
                             std::chrono::seconds(30));
}

// Unlike boton, this needs a non-null raiz, and among equal texts it takes the first in
// findChildren order, not the topmost.
zure::interfaz::Texto* etiqueta(QWidget* raiz, const QString& texto) {
  for (auto* t : raiz->findChildren<zure::interfaz::Texto*>())
    if (t->isVisibleTo(raiz) && t->text() == texto) return t;
  return nullptr;
}

std::map<std::string, std::string> con_motor(const std::string& modo,
                                             std::map<std::string, std::string> mas) {
  // emplace keeps an existing key, so what the case passes in mas wins: with "puerto" set to
  // "11112", the free port is discarded.
  mas.emplace("api_key", "clave-de-prueba");
  mas.emplace("entrada", modo);
  mas.emplace("puerto", std::to_string(puerto_libre()));
  return mas;
}

fs::path estudio_en_la_cola(const fs::path& spool, const std::string& origen) {
  const std::string uid = uid_nuevo();
  Instancia i;
  i.estudio = uid;
  i.instancia = uid_nuevo();
  crear_dicom(spool / uid / "0001.dcm", i);
  zure::escribir_ficha(spool / uid, "PEREZ^JUAN", origen);
  return spool / uid;
}

// Returns at once, and the timer does the work later, so `texto` must stay alive until the box is
// answered or 30 s pass.
void contestar(const QString& titulo, const QString& boton, QString* texto) {
  // Un temporizador propio que mira cada poco: la caja corre su propio bucle de eventos.
  auto* vigia = new QTimer;
  auto inicio = std::make_shared<QElapsedTimer>();
  inicio->start();
  QObject::connect(vigia, &QTimer::timeout, [vigia, inicio, titulo, boton, texto] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* caja = qobject_cast<QMessageBox*>(w);
      if (!caja || !caja->isVisible() || caja->windowTitle() != titulo) continue;
      if (texto) *texto = caja->text();
      for (QAbstractButton* b : caja->buttons())
        if (b->text() == boton) {
          // The timer is stopped before the click so that handlers run by it cannot trigger
          // another answer. deleteLater is needed because this lambda belongs to the timer being
          // removed.
          vigia->stop();
          vigia->deleteLater();
          b->click();
          return;
        }
    }
    if (inicio->elapsed() > 30000) {
      vigia->stop();
      vigia->deleteLater();
    }
  });
  vigia->start(20);
}

Escenario::Escenario(const ServicioDePrueba* servicio,
                     const std::map<std::string, std::string>& ajustes) {
  zure::cargar_config(ini());
  if (servicio) {
    zure::guardar_en_ini(ini(), "api_url", servicio->api_url());
    zure::guardar_en_ini(ini(), "ca_extra", servicio->ca().string());
  }
  // Nunca el manifiesto de verdad: una dirección que no contesta, salvo que el caso ponga otra.
  zure::guardar_en_ini(ini(), "url_actualizaciones", SIN_MANIFIESTO);
  // Written last so that a case can override the service address or the manifest set above.
  for (const auto& [clave, valor] : ajustes) zure::guardar_en_ini(ini(), clave, valor);
}

Escenario::~Escenario() {
  // base_ is declared after ventana and would be destroyed first, so the window is closed here
  // while its folder still exists.
  cerrar_ventana();
}

Ventana& Escenario::abrir(bool oculto) {
  zure::interfaz::Costuras c = costuras;
  // The addresses are copied on opening, so later changes to ips do not reach this window;
  // navegador_abre and carpetas are read at each call.
  if (ips) c.ips_locales = [ips = *ips] { return ips; };
  c.abrir_navegador = [this](const std::string& url) {
    urls_abiertas.push_back(url);
    return navegador_abre;
  };
  c.elegir_carpeta = [this](const QString& titulo) -> std::optional<fs::path> {
    titulos_de_carpeta.push_back(titulo);
    if (carpetas.empty()) return std::nullopt;
    // A queued nullopt also counts as a cancel, which allows a cancel between two chosen folders.
    auto r = carpetas.front();
    carpetas.pop_front();
    return r;
  };
  c.reloj_de_vinculacion = reloj_de_vinculacion;
  ventana = std::make_unique<Ventana>(base(), ini(), oculto, c);
  asentar();
  return *ventana;
}

Ventana& Escenario::abrir_principal(const std::string& credencial, const std::string& modo,
                                    std::optional<fs::path> carpeta, bool sincro) {
  Ventana& v = abrir();
  v.ajustes.api_key = credencial;
  v._poner_modo_y_carpeta(modo, std::move(carpeta));
  if (sincro) v.fuentes->sincro.poner();
  v.pantalla_principal();
  asentar();
  return v;
}

void Escenario::cerrar_ventana() {
  ventana.reset();
  asentar();
}

std::optional<std::string> Escenario::guardado(const std::string& seccion,
                                               const std::string& clave) const {
  return zure::cargar_config(ini()).buscar(seccion, clave);
}

}  // namespace prueba
