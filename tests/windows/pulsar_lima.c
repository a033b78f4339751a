/* pulsar_lima: pulsa con el ratón, como una persona, el primer botón lima de la ventana
 * «Tomodia Vavo» («Descargar e instalar» de la franja de versión, «Subirlos» del aviso ámbar).
 *
 *   pulsar_lima SEGUNDOS [VOLCADO.bmp]
 *     Hasta SEGUNDOS, busca en lo que muestra la ventana, de arriba abajo, un rectángulo lleno
 *     del color lima de los botones principales (entre 40 y 400 px de ancho y al menos 12 de
 *     alto: ni el borde de la franja ni el logo), lleva el cursor a su centro y hace click. Si no
 *     lo encuentra y se le da VOLCADO, deja ahí la última imagen que miró, para ver por qué.
 *
 * Escribe «@ pulsado X Y» y sale con 0, o «@ no hay botón» y sale con 1. Lo usa
 * tests/windows/instalador.sh. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

/* LIMA de interfaz/kit/paleta.hpp. */
#define LIMA_R 0xa3
#define LIMA_G 0xe6
#define LIMA_B 0x35

static int es_lima(const unsigned char* p) {
  /* BGRA; un poco de margen por el suavizado de las esquinas. */
  return abs(p[2] - LIMA_R) <= 6 && abs(p[1] - LIMA_G) <= 6 && abs(p[0] - LIMA_B) <= 6;
}

static const char* volcado = NULL;

/* Guarda la imagen (BGRA, de arriba abajo) como BMP. */
static void volcar(const void* bits, int ancho, int alto) {
  FILE* f = fopen(volcado, "wb");
  if (!f) return;
  BITMAPFILEHEADER fh;
  BITMAPINFOHEADER ih;
  ZeroMemory(&fh, sizeof fh);
  ZeroMemory(&ih, sizeof ih);
  const DWORD datos = (DWORD)ancho * alto * 4;
  fh.bfType = 0x4d42;
  fh.bfOffBits = sizeof fh + sizeof ih;
  fh.bfSize = fh.bfOffBits + datos;
  ih.biSize = sizeof ih;
  ih.biWidth = ancho;
  ih.biHeight = -alto;
  ih.biPlanes = 1;
  ih.biBitCount = 32;
  ih.biCompression = BI_RGB;
  fwrite(&fh, sizeof fh, 1, f);
  fwrite(&ih, sizeof ih, 1, f);
  fwrite(bits, 1, datos, f);
  fclose(f);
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
  /* De arriba abajo, cada tramo lima de ancho razonable de una fila: es el borde de arriba de un
   * botón si sus dos puntas siguen lima en al menos 12 filas seguidas (el texto del botón queda
   * en el medio y no cuenta). */
#define LIMA_EN(x, y) es_lima((const unsigned char*)bits + ((size_t)(y)*ancho + (x)) * 4)
  for (int y = 0; y < alto && !hallado; ++y) {
    for (int x = 0; x < ancho && !hallado; ++x) {
      if (!LIMA_EN(x, y)) continue;
      int fin = x;
      while (fin + 1 < ancho && LIMA_EN(fin + 1, y)) ++fin;
      const int largo = fin - x + 1;
      if (largo >= 40 && largo <= 400) {
        int filas = 0;
        while (y + filas < alto && LIMA_EN(x, y + filas) && LIMA_EN(fin, y + filas)) ++filas;
        if (filas >= 12 && filas <= 80) {
          *cx = (x + fin) / 2;
          *cy = y + filas / 2;
          hallado = 1;
        }
      }
      x = fin;
    }
  }
#undef LIMA_EN
  if (!hallado && volcado) {
    volcar(bits, ancho, alto);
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

/* La ventana visible de nivel superior con ese título y el área más grande: Qt arma también otras
 * ventanas (escondidas) con el mismo título. */
static BOOL CALLBACK mirar(HWND w, LPARAM p) {
  HWND* mejor = (HWND*)p;
  wchar_t titulo[64];
  RECT r, rm;
  if (!IsWindowVisible(w) || !GetWindowTextW(w, titulo, 64) || wcscmp(titulo, L"Tomodia Vavo"))
    return TRUE;
  GetClientRect(w, &r);
  if (*mejor) GetClientRect(*mejor, &rm);
  if (!*mejor || (r.right * r.bottom > rm.right * rm.bottom)) *mejor = w;
  return TRUE;
}

int main(int argc, char** argv) {
  const int segundos = argc > 1 ? atoi(argv[1]) : 30;
  if (argc > 2) volcado = argv[2];
  for (int i = 0; i < segundos * 4; ++i) {
    HWND ventana = NULL;
    EnumWindows(mirar, (LPARAM)&ventana);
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
