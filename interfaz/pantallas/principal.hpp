#pragma once

// La pantalla principal, de arriba abajo como la lee la clínica: la cabecera con su estado, la
// cuenta, lo que hay que cargar en el equipo o la carpeta vigilada, el cortafuegos (solo con los
// servicios de Windows), el interruptor de sincronización, la cola (PanelCola), lo subido, la
// actividad, el pie con el resumen y el arranque con Windows (también solo ahí).
//
// La pantalla no pregunta nada a nadie: la ventana le da la cuenta, lo subido, el estado del
// cortafuegos y, cada 200 ms, la copia del estado del motor; lo que la persona pide sale por las
// señales. Nombres de objeto: "lbl_estado", "lbl_cuenta", "lbl_cuenta2", "lbl_contacto", "lbl_fw",
// "btn_fw", "lbl_sincro", "btn_sincro", "marco_historial", "txt_actividad", "lbl_pie",
// "var_arranque", y los del panel de la cola (panel_cola.hpp).

#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <nlohmann/json.hpp>

#include "interfaz/pantallas/pantalla.hpp"
#include "sistema/sistema.hpp"
#include "tomodia_zure/ajustes.hpp"
#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/estado.hpp"

class QCheckBox;
class QPlainTextEdit;

namespace zure::interfaz {

class PanelCola;

class PantallaPrincipal : public Pantalla {
  Q_OBJECT

 public:
  // La actividad guarda las últimas líneas: la ventana pasa meses abierta y el registro entero
  // está en el archivo.
  static constexpr int MAX_LINEAS_ACTIVIDAD = 5000;

  // Lo que la pantalla muestra desde que se arma.
  struct Datos {
    const Ajustes& ajustes;
    std::vector<std::string> ips;  // las direcciones de la red local del PC
    // La fila del cortafuegos y la casilla del arranque; `autoarranque` es su estado al armar.
    bool servicios_de_windows = false;
    bool autoarranque = false;
    bool subir_activo = true;  // false en el modo de prueba
    bool sincro = false;       // el interruptor
  };
  explicit PantallaPrincipal(const Datos& datos, QWidget* padre = nullptr);

  PanelCola* cola() const { return cola_; }

  // Cada 200 ms, con una sola copia del estado del motor: la cola, la línea de contacto y el pie.
  // `ahora`: segundos desde la época, para los "hace {n}".
  void pintar(const Estado::Vista& e, double ahora, bool heredados_permitidos);
  void agregar_actividad(const std::vector<std::string>& lineas);
  // Lo que dio la consulta de la cuenta (un objeto vacío: no hubo respuesta) y el nombre del PC.
  // Hasta la primera vez, la pantalla dice "Comprobando…".
  void pintar_cuenta(const nlohmann::json& cuenta, const QString& pc);
  // Sin nada subido, la sección no está: ni título ni tarjeta.
  void pintar_historial(const std::vector<EntradaHistorial>& entradas);
  void pintar_interruptor(bool encendido);
  // nullopt: no se pudo comprobar.
  // Abierto, bloqueado o no se sabe, con el motivo (qué regla, qué red) en una línea aparte.
  void mostrar_firewall(const sistema::Cortafuegos& estado);
  // La casilla vuelve a `activo` sin avisar otra vez.
  void poner_arranque(bool activo);

 signals:
  void cambiar_modo();
  void elegir_carpeta();
  void desconectar();
  void alternar_sincro();
  void permitir_firewall();
  void arranque_cambiado(bool activo);
  void abrir_enlace(const std::string& url);

 private:
  void bloque_cuenta(QWidget* p);
  void bloque_dicom(QWidget* p, const Datos& d);
  void bloque_carpeta(QWidget* p, const Ajustes& a);
  void fila_firewall(QWidget* p);
  void interruptor(QWidget* p);
  void bloque_historial(QWidget* p);
  void casilla_arranque(QWidget* p, bool activo);
  void pintar_contacto(const Estado::Vista& e, double ahora);

  const std::string modo_;
  const int puerto_;
  const bool subir_activo_;
  Texto* lbl_estado = nullptr;
  Texto* lbl_cuenta = nullptr;
  Texto* lbl_cuenta2 = nullptr;
  Texto* lbl_contacto = nullptr;
  Texto* lbl_fw = nullptr;
  QPushButton* btn_fw = nullptr;
  Texto* lbl_sincro = nullptr;
  QPushButton* btn_sincro = nullptr;
  PanelCola* cola_ = nullptr;
  QFrame* marco_historial = nullptr;
  QPlainTextEdit* txt = nullptr;
  Texto* lbl_pie = nullptr;
  QCheckBox* var_arranque = nullptr;
};

}  // namespace zure::interfaz
