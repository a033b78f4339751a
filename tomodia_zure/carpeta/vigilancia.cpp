#include "tomodia_zure/carpeta/vigilancia.hpp"

#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/carpeta/carpeta.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure {

int VigilanciaDeCarpeta::recoger(const std::filesystem::path& origen,
                                 const std::filesystem::path& spool,
                                 const std::set<std::string>& ya_subidos, double desde,
                                 double estables_s, const std::filesystem::path& subidas,
                                 double ahora) {
  bool mirar = false;
  const std::string texto = utf8_de_ruta(origen);
  if (!empezada_ || texto != origen_) {
    empezada_ = true;
    origen_ = texto;
    vigia_.reset();
    ultimo_intento_ = 0;
    mirar = true;
  }
  // Los avisos se piden antes de recorrer: lo que cambie mientras tanto queda para la próxima.
  // Sin avisos (la carpeta no estaba, el sistema no tenía recursos) se vuelve a intentar con el
  // repaso.
  if (!vigia_ && (ultimo_intento_ == 0 || ahora - ultimo_intento_ >= REPASO_S)) {
    ultimo_intento_ = ahora;
    vigia_ = vigilar_carpeta(origen);
    mirar = true;
  }
  // Se consulta siempre: así se vacían los avisos de lo que este recorrido va a ver.
  if (vigia_ && vigia_->hubo_cambios()) mirar = true;
  const std::uint64_t descartes = EST.descartes();
  if (!vigia_ || memoria_.pendiente() || desde != desde_ || descartes != descartes_ ||
      ahora - ultimo_recorrido_ >= REPASO_S)
    mirar = true;
  if (!mirar) return 0;

  desde_ = desde;
  descartes_ = descartes;
  ultimo_recorrido_ = ahora;
  ++recorridos_;
  return _recoger_de_carpeta_a_las(origen, spool, ya_subidos, desde, estables_s, ahora, subidas,
                                   &memoria_);
}

}  // namespace zure
