/* como_el_explorador: arranca un programa como lo hace el Explorador de Windows (sin consola a
 * la que engancharse ni flujos estándar) y mira la consola que el programa se abre.
 *
 *   como_el_explorador EXE [ARGUMENTOS...]
 *     Se engancha a la consola nueva del programa, espera a que aparezca «Enter para cerrar» (o
 *     a que el programa termine), copia a la salida lo que hay en la pantalla, en UTF-8, y dice
 *     si el programa seguía esperando. Si esperaba, le manda un Enter y dice su estado de salida.
 *   como_el_explorador --sin-consola SEGUNDOS EXE [ARGUMENTOS...]
 *     Durante SEGUNDOS intenta engancharse a la consola del programa; dice si la encontró y si el
 *     programa seguía vivo al final y cuántas ventanas suyas se veían, y lo termina.
 *
 * Las líneas propias empiezan con «@ »; la salida es para que la lea tests/windows/wine.sh. Sale
 * con 0 si pudo hacer todo lo anterior (lo que el programa hizo lo juzga quien lo llama) y con 1
 * si no. */
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static const wchar_t AVISO_DE_ENTER[] = L"Enter para cerrar";

static void decir(const char* formato, ...) {
  va_list args;
  va_start(args, formato);
  fputs("@ ", stdout);
  vfprintf(stdout, formato, args);
  fputc('\n', stdout);
  fflush(stdout);
  va_end(args);
}

/* La línea de órdenes de Windows, con cada argumento entre comillas (ninguno lleva comillas). */
static wchar_t* linea_de_ordenes(int argc, wchar_t** argv) {
  size_t largo = 1;
  for (int i = 0; i < argc; ++i) largo += wcslen(argv[i]) + 3;
  wchar_t* linea = calloc(largo, sizeof *linea);
  for (int i = 0; i < argc; ++i) {
    if (i > 0) wcscat(linea, L" ");
    wcscat(linea, L"\"");
    wcscat(linea, argv[i]);
    wcscat(linea, L"\"");
  }
  return linea;
}

/* Como el Explorador: ni consola ni flujos estándar para el hijo. */
static int arrancar(int argc, wchar_t** argv, PROCESS_INFORMATION* pi) {
  STARTUPINFOW si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  wchar_t* linea = linea_de_ordenes(argc, argv);
  BOOL ok =
      CreateProcessW(argv[0], linea, NULL, NULL, FALSE, DETACHED_PROCESS, NULL, NULL, &si, pi);
  free(linea);
  if (!ok) decir("no arrancó: error %lu", GetLastError());
  return ok;
}

static int vivo(HANDLE proceso) {
  return WaitForSingleObject(proceso, 0) == WAIT_TIMEOUT;
}

/* Toda la pantalla de la consola, sin los blancos del final de cada fila ni las filas vacías
 * del final. El que llama libera el texto. */
static wchar_t* leer_pantalla(void) {
  HANDLE salida = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (salida == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(salida, &info)) {
    if (salida != INVALID_HANDLE_VALUE) CloseHandle(salida);
    return NULL;
  }
  const SHORT ancho = info.dwSize.X, alto = info.dwSize.Y;
  wchar_t* texto = calloc((size_t)(ancho + 1) * alto + 1, sizeof *texto);
  wchar_t* fila = calloc((size_t)ancho + 1, sizeof *fila);
  size_t fin = 0, largo = 0;
  for (SHORT y = 0; y < alto; ++y) {
    COORD origen = {0, y};
    DWORD leidos = 0;
    if (!ReadConsoleOutputCharacterW(salida, fila, (DWORD)ancho, origen, &leidos)) break;
    while (leidos > 0 && (fila[leidos - 1] == L' ' || fila[leidos - 1] == L'\0')) --leidos;
    memcpy(texto + largo, fila, leidos * sizeof *fila);
    largo += leidos;
    if (leidos > 0) fin = largo;
    texto[largo++] = L'\n';
  }
  texto[fin] = L'\0';
  free(fila);
  CloseHandle(salida);
  return texto;
}

static void escribir_utf8(const wchar_t* texto) {
  int n = WideCharToMultiByte(CP_UTF8, 0, texto, -1, NULL, 0, NULL, NULL);
  char* utf8 = malloc((size_t)n);
  WideCharToMultiByte(CP_UTF8, 0, texto, -1, utf8, n, NULL, NULL);
  fputs(utf8, stdout);
  fputc('\n', stdout);
  fflush(stdout);
  free(utf8);
}

static int mandar_enter(void) {
  HANDLE entrada = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
  if (entrada == INVALID_HANDLE_VALUE) return 0;
  INPUT_RECORD teclas[2];
  memset(teclas, 0, sizeof teclas);
  for (int i = 0; i < 2; ++i) {
    teclas[i].EventType = KEY_EVENT;
    teclas[i].Event.KeyEvent.bKeyDown = i == 0;
    teclas[i].Event.KeyEvent.wRepeatCount = 1;
    teclas[i].Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
    teclas[i].Event.KeyEvent.wVirtualScanCode = (WORD)MapVirtualKeyW(VK_RETURN, MAPVK_VK_TO_VSC);
    teclas[i].Event.KeyEvent.uChar.UnicodeChar = L'\r';
  }
  DWORD escritos = 0;
  BOOL ok = WriteConsoleInputW(entrada, teclas, 2, &escritos);
  CloseHandle(entrada);
  return ok && escritos == 2;
}

static int mirar_consola(int argc, wchar_t** argv) {
  PROCESS_INFORMATION pi;
  if (!arrancar(argc, argv, &pi)) return 1;
  /* La consola aparece cuando el programa la abre; mientras tanto AttachConsole falla. */
  BOOL enganchado = FALSE;
  for (int i = 0; i < 300 && !enganchado; ++i) {
    enganchado = AttachConsole(pi.dwProcessId);
    if (!enganchado) {
      if (!vivo(pi.hProcess)) break;
      Sleep(100);
    }
  }
  if (!enganchado) {
    decir("sin consola a la que engancharse (error %lu, %s)", GetLastError(),
          vivo(pi.hProcess) ? "el programa sigue vivo" : "el programa ya terminó");
    TerminateProcess(pi.hProcess, 99);
    return 1;
  }
  /* Enganchados, la consola sigue aunque el programa termine: se puede leer lo que dejó. */
  for (int i = 0; i < 300; ++i) {
    int seguia = vivo(pi.hProcess);
    wchar_t* pantalla = leer_pantalla();
    int aviso = pantalla != NULL && wcsstr(pantalla, AVISO_DE_ENTER) != NULL;
    free(pantalla);
    if (aviso || !seguia) break;
    Sleep(100);
  }
  /* Que termine de escribir, o de salir si no espera; recién entonces la pantalla está quieta
   * (una lectura mientras escribe trae filas vacías). */
  Sleep(1000);
  int esperaba = vivo(pi.hProcess);
  wchar_t* pantalla = leer_pantalla();
  decir("pantalla:");
  escribir_utf8(pantalla != NULL ? pantalla : L"");
  free(pantalla);
  decir("esperaba el Enter: %s", esperaba ? "si" : "no");
  if (esperaba && !mandar_enter()) {
    decir("no se pudo mandar el Enter: error %lu", GetLastError());
    TerminateProcess(pi.hProcess, 99);
    return 1;
  }
  if (WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0) {
    decir("el programa no terminó");
    TerminateProcess(pi.hProcess, 99);
    return 1;
  }
  DWORD estado = 0;
  GetExitCodeProcess(pi.hProcess, &estado);
  decir("estado: %lu", estado);
  return 0;
}

struct Ventanas {
  DWORD proceso;
  int visibles;
};

static BOOL CALLBACK contar_ventana(HWND ventana, LPARAM datos) {
  struct Ventanas* v = (struct Ventanas*)datos;
  DWORD de = 0;
  GetWindowThreadProcessId(ventana, &de);
  if (de == v->proceso && IsWindowVisible(ventana)) ++v->visibles;
  return TRUE;
}

/* Las ventanas de primer nivel del proceso que se ven (la de la bandeja no es una). */
static int ventanas_visibles(DWORD proceso) {
  struct Ventanas v = {proceso, 0};
  EnumWindows(contar_ventana, (LPARAM)&v);
  return v.visibles;
}

static int sin_consola(int segundos, int argc, wchar_t** argv) {
  PROCESS_INFORMATION pi;
  if (!arrancar(argc, argv, &pi)) return 1;
  BOOL enganchado = FALSE;
  DWORD error = 0;
  for (int i = 0; i < segundos * 5 && !enganchado; ++i) {
    Sleep(200);
    enganchado = AttachConsole(pi.dwProcessId);
    if (!enganchado) error = GetLastError();
  }
  decir("consola: %s", enganchado ? "si" : "no");
  if (!enganchado) decir("AttachConsole: error %lu", error);
  decir("vivo al final: %s", vivo(pi.hProcess) ? "si" : "no");
  decir("ventanas visibles: %d", ventanas_visibles(pi.dwProcessId));
  TerminateProcess(pi.hProcess, 99);
  WaitForSingleObject(pi.hProcess, 10000);
  return 0;
}

int main(void) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  /* Quien arranca no tiene consola, como el Explorador: el hijo no hallará una en su padre. */
  FreeConsole();
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc >= 4 && wcscmp(argv[1], L"--sin-consola") == 0)
    return sin_consola(_wtoi(argv[2]), argc - 3, argv + 3);
  if (argc >= 2 && argv[1][0] != L'-') return mirar_consola(argc - 1, argv + 1);
  fputs("uso: como_el_explorador [--sin-consola SEGUNDOS] EXE [ARGUMENTOS...]\n", stderr);
  return 2;
}
