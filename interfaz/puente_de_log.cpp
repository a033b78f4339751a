/*
 * Log lines are queued by a registered sink, then appended to the activity text in batches taken
 * from that queue.
 */
#include "interfaz/puente_de_log.hpp"

#include <QPlainTextEdit>
#include <QScrollBar>

#include "tomodia_zure/log.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure::interfaz {

EngancheDelLog::EngancheDelLog(std::shared_ptr<ColaDeLineas> cola)
    : destino_(destino_de_cola(std::move(cola))) {
  agregar_destino(destino_);
}

EngancheDelLog::~EngancheDelLog() {
  // Removal needs the very pointer that was registered, hence the member.
  quitar_destino(destino_);
}

QString sin_colores(const QString& texto) {
  return QString::fromStdString(zure::sin_colores(texto.toStdString()));
}

void agregar_a_la_actividad(QPlainTextEdit* txt, const std::vector<std::string>& lineas) {
  // An empty batch returns before the scroll below, so idle ticks leave the reader's position
  // alone.
  if (!txt || lineas.empty()) return;
  for (const std::string& linea : lineas)
    txt->appendPlainText(QString::fromStdString(zure::sin_colores(linea)));
  txt->setReadOnly(true);
  if (QScrollBar* barra = txt->verticalScrollBar()) barra->setValue(barra->maximum());
}

}  // namespace zure::interfaz
