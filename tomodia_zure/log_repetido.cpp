#include "tomodia_zure/log_repetido.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "tomodia_zure/log.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure {

namespace {

double segundos_monotonos() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Tipo y par recortados: la clave de un par hostil no ocupa más que unas decenas de bytes.
constexpr std::size_t MAX_TIPO = 160;
constexpr std::size_t MAX_PAR = 64;

}  // namespace

AvisosRepetidos::AvisosRepetidos(std::size_t por_ventana, double ventana_s, Reloj reloj)
    : por_ventana_(por_ventana),
      ventana_s_(ventana_s),
      reloj_(reloj ? std::move(reloj) : Reloj(segundos_monotonos)) {}

std::optional<AvisosRepetidos::Resumen> AvisosRepetidos::resumen_de(const Ventana& v) {
  if (v.calladas == 0) return std::nullopt;
  std::string t = "  … y " + std::to_string(v.calladas) + " más: " + v.tipo;
  if (!v.par.empty()) t += " (" + v.par + ")";
  return Resumen{v.nivel, C::p(C::GRIS, t)};
}

void AvisosRepetidos::decir(const std::optional<Resumen>& r) {
  if (r) log().log(r->nivel, r->texto);
}

void AvisosRepetidos::escribir(spdlog::level::level_enum nivel, std::string_view tipo,
                               std::string_view par, const std::string& mensaje) {
  if (pasa(nivel, tipo, par)) log().log(nivel, mensaje);
}

bool AvisosRepetidos::pasa(spdlog::level::level_enum nivel, std::string_view tipo,
                           std::string_view par) {
  std::optional<Resumen> anterior;
  bool escribir = false;
  {
    const std::string t = texto_ajeno(tipo, MAX_TIPO), p = texto_ajeno(par, MAX_PAR);
    std::string clave = t;
    clave.push_back('\0');
    clave += p;
    std::lock_guard g(mx_);
    const double ahora = reloj_();
    auto it = ventanas_.find(clave);
    if (it != ventanas_.end() && ahora - it->second.inicio >= ventana_s_) {
      anterior = resumen_de(it->second);
      it->second = Ventana{ahora, 0, 0, spdlog::level::debug, t, p};
    }
    if (it == ventanas_.end()) {
      if (ventanas_.size() >= MAX_CLAVES) {
        // Se olvida la ventana más vieja, dicha su cuenta.
        auto vieja = std::min_element(
            ventanas_.begin(), ventanas_.end(),
            [](const auto& a, const auto& b) { return a.second.inicio < b.second.inicio; });
        anterior = resumen_de(vieja->second);
        ventanas_.erase(vieja);
      }
      it = ventanas_.emplace(std::move(clave), Ventana{ahora, 0, 0, spdlog::level::debug, t, p})
               .first;
    }
    Ventana& v = it->second;
    if (v.escritas < por_ventana_) {
      ++v.escritas;
      escribir = true;
    } else {
      ++v.calladas;
      v.nivel = std::max(v.nivel, nivel);
    }
  }
  // Fuera del candado: el log tiene los suyos.
  decir(anterior);
  return escribir;
}

void AvisosRepetidos::resumir() {
  std::vector<Resumen> resumenes;
  {
    std::lock_guard g(mx_);
    const double ahora = reloj_();
    for (auto it = ventanas_.begin(); it != ventanas_.end();) {
      if (ahora - it->second.inicio < ventana_s_) {
        ++it;
        continue;
      }
      if (auto r = resumen_de(it->second)) resumenes.push_back(std::move(*r));
      it = ventanas_.erase(it);
    }
  }
  for (const auto& r : resumenes) decir(r);
}

void AvisosRepetidos::olvidar() {
  std::lock_guard g(mx_);
  ventanas_.clear();
}

AvisosRepetidos& avisos_repetidos() {
  // Como el log, vive lo que el proceso: los hilos de las asociaciones pueden avisar hasta el
  // final.
  static auto* unico = new AvisosRepetidos();
  return *unico;
}

void log_limitado(spdlog::level::level_enum nivel, std::string_view tipo, std::string_view par,
                  const std::string& mensaje) {
  avisos_repetidos().escribir(nivel, tipo, par, mensaje);
}

}  // namespace zure
