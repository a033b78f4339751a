// Dibuja el logo de Tomodia Vavo con figuras simples, en el lima de la paleta sobre negro, y
// escribe recursos/tomodia.png (256 px) y recursos/tomodia.ico (16, 32, 48 y 256 px).
//
//   bash scripts/logo.sh
//
// El dibujo: un cuadrado negro de esquinas redondeadas; adentro, una pila de tres cortes vistos
// en perspectiva, como los de una tomografía: el de arriba lleno, de los otros dos solo el borde
// que asoma. Cada tamaño se dibuja aparte (a 16 px, con otras proporciones), en vez de achicar el
// grande.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include "interfaz/kit/paleta.hpp"

namespace {

using zure::interfaz::FONDO;
using zure::interfaz::LIMA;
using zure::interfaz::qcolor;

QImage dibujar(int lado) {
  QImage img(lado, lado, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(lado, lado);  // de aquí en adelante, todo en fracciones del lado

  QPainterPath fondo;
  fondo.addRoundedRect(QRectF(0, 0, 1, 1), 0.22, 0.22);
  p.fillPath(fondo, qcolor(FONDO));

  // A 16 px los cortes se aplanan y se separan, para que entre uno y otro quede negro de verdad.
  const bool chico = lado <= 16;
  const double trazo = chico ? 0.11 : 0.095;
  const double medio_ancho = chico ? 0.36 : 0.33;
  const double medio_alto = chico ? 0.125 : 0.165;
  const double paso = chico ? 0.235 : 0.175;   // entre un corte y el siguiente
  const double arriba = chico ? 0.26 : 0.335;  // centro del corte de arriba

  // El corte de arriba, lleno.
  QPainterPath rombo;
  rombo.moveTo(0.5, arriba - medio_alto);
  rombo.lineTo(0.5 + medio_ancho, arriba);
  rombo.lineTo(0.5, arriba + medio_alto);
  rombo.lineTo(0.5 - medio_ancho, arriba);
  rombo.closeSubpath();
  p.setPen(QPen(qcolor(LIMA), trazo, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(qcolor(LIMA));
  p.drawPath(rombo);

  // Los dos de abajo: solo el borde de abajo, que es lo que se ve de una pila.
  p.setBrush(Qt::NoBrush);
  for (int i = 1; i <= 2; ++i) {
    double y = arriba + i * paso;
    QPainterPath borde;
    borde.moveTo(0.5 - medio_ancho, y);
    borde.lineTo(0.5, y + medio_alto);
    borde.lineTo(0.5 + medio_ancho, y);
    p.drawPath(borde);
  }
  p.end();
  return img;
}

void poner16(QByteArray& b, std::uint16_t v) {
  b.append(static_cast<char>(v & 0xff));
  b.append(static_cast<char>(v >> 8));
}

void poner32(QByteArray& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.append(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Una entrada de ICO como mapa de bits de 32 bits (BGRA de abajo hacia arriba, y la máscara AND
// en cero), que entiende cualquier Windows.
QByteArray como_bmp(const QImage& img) {
  const int lado = img.width();
  QByteArray b;
  poner32(b, 40);                                    // tamaño de BITMAPINFOHEADER
  poner32(b, static_cast<std::uint32_t>(lado));      // ancho
  poner32(b, static_cast<std::uint32_t>(2 * lado));  // alto: color y máscara
  poner16(b, 1);                                     // planos
  poner16(b, 32);                                    // bits por píxel
  poner32(b, 0);                                     // sin compresión
  poner32(b, 0);
  poner32(b, 0);
  poner32(b, 0);
  poner32(b, 0);
  poner32(b, 0);
  QImage argb = img.convertToFormat(QImage::Format_ARGB32);
  for (int y = lado - 1; y >= 0; --y) {
    for (int x = 0; x < lado; ++x) {
      QRgb c = argb.pixel(x, y);
      b.append(static_cast<char>(qBlue(c)));
      b.append(static_cast<char>(qGreen(c)));
      b.append(static_cast<char>(qRed(c)));
      b.append(static_cast<char>(qAlpha(c)));
    }
  }
  const int fila_mascara = ((lado + 31) / 32) * 4;
  b.append(QByteArray(fila_mascara * lado, '\0'));
  return b;
}

QByteArray como_png(const QImage& img) {
  QByteArray datos;
  QBuffer buf(&datos);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return datos;
}

// Un ICO con las imágenes dadas; la de 256 px va comprimida en PNG, como la guarda Windows.
QByteArray como_ico(const std::vector<QImage>& imagenes) {
  std::vector<QByteArray> cuerpos;
  for (const QImage& img : imagenes)
    cuerpos.push_back(img.width() >= 256 ? como_png(img) : como_bmp(img));
  QByteArray ico;
  poner16(ico, 0);
  poner16(ico, 1);  // icono
  poner16(ico, static_cast<std::uint16_t>(imagenes.size()));
  std::uint32_t desplazamiento = 6 + 16 * static_cast<std::uint32_t>(imagenes.size());
  for (std::size_t i = 0; i < imagenes.size(); ++i) {
    int lado = imagenes[i].width();
    ico.append(static_cast<char>(lado >= 256 ? 0 : lado));  // 0 quiere decir 256
    ico.append(static_cast<char>(lado >= 256 ? 0 : lado));
    ico.append('\0');  // sin paleta
    ico.append('\0');
    poner16(ico, 1);
    poner16(ico, 32);
    poner32(ico, static_cast<std::uint32_t>(cuerpos[i].size()));
    poner32(ico, desplazamiento);
    desplazamiento += static_cast<std::uint32_t>(cuerpos[i].size());
  }
  for (const QByteArray& c : cuerpos) ico.append(c);
  return ico;
}

bool escribir(const std::string& ruta, const QByteArray& datos) {
  QFile f(QString::fromStdString(ruta));
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  return f.write(datos) == datos.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "uso: %s CARPETA\n", argv[0]);
    return 2;
  }
  const std::string carpeta = argv[1];
  std::vector<QImage> tamanos;
  for (int lado : {16, 32, 48, 256}) tamanos.push_back(dibujar(lado));
  if (!escribir(carpeta + "/tomodia.png", como_png(tamanos.back())) ||
      !escribir(carpeta + "/tomodia.ico", como_ico(tamanos))) {
    std::fprintf(stderr, "no se pudo escribir en %s\n", carpeta.c_str());
    return 1;
  }
  std::printf("%s/tomodia.png y %s/tomodia.ico escritos\n", carpeta.c_str(), carpeta.c_str());
  return 0;
}
