#include "interfaz/traduccion.hpp"

#include <cstddef>

#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>

#include "tomodia_zure/log.hpp"

namespace zure::interfaz {

// Los bytes de qtbase_es.qm (generado por cmake/Incrustar.cmake).
extern const unsigned char QTBASE_ES[];
extern const std::size_t QTBASE_ES_bytes;

bool traducir_qt() {
  static bool instalada = false;
  if (instalada) return true;
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  // Vive lo que la aplicación: los datos no se copian y tienen que seguir ahí.
  auto* qt = new QTranslator(app);
  if (!qt->load(QTBASE_ES, static_cast<int>(QTBASE_ES_bytes))) {
    log().debug("  no se pudo leer la traducción de Qt al español");
    delete qt;
    return false;
  }
  QCoreApplication::installTranslator(qt);
  // Fechas y números de Qt (el diálogo de carpetas, los menús) también en español.
  QLocale::setDefault(QLocale(QLocale::Spanish));
  instalada = true;
  return true;
}

}  // namespace zure::interfaz
