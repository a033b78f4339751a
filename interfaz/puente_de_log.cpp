#include "interfaz/puente_de_log.hpp"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>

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
  if (!txt || lineas.empty()) return;
  // Sigue al final mientras la persona no subió a leer algo de antes.
  QScrollBar* barra = txt->verticalScrollBar();
  const bool al_final = !barra || barra->value() >= barra->maximum();
  for (const std::string& linea : lineas)
    txt->appendPlainText(QString::fromStdString(zure::sin_colores(linea)));
  txt->setReadOnly(true);
  if (!al_final) return;
  // Con líneas partidas en varios renglones el máximo de la barra (en párrafos) deja los últimos
  // afuera: se lleva el cursor al final y se lo hace visible.
  QTextCursor cursor = txt->textCursor();
  cursor.movePosition(QTextCursor::End);
  txt->setTextCursor(cursor);
  txt->ensureCursorVisible();
}

}  // namespace zure::interfaz
