#include "escenario.hpp"

#include <algorithm>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QtTest>

#include "tomodia_zure/config.hpp"

namespace prueba {

using zure::interfaz::Ventana;

void asentar(int ms) {
  QElapsedTimer t;
  t.start();
  do {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  } while (t.elapsed() < ms);
}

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
    QTest::qFail("no hay pieza para el click", __FILE__, __LINE__);
    return;
  }
  QTest::mouseClick(pieza, Qt::LeftButton, {}, pieza->rect().center());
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
  for (const auto& [clave, valor] : ajustes) zure::guardar_en_ini(ini(), clave, valor);
}

Escenario::~Escenario() {
  cerrar_ventana();
}

Ventana& Escenario::abrir(bool oculto) {
  zure::interfaz::Costuras c = costuras;
  if (ips) c.ips_locales = [ips = *ips] { return ips; };
  c.abrir_navegador = [this](const std::string& url) {
    urls_abiertas.push_back(url);
    return navegador_abre;
  };
  c.elegir_carpeta = [this](const QString& titulo) -> std::optional<fs::path> {
    titulos_de_carpeta.push_back(titulo);
    if (carpetas.empty()) return std::nullopt;
    auto r = carpetas.front();
    carpetas.pop_front();
    return r;
  };
  c.reloj_de_vinculacion = reloj_de_vinculacion;
  ventana = std::make_unique<Ventana>(base(), ini(), oculto, c);
  asentar();
  return *ventana;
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
