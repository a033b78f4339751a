#pragma once

// Los textos propios de Qt («OK», «Copy», «Select All», los del diálogo de carpetas) en español.

namespace zure::interfaz {

// Instala en la aplicación la traducción de Qt al español que va dentro del ejecutable. Una sola
// vez por proceso; las siguientes no hacen nada. false si no se pudo (los textos de Qt quedan en
// inglés: nada más cambia).
bool traducir_qt();

}  // namespace zure::interfaz
