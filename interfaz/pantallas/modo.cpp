// Cómo llegan los exámenes (modo.hpp), y lo que pasa al elegir (elegir_modo).

#include "interfaz/pantallas/modo.hpp"

#include <ctime>

#include <QBoxLayout>

#include "interfaz/textos.hpp"
#include "interfaz/ventana.hpp"
#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure::interfaz {

namespace fs = std::filesystem;

PantallaModo::PantallaModo(const marcas::Marca* fila, QWidget* padre)
    : Pantalla(QStringLiteral("modo"), padre) {
  QFrame* p = hoja;
  kit.cabecera(p, false);
  kit.titulo(p, QStringLiteral("¿Cómo van a llegar los exámenes?"), 19, TEXTO, 14);
  kit.parrafo(p, QStringLiteral("Se puede cambiar después."), GRIS, 6);

  const bool sin_carpeta = fila && fila->carpeta == "no";
  auto elegir = [this](const char* modo, std::optional<bool> exporta) {
    return [this, modo, exporta] { emit modo_elegido(QString::fromLatin1(modo), exporta); };
  };
  tarjeta(QStringLiteral("tarjeta_dicom"), QStringLiteral("Conexión directa con el equipo"),
          QStringLiteral("El equipo envía el examen por la red apenas se guarda. Hay que cargar "
                         "tres datos una vez en su pantalla de destinos DICOM.\nEs la mejor, si el "
                         "equipo tiene el módulo DICOM."),
          elegir("dicom", std::nullopt), true);
  if (!sin_carpeta) {
    QString nota = fila ? a_qt(fila->carpeta_nota)
                        : QStringLiteral(
                              "Para equipos sin módulo DICOM. Se le indica la carpeta "
                              "donde el software deja sus imágenes y el programa la "
                              "mira, como una carpeta sincronizada.");
    tarjeta(QStringLiteral("tarjeta_carpeta"), QStringLiteral("Leer la carpeta del equipo"),
            nota + QStringLiteral("\nSolo lee: nunca toca ni mueve nada de ahí. Y solo sube los "
                                  "exámenes NUEVOS — lo que ya estaba se deja como está."),
            elegir("carpeta", false));
  }
  tarjeta(
      QStringLiteral("tarjeta_exporta"), QStringLiteral("Tú exportas, y yo lo subo"),
      QStringLiteral("Exporta los exámenes desde tu software a una carpeta cualquiera —una "
                     "nueva sirve— y elígela aquí. Cada vez que exportes ahí, se sube solo.\nEs "
                     "la vía que funciona con cualquier equipo y cualquier software, sin "
                     "configurar nada y sin módulos que comprar. Lo único que pide es que "
                     "alguien exporte."),
      elegir("carpeta", true), sin_carpeta);
}

void PantallaModo::tarjeta(const QString& nombre, const QString& titulo_, const QString& texto,
                           std::function<void()> comando, bool principal) {
  QWidget* padre = hoja;
  QFrame* t = marco(padre, TARJETA, principal ? LIMA : BORDE);
  t->setObjectName(nombre);
  t->setCursor(Qt::PointingHandCursor);
  apilar(padre, t, 16);
  auto* caja = new QVBoxLayout(t);
  caja->setContentsMargins(14, 0, 14, 0);
  caja->setSpacing(0);
  auto* cabeza = new Texto(t, titulo_, fuente(11, true), principal ? LIMA : TEXTO, TARJETA);
  apilar(t, cabeza, 12, 2);
  auto* cuerpo = new Texto(t, texto, fuente(T_APOYO), GRIS, TARJETA, 420);
  apilar(t, cuerpo, 0, 12);
  for (QWidget* w :
       {static_cast<QWidget*>(t), static_cast<QWidget*>(cabeza), static_cast<QWidget*>(cuerpo)})
    al_pulsar(w, comando);
  activable(t, TARJETA, titulo_, texto, comando);
  if (principal) por_defecto(t);
}

// ---- Lo que la ventana hace con el modo elegido, desde aquí, desde los pasos de una marca o desde
// la pantalla principal ----

void Ventana::pantalla_modo() {
  auto* p =
      new PantallaModo(ajustes.marca.empty() ? nullptr : marcas::por_id(ajustes.marca), contenido);
  QObject::connect(p, &PantallaModo::modo_elegido, p,
                   [this](const QString& modo, std::optional<bool> exporta) {
                     elegir_modo(modo.toStdString(), exporta);
                   });
  _mostrar(p);
}

void Ventana::elegir_modo(const std::string& modo_elegido, std::optional<bool> exporta) {
  // Volver a elegir lo que ya está (desde la pantalla principal, con el motor andando) no cambia
  // nada: ni la sincronización ni la cola.
  const bool ya_elegido = motor.arrancado() && modo_elegido == ajustes.modo;
  if (ya_elegido && modo_elegido == "dicom") {
    pantalla_principal();
    return;
  }
  if (modo_elegido == "carpeta") {
    if (exporta) {
      ajustes.carpeta_exportada = *exporta;
      if (!_guardar("exportada", ajustes.carpeta_exportada ? "si" : "no")) return;
    }
    std::optional<fs::path> elegida;
    try {
      elegida = costuras.elegir_carpeta(
          ajustes.carpeta_exportada
              ? QStringLiteral("Carpeta donde vas a exportar los exámenes")
              : QStringLiteral("Carpeta donde el equipo guarda sus imágenes"));
    } catch (...) {
      // Como un diálogo cancelado: nada cambia.
      log().debug("  no se pudo pedir la carpeta: " + texto_de_la_falla());
      elegida.reset();
    }
    if (!elegida) return;
    if (ya_elegido && elegida == ajustes.carpeta_vigilada) {
      pantalla_principal();
      return;
    }
    // La marca de agua antes que la carpeta: el motor nunca ve la carpeta nueva sin ella.
    ajustes.desde_texto = fecha_iso_local(std::time(nullptr));
    fuentes->desde_segundos.store(fecha_a_epoch(ajustes.desde_texto));
    _poner_modo_y_carpeta(ajustes.modo, elegida);
    if (!_guardar("vigilar", utf8_de_ruta(*elegida))) return;
    if (!_guardar("desde", ajustes.desde_texto)) return;
  }

  // Lo que ya estaba en la cola (de la red o de otra carpeta) sigue ahí y sube: cambiar de
  // entrada no saca nada. Quien no lo quiera lo saca con su ✕; cada fila dice de dónde vino.

  _poner_modo_y_carpeta(modo_elegido, ajustes.carpeta_vigilada);
  if (!_guardar("entrada", ajustes.modo)) return;
  // Elegir nunca empieza a subir solo: se enciende en la pantalla principal, mirando lo elegido.
  fuentes->sincro.quitar();
  ajustes.activo = false;
  if (!_guardar("activo", "no")) return;

  pantalla_principal();
  if (!motor.arrancado()) arrancar_motor();
}

}  // namespace zure::interfaz
