#pragma once

// La cola en la pantalla principal: cuántos esperan, hasta seis estudios con su paciente, sus
// cortes, su origen y el progreso del que sube, una ✕ para sacar cada uno, "Ver el registro",
// "Vaciar la cola", y dos avisos que aparecen solo cuando hacen falta: el rojo cuando las subidas
// se detuvieron para toda la cuenta (o la cola llegó al tope) y el ámbar cuando hay estudios de
// antes de abrir el programa esperando una decisión.
//
// Nombres de objeto: "lbl_cola", "btn_vaciar", "marco_bloqueo" y "lbl_bloqueo", "marco_heredados"
// y "lbl_heredados", "marco_lista"; cada fila es un "fila_cola" con la propiedad "clave" (el
// estudio que muestra; vacía si está escondida) y adentro "nombre", "detalle" y su Barra "barra";
// "y {n} más…" es "fila_mas".

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "interfaz/kit/kit.hpp"
#include "tomodia_zure/estado.hpp"

class QSpacerItem;

namespace zure::interfaz {

// Lo que dice el aviso rojo: la parada de la cuenta o, sin ella, la de la cola llena; vacío si no
// hay ninguna.
std::string texto_de_parada(const Estado::Vista& e);

class PanelCola : public QWidget {
  Q_OBJECT

 public:
  static constexpr int MAX_EN_LISTA = 6;

  // `origen_vigilado`: el origen de los estudios de la carpeta vigilada (vacío fuera del modo
  // carpeta): los de otro origen se marcan en ámbar.
  PanelCola(std::string origen_vigilado, QWidget* padre = nullptr);

  // Con la copia del estado del tick. Las filas se hacen una vez y se vuelven a llenar solo cuando
  // cambia el conjunto de los estudios a la vista (no parpadean); el progreso y los avisos se
  // cambian sobre las piezas que ya están. `heredados_permitidos`: ya se autorizó subir los
  // estudios retenidos. `ahora`: segundos desde la época, para el "reintento en {n} s" de cada
  // fila.
  void pintar(const Estado::Vista& e, bool heredados_permitidos, double ahora);
  // Las piezas quedan; el próximo pintado vuelve a llenar todas las filas.
  void soltar_filas();
  // "Deshacer" ("btn_deshacer") junto a "Vaciar la cola", mientras lo último descartado se puede
  // devolver.
  void ofrecer_deshacer(bool visible);

 signals:
  void abrir_registro();
  void aceptar_heredados();
  void descartar_todos();
  void descartar(const QString& clave);
  void deshacer();
  void ver_descartados();

 private:
  struct Detalle {
    QPointer<Texto> etiqueta;
    QString texto;
    Color color;
  };
  // Una fila de la lista, armada una sola vez: cuando cambia el estudio que le toca se vuelve a
  // llenar (armar una fila con sus hojas de estilo cuesta varios ms del tick).
  struct FilaCola {
    QPointer<QFrame> marco;
    QSpacerItem* hueco = nullptr;  // los px de arriba, en la caja de la lista; 0 si está escondida
    QPointer<Texto> nombre;
    QPointer<Texto> detalle;
    QPointer<Barra> barra;
    QPointer<QPushButton> quitar;  // el ✕
    std::string clave;             // el estudio que muestra: lo que saca su ✕
  };

  void pintar_progreso(const Estado::Vista& e);
  // La fila `i` de la lista, armada la primera vez que hace falta.
  FilaCola& fila_de_la_lista(std::size_t i);

  const std::string origen_vigilado_;
  Texto* lbl_cola;
  QPushButton* btn_vaciar;
  QPushButton* btn_deshacer;
  QFrame* marco_lista;
  QFrame* marco_bloqueo;
  Texto* lbl_bloqueo;
  QFrame* marco_heredados;
  Texto* lbl_heredados;
  std::vector<FilaCola> filas_;  // en el orden de la lista, a lo sumo MAX_EN_LISTA
  // Por clave de estudio: su línea de detalle como se armó, y su barra.
  std::map<std::string, Detalle> detalle_;
  std::map<std::string, QPointer<Barra>> barra_;
  // La fila "y {n} más…", armada la primera vez que hace falta y escondida cuando sobra.
  QFrame* fila_mas_ = nullptr;
};

}  // namespace zure::interfaz
