/* fin_de_sesion: hace con un programa lo que Windows hace al cerrar la sesión o al apagar: manda
 * WM_QUERYENDSESSION y después WM_ENDSESSION (ENDSESSION_LOGOFF) a sus ventanas de primer nivel.
 *
 *   fin_de_sesion CLASE
 *     A la ventana de esa clase (la escondida de la forma de consola), que espera hasta 20 s.
 *   fin_de_sesion --arrancar SEGUNDOS EXE [ARGUMENTOS...]
 *     Arranca EXE, espera SEGUNDOS y avisa a cada ventana de primer nivel del proceso; después
 *     espera hasta 20 s a que termine y dice su estado.
 *
 * Las líneas propias empiezan con «@ », para que las lea tests/windows/wine.sh. */
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

static int avisadas = 0;

static void avisar(HWND ventana) {
  DWORD_PTR sigue = 0;
  LRESULT r = SendMessageTimeoutW(ventana, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK,
                                  10000, &sigue);
  printf("@ WM_QUERYENDSESSION: %s\n", r == 0 ? "sin respuesta" : sigue ? "sigue" : "se niega");
  DWORD_PTR nada = 0;
  /* Windows espera a que WM_ENDSESSION vuelva; después el proceso puede terminar en cualquier
   * momento. */
  r = SendMessageTimeoutW(ventana, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 15000,
                          &nada);
  printf("@ WM_ENDSESSION: %s\n", r == 0 ? "sin respuesta" : "volvió");
  ++avisadas;
}

struct Busqueda {
  DWORD proceso;
  HWND ventanas[64];
  int n;
};

static BOOL CALLBACK juntar(HWND ventana, LPARAM datos) {
  struct Busqueda* b = (struct Busqueda*)datos;
  DWORD de = 0;
  GetWindowThreadProcessId(ventana, &de);
  if (de == b->proceso && b->n < 64) b->ventanas[b->n++] = ventana;
  return TRUE;
}

int main(void) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  /* Sin CR: quien lee es bash. */
  _setmode(_fileno(stdout), _O_BINARY);
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc == 2) {
    HWND v = NULL;
    for (int i = 0; i < 200 && v == NULL; ++i) {
      v = FindWindowW(argv[1], NULL);
      if (v == NULL) Sleep(100);
    }
    if (v == NULL) {
      printf("@ no hay ventana de esa clase\n");
      return 1;
    }
    avisar(v);
    return 0;
  }
  if (argc >= 4 && wcscmp(argv[1], L"--arrancar") == 0) {
    const int segundos = _wtoi(argv[2]);
    size_t largo = 1;
    for (int i = 3; i < argc; ++i) largo += wcslen(argv[i]) + 3;
    wchar_t* linea = calloc(largo, sizeof(wchar_t));
    for (int i = 3; i < argc; ++i) {
      if (i > 3) wcscat(linea, L" ");
      wcscat(linea, L"\"");
      wcscat(linea, argv[i]);
      wcscat(linea, L"\"");
    }
    STARTUPINFOW si = {sizeof si};
    PROCESS_INFORMATION pi;
    if (!CreateProcessW(argv[3], linea, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
      printf("@ no arrancó: error %lu\n", GetLastError());
      return 1;
    }
    Sleep((DWORD)segundos * 1000);
    struct Busqueda b = {pi.dwProcessId, {0}, 0};
    EnumWindows(juntar, (LPARAM)&b);
    for (int i = 0; i < b.n; ++i) avisar(b.ventanas[i]);
    printf("@ ventanas avisadas: %d\n", avisadas);
    const BOOL termino = WaitForSingleObject(pi.hProcess, 20000) == WAIT_OBJECT_0;
    printf("@ terminó: %s\n", termino ? "si" : "no");
    DWORD estado = 0;
    if (termino && GetExitCodeProcess(pi.hProcess, &estado)) printf("@ estado: %lu\n", estado);
    if (!termino) TerminateProcess(pi.hProcess, 99);
    return 0;
  }
  fputs("uso: fin_de_sesion CLASE | --arrancar SEGUNDOS EXE [ARGUMENTOS...]\n", stderr);
  return 2;
}
