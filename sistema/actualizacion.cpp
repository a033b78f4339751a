#include "sistema/actualizacion.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/http.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure::sistema {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// SHA-256 que se va sumando por piezas.
class Digesto {
 public:
  Digesto() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("no se pudo preparar el SHA-256");
  }
  void sumar(std::string_view datos) {
    if (EVP_DigestUpdate(ctx_.get(), datos.data(), datos.size()) != 1)
      throw std::runtime_error("falló el SHA-256");
  }
  // En hexadecimal, en minúsculas.
  std::string terminar() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), d, &n) != 1) throw std::runtime_error("falló el SHA-256");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string r;
    r.reserve(n * 2);
    for (unsigned int i = 0; i < n; ++i) {
      r += HEX[d[i] >> 4];
      r += HEX[d[i] & 0xF];
    }
    return r;
  }

 private:
  struct Liberar {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Liberar> ctx_;
};

std::string minusculas_ascii(std::string_view texto) {
  std::string r(texto);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// El texto de un campo que puede venir como texto o como número; vacío si falta, es nulo, falso,
// cero o de otra clase.
std::string texto_de(const json& objeto, const char* campo) {
  auto it = objeto.find(campo);
  if (it == objeto.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer() || it->is_number_unsigned()) return *it == 0 ? "" : it->dump();
  if (it->is_number_float()) return it->get<double>() == 0.0 ? "" : it->dump();
  return {};
}

// Los temporales de un intento anterior con el mismo destino, que solo quedan si el programa se
// cortó a mitad de la descarga (una falla común borra el suyo). Solo una descarga corre a la vez:
// la instancia es única y la ventana baja de a un instalador.
void quitar_parciales(const fs::path& destino) {
  const std::string prefijo = "." + utf8_de_ruta(destino.filename()) + ".";
  std::error_code ec;
  for (fs::directory_iterator it(destino.parent_path(), ec), fin; !ec && it != fin;
       it.increment(ec)) {
    const std::string nombre = utf8_de_ruta(it->path().filename());
    if (nombre.rfind(prefijo, 0) == 0 && termina_en(nombre, ".tmp")) {
      std::error_code ec_borrar;
      fs::remove(it->path(), ec_borrar);
    }
  }
}

}  // namespace

std::vector<std::uint64_t> _numeros(std::string_view v) {
  std::string texto = recortar(v);
  std::string_view resto = texto;
  while (!resto.empty() && (resto.front() == 'v' || resto.front() == 'V')) resto.remove_prefix(1);

  constexpr auto MAXIMO = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> numeros;
  std::uint64_t n = 0;
  for (std::size_t i = 0;; ++i) {
    if (i == resto.size() || resto[i] == '.') {
      numeros.push_back(n);
      n = 0;
      if (i == resto.size()) break;
      continue;
    }
    const char c = resto[i];
    if (c < '0' || c > '9') continue;
    const auto cifra = static_cast<std::uint64_t>(c - '0');
    n = n > (MAXIMO - cifra) / 10 ? MAXIMO : n * 10 + cifra;
  }
  return numeros;
}

bool _mas_nueva(std::string_view ofrecida, std::string_view actual) {
  // La comparación de listas de la biblioteca es justo esa: elemento a elemento, y la que es el
  // comienzo de la otra va antes.
  return _numeros(actual) < _numeros(ofrecida);
}

std::string _nombre_instalador(std::string_view version) {
  // nombre_seguro cambia todo separador de ruta por "_": queda un solo archivo en la carpeta.
  return "Tomodia Vavo " + nombre_seguro(version) + ".exe";
}

std::optional<Actualizacion> buscar_actualizacion(std::string_view version_actual,
                                                  std::string_view url) {
  try {
    http::Peticion p;
    p.url = std::string(url);
    p.limite = LIMITE_MANIFIESTO;
    p.seguir_redirecciones = true;
    const http::Respuesta r = http::pedir(p);
    if (r.status >= 400) return std::nullopt;

    const json m = json::parse(r.cuerpo, nullptr, false);
    if (m.is_discarded() || !m.is_object()) return std::nullopt;

    Actualizacion oferta;
    oferta.version = texto_de(m, "version");
    auto u = m.find("url");
    if (u != m.end() && u->is_string()) oferta.url = u->get<std::string>();
    if (oferta.version.empty() || oferta.url.empty()) return std::nullopt;
    if (!_mas_nueva(oferta.version, version_actual)) return std::nullopt;

    auto s = m.find("sha256");
    if (s != m.end() && s->is_string()) oferta.sha256 = s->get<std::string>();
    return oferta;
  } catch (...) {
    // Sin registro: la comprobación es una cortesía de la que no depende ninguna subida, y una
    // que falla no se distingue de una sin versión nueva. Se vuelve a preguntar al otro plazo.
    return std::nullopt;
  }
}

std::optional<fs::path> descargar_instalador(const Actualizacion& info, const fs::path& carpeta) {
  fs::path temporal;
  try {
    fs::create_directories(carpeta);
    const fs::path destino = carpeta / ruta_de_utf8(_nombre_instalador(info.version));
    temporal = nombre_temporal(destino);
    quitar_parciales(destino);

    Digesto digesto;
    std::ofstream archivo;
    bool abierto = false;
    std::string pieza;
    pieza.reserve(PIEZA_INSTALADOR);

    // Se abre con el primer dato de una respuesta buena: una respuesta de error no escribe nada.
    auto abrir = [&] {
      // El archivo de ese nombre se reemplaza, como si se escribiera encima: el de un intento
      // anterior no queda al lado de una descarga que después no se verifica.
      std::error_code ec;
      fs::remove(destino, ec);
      archivo.open(temporal, std::ios::binary | std::ios::trunc);
      if (!archivo) throw std::runtime_error("no se pudo crear el archivo del instalador");
      abierto = true;
    };
    // El digesto se suma al escribir: el archivo nunca se vuelve a leer.
    auto volcar = [&] {
      archivo.write(pieza.data(), static_cast<std::streamsize>(pieza.size()));
      if (!archivo) throw std::runtime_error("no se pudo escribir el instalador");
      digesto.sumar(pieza);
      pieza.clear();
    };

    http::Peticion p;
    p.url = info.url;
    p.limite = std::chrono::seconds(0);
    p.limite_espera = LIMITE_ESPERA_INSTALADOR;
    p.seguir_redirecciones = true;
    p.destino = [&](std::string_view parte) {
      if (!abierto) abrir();
      while (!parte.empty()) {
        const std::size_t n = std::min(parte.size(), PIEZA_INSTALADOR - pieza.size());
        pieza.append(parte.substr(0, n));
        parte.remove_prefix(n);
        if (pieza.size() == PIEZA_INSTALADOR) volcar();
      }
    };
    const http::Respuesta r = http::pedir(p);
    if (r.status >= 400) return std::nullopt;

    if (!abierto) abrir();  // un cuerpo vacío también es un archivo
    if (!pieza.empty()) volcar();
    archivo.close();
    if (!archivo) throw std::runtime_error("no se pudo cerrar el instalador");

    const std::string hex = digesto.terminar();
    if (info.sha256.empty() || minusculas_ascii(info.sha256) != hex) {
      std::error_code ec;
      fs::remove(temporal, ec);
      return std::nullopt;
    }

    // En disco antes de tomar su nombre: tras un corte de luz no queda un .exe a medias.
    if (!plataforma::sincronizar_archivo(temporal))
      throw std::runtime_error("no se pudo volcar el instalador a disco");
    std::error_code ec;
    fs::rename(temporal, destino, ec);
    if (ec) {
      // Donde renombrar no reemplaza un archivo que ya existe.
      fs::remove(destino, ec);
      fs::rename(temporal, destino);
    }
    plataforma::sincronizar_carpeta(carpeta);
    return destino;
  } catch (...) {
    // Sin registro aquí: quien llama dice que no se pudo, con un solo texto sea cual sea la causa,
    // y no se instala nada.
    if (!temporal.empty()) {
      std::error_code ec;
      fs::remove(temporal, ec);
    }
    return std::nullopt;
  }
}

}  // namespace zure::sistema
