#include "interfaz/imagenes.hpp"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QString>
#include <QWidget>

#include "sistema/sistema.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure::interfaz {

namespace fs = std::filesystem;

namespace {

QString qruta(const fs::path& ruta) {
  return QString::fromStdString(utf8_de_ruta(ruta));
}

// El icono de un archivo, solo si de verdad contiene una imagen legible: QIcon acepta cualquier
// ruta y recién falla al dibujar.
std::optional<QIcon> icono_de(const std::optional<fs::path>& ruta) {
  if (!ruta) return std::nullopt;
  QImageReader lector(qruta(*ruta));
  if (!lector.canRead()) return std::nullopt;
  QIcon icono;
  QImage imagen;
  // Un .ico trae varios tamaños: todos van al icono, y cada lugar toma el más cercano al suyo.
  do {
    if (lector.read(&imagen) && !imagen.isNull()) icono.addPixmap(QPixmap::fromImage(imagen));
  } while (lector.jumpToNextImage());
  if (icono.isNull()) return std::nullopt;
  return icono;
}

}  // namespace

std::optional<fs::path> recurso(std::string_view nombre) {
  try {
    const std::string incluido = ":/" + std::string(nombre);
    if (QFile::exists(QString::fromStdString(incluido))) return ruta_de_utf8(incluido);
    return sistema::ruta_recurso(nombre);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<QPixmap> _imagen_logo_de(const std::optional<fs::path>& png, int px, double escala) {
  try {
    if (!png || px <= 0) return std::nullopt;
    QImage imagen(qruta(*png));
    if (imagen.isNull()) return std::nullopt;
    if (!(escala > 0)) escala = 1.0;
    int lado = std::max(1, static_cast<int>(std::lround(px * escala)));
    // Qt reduce promediando cada píxel de destino sobre su área en el original (no es Lanczos,
    // pero al achicar da un resultado parecido) y llega a cualquier lado, no solo a fracciones.
    QImage reducida = imagen.convertToFormat(QImage::Format_RGBA8888)
                          .scaled(lado, lado, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QPixmap mapa = QPixmap::fromImage(reducida);
    mapa.setDevicePixelRatio(static_cast<double>(lado) / px);
    return mapa;
  } catch (...) {
    // Sin registro, como todo lo del sistema: sin logo la cabecera muestra solo el nombre, y eso
    // es lo que se ve.
    return std::nullopt;
  }
}

std::optional<QPixmap> imagen_logo(int px, double escala) {
  return _imagen_logo_de(recurso("tomodia.png"), px, escala);
}

void _poner_icono_de(QWidget* ventana, const std::optional<fs::path>& ico,
                     const std::optional<fs::path>& png, bool usar_ico) {
  try {
    std::optional<QIcon> icono = usar_ico ? icono_de(ico) : std::nullopt;
    if (!icono) icono = icono_de(png);
    if (!icono) return;
    QApplication::setWindowIcon(*icono);
    if (ventana) ventana->setWindowIcon(*icono);
  } catch (...) {
    // Sin icono propio la ventana lleva el del sistema: se ve, y no detiene nada.
  }
}

void poner_icono(QWidget* ventana) {
#ifdef _WIN32
  constexpr bool usar_ico = true;
#else
  constexpr bool usar_ico = false;
#endif
  _poner_icono_de(ventana, recurso("tomodia.ico"), recurso("tomodia.png"), usar_ico);
}

QIcon _primera_imagen(const std::vector<std::optional<fs::path>>& candidatas) {
  try {
    for (const auto& ruta : candidatas) {
      if (std::optional<QIcon> icono = icono_de(ruta)) return *icono;
    }
  } catch (...) {
    // Sin imagen no hay icono en la bandeja: la ventana se porta como donde no hay bandeja.
  }
  return {};
}

}  // namespace zure::interfaz
