// Las direcciones de la red local del PC: las que el resolvedor da para el nombre del anfitrión,
// filtradas a los bloques privados, o la que el sistema elige para salir.

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure::plataforma {

namespace {

// Cuatro números de 0 a 255 separados por puntos, sin nada más.
std::optional<std::array<std::uint8_t, 4>> leer_ipv4(std::string_view texto) {
  std::array<std::uint8_t, 4> r{};
  std::size_t i = 0;
  for (int parte = 0; parte < 4; ++parte) {
    if (parte > 0) {
      if (i >= texto.size() || texto[i] != '.') return std::nullopt;
      ++i;
    }
    std::size_t ini = i;
    unsigned valor = 0;
    while (i < texto.size() && texto[i] >= '0' && texto[i] <= '9' && i - ini < 3) {
      valor = valor * 10 + static_cast<unsigned>(texto[i] - '0');
      ++i;
    }
    if (i == ini || valor > 255) return std::nullopt;
    r[static_cast<std::size_t>(parte)] = static_cast<std::uint8_t>(valor);
  }
  if (i != texto.size()) return std::nullopt;
  return r;
}

bool en_bloque(const std::array<std::uint8_t, 4>& ip, std::array<std::uint8_t, 4> red, int bits) {
  std::uint32_t a = (std::uint32_t{ip[0]} << 24) | (std::uint32_t{ip[1]} << 16) |
                    (std::uint32_t{ip[2]} << 8) | ip[3];
  std::uint32_t b = (std::uint32_t{red[0]} << 24) | (std::uint32_t{red[1]} << 16) |
                    (std::uint32_t{red[2]} << 8) | red[3];
  std::uint32_t mascara = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mascara) == (b & mascara);
}

// Bloques que no son públicos: RFC 1918, enlace local y los reservados (protocolos de la IETF,
// documentación, pruebas de rendimiento, uso futuro). 100.64.0.0/10 (espacio compartido de los
// proveedores) no cuenta: no es la red de la clínica.
bool es_privada(const std::array<std::uint8_t, 4>& ip) {
  struct Bloque {
    std::array<std::uint8_t, 4> red;
    int bits;
  };
  static constexpr Bloque BLOQUES[] = {
      {{10, 0, 0, 0}, 8},     {{172, 16, 0, 0}, 12},   {{192, 168, 0, 0}, 16},
      {{169, 254, 0, 0}, 16}, {{192, 0, 0, 0}, 24},    {{192, 0, 2, 0}, 24},
      {{198, 18, 0, 0}, 15},  {{198, 51, 100, 0}, 24}, {{203, 0, 113, 0}, 24},
      {{240, 0, 0, 0}, 4},
  };
  return std::any_of(std::begin(BLOQUES), std::end(BLOQUES),
                     [&](const Bloque& b) { return en_bloque(ip, b.red, b.bits); });
}

}  // namespace

std::vector<std::string> ips_locales_de(
    const std::optional<std::vector<std::string>>& resueltas,
    const std::function<std::optional<std::string>()>& sonda_udp) {
  std::vector<std::string> r;
  if (resueltas) {
    for (const auto& texto : *resueltas) {
      auto ip = leer_ipv4(texto);
      if (!ip || (*ip)[0] == 127 || !es_privada(*ip)) continue;
      if (std::find(r.begin(), r.end(), texto) != r.end()) continue;
      r.push_back(texto);
    }
  }
  if (r.empty() && sonda_udp) {
    if (auto propia = sonda_udp()) r.push_back(*propia);
  }
  return r;
}

bool _es_adaptador_virtual(std::string_view nombre) {
  static constexpr std::string_view VIRTUALES[] = {
      "hyper-v",    "vethernet", "wsl",      "virtualbox", "vbox",      "vmware",  "vmnet",
      "vpn",        "tap-",      "tap ",     "tun",        "wireguard", "wg",      "tailscale",
      "zerotier",   "docker",    "virbr",    "veth",       "br-",       "hamachi", "fortinet",
      "anyconnect", "openvpn",   "loopback", "pseudo",     "teredo",    "isatap"};
  const std::string n = minusculas(nombre);
  for (std::string_view v : VIRTUALES) {
    // "wg" y "tun" solo al principio (wg0, tun0): "Wi-Fi Gigabit" o "Fortune" no son túneles.
    if (v == "wg" || v == "tun") {
      if (n.rfind(v, 0) == 0) return true;
      continue;
    }
    if (n.find(v) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> _ordenar_direcciones(const std::vector<DireccionLocal>& direcciones,
                                              const std::optional<std::string>& de_salida) {
  struct Candidata {
    int grupo;  // 0 la de la ruta por omisión, 1 la red local, 2 enlace local, 3 virtuales
    std::size_t orden;
    std::string ipv4;
  };
  std::vector<Candidata> c;
  for (std::size_t i = 0; i < direcciones.size(); ++i) {
    const auto& d = direcciones[i];
    auto ip = leer_ipv4(d.ipv4);
    if (!ip || (*ip)[0] == 127 || !es_privada(*ip)) continue;
    if (std::any_of(c.begin(), c.end(), [&](const Candidata& x) { return x.ipv4 == d.ipv4; }))
      continue;
    int grupo = 1;
    if (d.virtual_)
      grupo = 3;
    else if ((*ip)[0] == 169 && (*ip)[1] == 254)
      grupo = 2;
    else if (de_salida && *de_salida == d.ipv4)
      grupo = 0;
    c.push_back({grupo, i, d.ipv4});
  }
  std::stable_sort(c.begin(), c.end(),
                   [](const Candidata& a, const Candidata& b) { return a.grupo < b.grupo; });
  std::vector<std::string> r;
  for (auto& x : c) r.push_back(std::move(x.ipv4));
  return r;
}

std::vector<std::string> ips_locales() {
  const auto de_salida = ipv4_de_salida("8.8.8.8", 80);
  if (auto interfaces = direcciones_de_interfaces()) {
    auto r = _ordenar_direcciones(*interfaces, de_salida);
    if (!r.empty()) return r;
  }
  std::string nombre = nombre_de_host();
  std::optional<std::vector<std::string>> resueltas;
  if (!nombre.empty()) resueltas = resolver_ipv4(nombre);
  auto r = ips_locales_de(resueltas, [&] { return de_salida; });
  // La de la ruta por omisión, primero.
  if (de_salida) {
    auto it = std::find(r.begin(), r.end(), *de_salida);
    if (it != r.end()) std::rotate(r.begin(), it, it + 1);
  }
  return r;
}

// La elección de los colores de la consola vive aquí, con lo demás que no depende del sistema.
std::uint32_t _modo_con_secuencias(std::uint32_t antes) {
  return antes | SALIDA_PROCESADA | SECUENCIAS_VT;
}

bool _colores_en_consola(std::optional<std::uint32_t> antes, bool aceptado,
                         std::optional<std::uint32_t> despues) {
  if (!antes) return false;
  if ((*antes & SECUENCIAS_VT) != 0) return true;
  return aceptado && despues && (*despues & SECUENCIAS_VT) != 0;
}

}  // namespace zure::plataforma
