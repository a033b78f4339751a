/* hay_mutex: sale con 0 si existe el mutex Global\TomodiaZure_UnaSolaInstancia, como lo busca el
 * instalador para encontrar una copia en marcha, y con 1 si no. */
#include <windows.h>

int main(void) {
  HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\TomodiaZure_UnaSolaInstancia");
  if (h == NULL) return 1;
  CloseHandle(h);
  return 0;
}
