/* pulsar_lima: pulsa con el ratón, como una persona, el primer botón lima de la ventana
 * «Tomodia Vavo» («Descargar e instalar» de la franja de versión, «Subirlos» del aviso ámbar).
 *
 *   pulsar_lima SEGUNDOS
 *     Hasta SEGUNDOS, busca en lo que muestra la ventana, de arriba abajo, un rectángulo lleno
 *     del color lima de los botones principales (entre 40 y 400 px de ancho y al menos 12 de
 *     alto: ni el borde de la franja ni el logo), lleva el cursor a su centro y hace click.
 *
 * Escribe «@ pulsado X Y» y sale con 0, o «@ no hay botón» y sale con 1. Lo usa
 * tests/windows/instalador.sh. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

/* LIMA de interfaz/kit/paleta.hpp. */
#define LIMA_R 0xa3
#define LIMA_G 0xe6
#define LIMA_B 0x35

static int es_lima(const unsigned char* p) {
  /* BGRA; un poco de margen por el suavizado de las esquinas. */
  return abs(p[2] - LIMA_R) <= 6 && abs(p[1] - LIMA_G) <= 6 && abs(p[0] - LIMA_B) <= 6;
}

/* Busca el botón en la imagen de la ventana; 1 y su centro (en coordenadas del cliente) si lo
 * encontró. */
static int buscar(HWND ventana, int* cx, int* cy) {
  RECT r;
  if (!GetClientRect(ventana, &r)) return 0;
  const int ancho = r.right - r.left, alto = r.bottom - r.top;
  if (ancho <= 0 || alto <= 0) return 0;
  HDC dc = GetDC(ventana);
  HDC mem = CreateCompatibleDC(dc);
  BITMAPINFO bi;
  ZeroMemory(&bi, sizeof bi);
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = ancho;
  bi.bmiHeader.biHeight = -alto; /* de arriba abajo */
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = NULL;
  HBITMAP imagen = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, NULL, 0);
  HGDIOBJ antes = SelectObject(mem, imagen);
  BitBlt(mem, 0, 0, ancho, alto, dc, 0, 0, SRCCOPY);
  GdiFlush();

  int hallado = 0;
  /* Por cada fila, el primer tramo lima de ancho razonable; un botón es el mismo tramo (±2 px)
   * en 12 filas seguidas o más. */
  int inicio_fila = -1, x0 = 0, x1 = 0, filas = 0;
  for (int y = 0; y < alto && !hallado; ++y) {
    const unsigned char* fila = (const unsigned char*)bits + (size_t)y * ancho * 4;
    int a = -1, b = -1;
    for (int x = 0; x < ancho; ++x) {
      if (!es_lima(fila + x * 4)) continue;
      int fin = x;
      while (fin + 1 < ancho && es_lima(fila + (fin + 1) * 4)) ++fin;
      if (fin - x + 1 >= 40 && fin - x + 1 <= 400) {
        a = x;
        b = fin;
        break;
      }
      x = fin;
    }
    if (a >= 0 && filas > 0 && abs(a - x0) <= 2 && abs(b - x1) <= 2) {
      ++filas;
    } else if (a >= 0) {
      if (filas >= 12) hallado = 1;
      else {
        inicio_fila = y;
        x0 = a;
        x1 = b;
        filas = 1;
      }
    } else {
      if (filas >= 12) hallado = 1;
      else filas = 0;
    }
    if (hallado) break;
  }
  if (!hallado && filas >= 12) hallado = 1;
  if (hallado) {
    *cx = (x0 + x1) / 2;
    *cy = inicio_fila + filas / 2;
  }
  SelectObject(mem, antes);
  DeleteObject(imagen);
  DeleteDC(mem);
  ReleaseDC(ventana, dc);
  return hallado;
}

static void click(int x, int y) {
  /* Coordenadas absolutas normalizadas a 0..65535 sobre la pantalla principal. */
  const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  INPUT e[3];
  ZeroMemory(e, sizeof e);
  for (int i = 0; i < 3; ++i) {
    e[i].type = INPUT_MOUSE;
    e[i].mi.dx = (LONG)((x * 65535LL + w / 2) / (w - 1));
    e[i].mi.dy = (LONG)((y * 65535LL + h / 2) / (h - 1));
  }
  e[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  e[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_ABSOLUTE;
  e[2].mi.dwFlags = MOUSEEVENTF_LEFTUP | MOUSEEVENTF_ABSOLUTE;
  SendInput(1, &e[0], sizeof(INPUT));
  Sleep(300); /* que el botón vea al cursor encima antes del click */
  SendInput(1, &e[1], sizeof(INPUT));
  Sleep(80);
  SendInput(1, &e[2], sizeof(INPUT));
}

int main(int argc, char** argv) {
  const int segundos = argc > 1 ? atoi(argv[1]) : 30;
  for (int i = 0; i < segundos * 4; ++i) {
    HWND ventana = FindWindowW(NULL, L"Tomodia Vavo");
    int cx, cy;
    if (ventana && IsWindowVisible(ventana) && buscar(ventana, &cx, &cy)) {
      POINT p = {cx, cy};
      ClientToScreen(ventana, &p);
      SetForegroundWindow(ventana);
      click(p.x, p.y);
      printf("@ pulsado %ld %ld\n", (long)p.x, (long)p.y);
      return 0;
    }
    Sleep(250);
  }
  printf("@ no hay botón\n");
  return 1;
}
