; El instalador de Tomodia Vavo: para el usuario que lo corre, sin permisos de administrador, en
; %LOCALAPPDATA%\Programs\Tomodia Vavo. Los datos (configuración, cola, registro) quedan donde los
; guarda el programa, en %LOCALAPPDATA%\Tomodia Vavo, y el instalador no los toca.
;
; Lo arma scripts/instalador.sh con el makensis de Debian, que le pasa:
;   VERSION      la versión (x.y.z), la de project() en CMakeLists.txt
;   VERSION_4    la misma con cuatro números, para los datos de versión
;   EXE          el tomodia-vavo.exe compilado
;   RECURSOS     la carpeta con tomodia.ico, tomodia.png y bienvenida.bmp (164 × 314, la
;                imagen de las páginas de bienvenida y final: el logo sobre negro, hecha con
;                convert -size 164x314 xc:'#000000' \( recursos/tomodia.png -resize 88x88 \)
;                -geometry +38+90 -composite -type TrueColor BMP3:instalador/bienvenida.bmp)
;   SALIDA       el archivo del instalador
;   FIRMAR       (opcional) la orden que firma un archivo, con %1 en lugar de su ruta
;
; Sobre una copia en marcha, la encuentra por el mutex de instancia única y le pide que se cierre
; con el evento de sistema/instalador.hpp; la copia anota si estaba escondida y la nueva se abre
; igual. Con /S (así lo corre la actualización de la ventana) no pregunta nada.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma
; Sin las fechas de los archivos: las mismas fuentes dan los mismos bytes.
SetDateSave off
SetOverwrite on

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh

; Los mismos nombres que el programa (sistema/sistema.hpp y sistema/instalador.hpp).
!define NOMBRE "Tomodia Vavo"
!define EDITOR "Tomodia"
!define PROGRAMA "tomodia-vavo.exe"
!define DESINSTALADOR "Desinstalar Tomodia Vavo.exe"
!define CLAVE_DESINSTALAR "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tomodia Vavo"
!define CLAVE_RUN "Software\Microsoft\Windows\CurrentVersion\Run"
!define NOMBRE_ARRANQUE "Tomodia Vavo"
!define CLAVE_PROGRAMA "Software\Tomodia Vavo"
!define VALOR_CERRADA_OCULTA "CerradaOculta"
!define MUTEX "TomodiaZure_UnaSolaInstancia"
!define EVENTO_CIERRE "TomodiaZure_PedidoDeCierre"
!define REGLA_FIREWALL "Tomodia Vavo"
; Lo que se espera a que la copia en marcha termine, en décimas de segundo. Ella espera a su motor
; a lo sumo 3 s.
!define ESPERA_CIERRE_DS 300
; Dentro de %LOCALAPPDATA%: la carpeta base del programa y la de los programas del usuario.
!define CARPETA_BASE "Tomodia Vavo"

!ifdef FIRMAR
  !finalize '${FIRMAR}'
  !uninstfinalize '${FIRMAR}'
!endif

Name "${NOMBRE}"
OutFile "${SALIDA}"
InstallDir "$LOCALAPPDATA\Programs\Tomodia Vavo"
InstallDirRegKey HKCU "${CLAVE_DESINSTALAR}" "InstallLocation"
BrandingText "${NOMBRE} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

Var EstabaAbierta  ; 1 si había una copia en marcha y se cerró
Var CerradaOculta  ; 1 si esa copia estaba escondida en la bandeja
Var Base           ; la carpeta base del programa
Var EnCola         ; estudios que quedan en la cola (desinstalar)

; ---- Páginas ---------------------------------------------------------------------------------

!define MUI_ICON "${RECURSOS}\tomodia.ico"
!define MUI_UNICON "${RECURSOS}\tomodia.ico"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${RECURSOS}\bienvenida.bmp"
!define MUI_ABORTWARNING
!define MUI_ABORTWARNING_TEXT "¿Cancelar la instalación de Tomodia Vavo?"
!define MUI_COMPONENTSPAGE_NODESC

!define MUI_WELCOMEPAGE_TITLE "Instalar Tomodia Vavo ${VERSION}"
!define MUI_WELCOMEPAGE_TEXT "Tomodia Vavo recibe los estudios del tomógrafo o de la carpeta del equipo y los sube a la cuenta de la clínica en Tomodia.$\r$\n$\r$\nSe instala para tu usuario, sin permisos de administrador. Si ya está abierto, se cierra solo y se vuelve a abrir al terminar.$\r$\n$\r$\nLa configuración y los estudios en cola quedan en %LOCALAPPDATA%\${CARPETA_BASE} y no se tocan.$\r$\n$\r$\nPulsa Siguiente para continuar."
!insertmacro MUI_PAGE_WELCOME
!define MUI_COMPONENTSPAGE_TEXT_TOP "Tomodia Vavo puede abrirse solo al iniciar Windows, junto al reloj, para recibir aunque nadie lo abra. Es la misma opción que la casilla de la pantalla principal."
!define MUI_COMPONENTSPAGE_TEXT_COMPLIST "Opciones:"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "Tomodia Vavo ${VERSION} quedó instalado"
!define MUI_FINISHPAGE_TEXT "Está en el menú Inicio como «Tomodia Vavo»."
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Abrir Tomodia Vavo"
!define MUI_FINISHPAGE_RUN_FUNCTION AbrirPrograma
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "Se quita Tomodia Vavo de este equipo: el programa, su entrada del menú Inicio y el arranque con Windows.$\r$\n$\r$\nLa carpeta de datos $Base se conserva: tiene la configuración, el registro y $EnCola estudio(s) en la cola que todavía no se subieron."
!insertmacro MUI_UNPAGE_CONFIRM
!define MUI_COMPONENTSPAGE_TEXT_TOP "Para borrar también los datos, márcalo aquí. Quedan $EnCola estudio(s) en la cola sin subir: si se borran, no se pueden recuperar."
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Spanish"

VIProductVersion "${VERSION_4}"
VIFileVersion "${VERSION_4}"
VIAddVersionKey /LANG=${LANG_SPANISH} "ProductName" "${NOMBRE}"
VIAddVersionKey /LANG=${LANG_SPANISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SPANISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SPANISH} "CompanyName" "${EDITOR}"
VIAddVersionKey /LANG=${LANG_SPANISH} "FileDescription" "Instalador de Tomodia Vavo"
VIAddVersionKey /LANG=${LANG_SPANISH} "LegalCopyright" "© ${EDITOR}"

; ---- La copia en marcha (instalar y desinstalar) ---------------------------------------------

!macro FUNCIONES_DE_LA_COPIA UN
; $0 = 1 si hay una copia en marcha: el mutex existe, con su nombre o en el espacio Global\.
Function ${UN}HayCopia
  StrCpy $0 0
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${MUTEX}") p .r1'
  ${If} $1 != 0
    System::Call 'kernel32::CloseHandle(p r1)'
    StrCpy $0 1
    Return
  ${EndIf}
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "Global\${MUTEX}") p .r1'
  ${If} $1 != 0
    System::Call 'kernel32::CloseHandle(p r1)'
    StrCpy $0 1
  ${EndIf}
FunctionEnd

; Pide a la copia en marcha que se cierre y la espera. Sin respuesta en el plazo, pide cerrarla a
; mano; en modo silencioso, o si se cancela, termina con el estado 2 sin haber tocado nada.
Function ${UN}CerrarCopia
  StrCpy $EstabaAbierta 0
  StrCpy $CerradaOculta 0
  Call ${UN}HayCopia
  ${If} $0 == 0
    Return
  ${EndIf}
  ; Lo que anote la copia al cerrarse, y no lo de una vez anterior.
  DeleteRegValue HKCU "${CLAVE_PROGRAMA}" "${VALOR_CERRADA_OCULTA}"
  otra_vez:
  DetailPrint "Cerrando Tomodia Vavo…"
  StrCpy $2 0
  ${Do}
    ; El pedido se repite cada segundo: una copia que recién arranca tiene el mutex antes que la
    ; escucha del pedido.
    IntOp $3 $2 % 10
    ${If} $3 == 0
      System::Call 'kernel32::OpenEventW(i 0x0002, i 0, w "${EVENTO_CIERRE}") p .r1'
      ${If} $1 != 0
        System::Call 'kernel32::SetEvent(p r1)'
        System::Call 'kernel32::CloseHandle(p r1)'
      ${EndIf}
    ${EndIf}
    Sleep 100
    Call ${UN}HayCopia
    ${If} $0 == 0
      ${ExitDo}
    ${EndIf}
    IntOp $2 $2 + 1
  ${LoopUntil} $2 >= ${ESPERA_CIERRE_DS}
  ${If} $0 == 1
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Tomodia Vavo sigue abierto y no se pudo cerrar solo.$\r$\n$\r$\nCiérralo con «Salir», en el menú de su icono junto al reloj, y pulsa Reintentar." /SD IDCANCEL IDRETRY otra_vez
    DetailPrint "Tomodia Vavo sigue abierto: no se cambió nada."
    SetErrorLevel 2
    Quit
  ${EndIf}
  StrCpy $EstabaAbierta 1
  ReadRegDWORD $CerradaOculta HKCU "${CLAVE_PROGRAMA}" "${VALOR_CERRADA_OCULTA}"
  DeleteRegValue HKCU "${CLAVE_PROGRAMA}" "${VALOR_CERRADA_OCULTA}"
  DetailPrint "Tomodia Vavo se cerró."
FunctionEnd
!macroend
!insertmacro FUNCIONES_DE_LA_COPIA ""
!insertmacro FUNCIONES_DE_LA_COPIA "un."

; ---- Instalar ----------------------------------------------------------------------------------

Section "-Programa"
  SetShellVarContext current
  Call CerrarCopia
  SetOutPath "$INSTDIR"
  File "/oname=${PROGRAMA}" "${EXE}"
  File "${RECURSOS}\tomodia.ico"
  File "${RECURSOS}\tomodia.png"
  WriteUninstaller "$INSTDIR\${DESINSTALADOR}"
  CreateShortcut "$SMPROGRAMS\${NOMBRE}.lnk" "$INSTDIR\${PROGRAMA}" "" "$INSTDIR\${PROGRAMA}" 0

  ; La entrada de «Aplicaciones» de Windows, la del usuario.
  WriteRegStr HKCU "${CLAVE_DESINSTALAR}" "DisplayName" "${NOMBRE}"
  WriteRegStr HKCU "${CLAVE_DESINSTALAR}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${CLAVE_DESINSTALAR}" "Publisher" "${EDITOR}"
  WriteRegStr HKCU "${CLAVE_DESINSTALAR}" "DisplayIcon" "$INSTDIR\${PROGRAMA},0"
  WriteRegStr HKCU "${CLAVE_DESINSTALAR}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${CLAVE_DESINSTALAR}" "UninstallString" '"$INSTDIR\${DESINSTALADOR}"'
  WriteRegStr HKCU "${CLAVE_DESINSTALAR}" "QuietUninstallString" '"$INSTDIR\${DESINSTALADOR}" /S'
  WriteRegDWORD HKCU "${CLAVE_DESINSTALAR}" "NoModify" 1
  WriteRegDWORD HKCU "${CLAVE_DESINSTALAR}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${CLAVE_DESINSTALAR}" "EstimatedSize" "$0"
SectionEnd

; El mismo valor que la casilla «Abrir al iniciar Windows» de la pantalla principal
; (sistema::activar_autoarranque): nunca uno segundo.
Section "Abrir Tomodia Vavo al iniciar Windows" SEC_ARRANQUE
  WriteRegStr HKCU "${CLAVE_RUN}" "${NOMBRE_ARRANQUE}" '"$INSTDIR\${PROGRAMA}" --oculto'
SectionEnd

Section "-Final"
  ${IfNot} ${SectionIsSelected} ${SEC_ARRANQUE}
    DeleteRegValue HKCU "${CLAVE_RUN}" "${NOMBRE_ARRANQUE}"
  ${EndIf}
  ; Sin asistente no hay página final: la versión nueva se abre aquí, como corría la vieja.
  ${If} ${Silent}
  ${AndIf} $EstabaAbierta == 1
    Call AbrirPrograma
  ${EndIf}
SectionEnd

Function .onInit
  SetShellVarContext current
  ; Al actualizar, la casilla del arranque queda como la dejó el usuario.
  ReadRegStr $0 HKCU "${CLAVE_DESINSTALAR}" "DisplayVersion"
  ${If} $0 != ""
    ReadRegStr $1 HKCU "${CLAVE_RUN}" "${NOMBRE_ARRANQUE}"
    ${If} $1 == ""
      !insertmacro UnselectSection ${SEC_ARRANQUE}
    ${EndIf}
  ${EndIf}
FunctionEnd

Function AbrirPrograma
  SetOutPath "$INSTDIR"
  ${If} $CerradaOculta == 1
    Exec '"$INSTDIR\${PROGRAMA}" --oculto'
  ${Else}
    Exec '"$INSTDIR\${PROGRAMA}"'
  ${EndIf}
FunctionEnd

; ---- Desinstalar -------------------------------------------------------------------------------

; $EnCola: las carpetas de estudio de la cola (la del .ini o la de siempre), sin descartados/.
Function un.ContarCola
  StrCpy $EnCola 0
  ReadINIStr $0 "$Base\tomodia-zure.ini" "avanzado" "spool"
  ${If} $0 == ""
    StrCpy $0 "$Base\estudios"
  ${EndIf}
  ClearErrors
  FindFirst $1 $2 "$0\*"
  ${DoUntil} ${Errors}
    StrCpy $3 $2 1
    ${If} ${FileExists} "$0\$2\*"
    ${AndIf} $3 != "."
    ${AndIf} $2 != "descartados"
      IntOp $EnCola $EnCola + 1
    ${EndIf}
    FindNext $1 $2
  ${Loop}
  FindClose $1
FunctionEnd

Function un.onInit
  SetShellVarContext current
  StrCpy $Base "$LOCALAPPDATA\${CARPETA_BASE}"
  Call un.ContarCola
FunctionEnd

; Las reglas de entrada del cortafuegos que abre la pantalla principal. Borrarlas pide elevación:
; si no se concede (o sin asistente, donde no se pregunta), se dice cómo quitarlas a mano.
Function un.QuitarCortafuegos
  nsExec::ExecToStack '"$SYSDIR\netsh.exe" advfirewall firewall show rule "name=${REGLA_FIREWALL}"'
  Pop $0
  Pop $1
  ${If} $0 != 0
    Return  ; no hay reglas con ese nombre, o netsh no contesta
  ${EndIf}
  ${IfNot} ${Silent}
    ExecShellWait "runas" "$SYSDIR\netsh.exe" 'advfirewall firewall delete rule "name=${REGLA_FIREWALL}"' SW_HIDE
    nsExec::ExecToStack '"$SYSDIR\netsh.exe" advfirewall firewall show rule "name=${REGLA_FIREWALL}"'
    Pop $0
    Pop $1
    ${If} $0 != 0
      DetailPrint "Se quitaron las reglas del cortafuegos «${REGLA_FIREWALL}»."
      Return
    ${EndIf}
  ${EndIf}
  DetailPrint "Quedan las reglas del cortafuegos «${REGLA_FIREWALL}»: quitarlas pide permiso de administrador."
  MessageBox MB_OK|MB_ICONINFORMATION "No se quitaron las reglas del cortafuegos «${REGLA_FIREWALL}»: hace falta el permiso de administrador.$\r$\n$\r$\nSe pueden quitar en Firewall de Windows Defender › Configuración avanzada › Reglas de entrada." /SD IDOK
FunctionEnd

Section "-un.Programa"
  SetShellVarContext current
  Call un.CerrarCopia
  Delete "$INSTDIR\${PROGRAMA}"
  Delete "$INSTDIR\tomodia.ico"
  Delete "$INSTDIR\tomodia.png"
  Delete "$INSTDIR\${DESINSTALADOR}"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${NOMBRE}.lnk"
  DeleteRegValue HKCU "${CLAVE_RUN}" "${NOMBRE_ARRANQUE}"
  DeleteRegKey HKCU "${CLAVE_DESINSTALAR}"
  DeleteRegKey HKCU "${CLAVE_PROGRAMA}"
  Call un.QuitarCortafuegos
SectionEnd

; Aparte y sin marcar: la carpeta base tiene datos de pacientes y, quizás, estudios sin subir.
Section /o "un.Borrar también los datos (configuración, registro y estudios en cola)" SEC_DATOS
  ${If} $EnCola > 0
    MessageBox MB_YESNO|MB_ICONEXCLAMATION|MB_DEFBUTTON2 "Quedan $EnCola estudio(s) en la cola que todavía no se subieron. Si se borra la carpeta, se pierden.$\r$\n$\r$\n¿Borrar $Base igual?" /SD IDNO IDYES borrar
    Goto conservar
  ${EndIf}
  borrar:
  RMDir /r "$Base"
  DetailPrint "Se borró $Base."
  Return
  conservar:
SectionEnd

Section "-un.Final"
  ${If} ${FileExists} "$Base\*"
    DetailPrint "Se conserva $Base, con $EnCola estudio(s) en la cola sin subir."
    Call un.NotaDeLaCarpeta
  ${EndIf}
SectionEnd

; Una nota en la carpeta que queda, para quien la encuentre después: qué es y cuántos estudios
; quedaron sin subir. En UTF-8, como los demás textos de la carpeta.
Function un.NotaDeLaCarpeta
  StrCpy $0 "Tomodia Vavo se desinstaló de este equipo y esta carpeta se conservó a propósito: tiene la configuración, el registro y los estudios de la cola.$\r$\nEstudios en la cola sin subir: $EnCola$\r$\nSi se vuelve a instalar Tomodia Vavo, los sigue subiendo. Si no, se puede borrar esta carpeta.$\r$\n"
  ; Los bytes UTF-8 del texto: el primer llamado da el largo, el segundo los escribe.
  System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r0, i -1, p 0, i 0, p 0, p 0) i .r1'
  System::Alloc $1
  Pop $2
  System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r0, i -1, p r2, i r1, p 0, p 0) i .r1'
  IntOp $1 $1 - 1  ; sin el cero final
  ClearErrors
  FileOpen $3 "$Base\Tomodia Vavo desinstalado.txt" w
  ${IfNot} ${Errors}
    System::Call 'kernel32::WriteFile(p r3, p r2, i r1, *i .r4, p 0) i .r5'
    FileClose $3
  ${EndIf}
  System::Free $2
FunctionEnd
