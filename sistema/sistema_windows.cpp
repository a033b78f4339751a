// Registro, el cortafuegos (COM, INetFwPolicy2), ShellExecuteW, el mutex de instancia única y el
// cerrojo de la carpeta base. Cada operación atrapa todo y responde con su respaldo; lo que falló
// queda en el log, en nivel debug.
#include <windows.h>

#include <netfw.h>
#include <oleauto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "sistema/sistema.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure::sistema {

namespace {

// Se abren una vez y no se cierran nunca: mientras viven, el mutex con nombre existe y el cerrojo
// de la carpeta base está tomado; el sistema suelta los dos cuando el proceso termina.
HANDLE _mutex_handle = nullptr;
HANDLE _bloqueo_handle = nullptr;

class Clave {
 public:
  Clave() = default;
  ~Clave() {
    if (h_ != nullptr) RegCloseKey(h_);
  }
  Clave(const Clave&) = delete;
  Clave& operator=(const Clave&) = delete;
  HKEY* operator&() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// UTF-8 → UTF-16; un texto mal formado da vacío y quien llama lo trata como fallo.
std::wstring ancho(std::string_view u8) {
  if (u8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, u8.data(),
                                    static_cast<int>(u8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, u8.data(), static_cast<int>(u8.size()),
                      w.data(), n);
  return w;
}

// Dentro de un catch: qué se atrapó, para el log.
std::string motivo_en_curso() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "una excepción sin texto";
  }
}

void anotar_fallo(std::string_view que) {
  try {
    log().debug(std::string(que) + ": " + motivo_en_curso());
  } catch (...) {
    // Sin memoria ni para la línea del log: no hay a quién contárselo.
  }
}

// netsh y cmd.exe se toman de la carpeta del sistema y no de la actual ni del PATH, para que
// un ejecutable con ese nombre en otra carpeta no sea el que corre (y menos elevado).
std::wstring en_carpeta_del_sistema(const wchar_t* programa) {
  wchar_t buf[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::wstring(buf, n) + L"\\" + programa;
}

// ShellExecuteW puede pasar por extensiones del shell que usan COM: el hilo que llama lo
// necesita iniciado (la descarga del instalador llama desde un hilo propio).
bool lanzar_con_shell(const wchar_t* verbo, const std::wstring& archivo,
                      const std::wstring& parametros, int mostrar) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  HINSTANCE r = ShellExecuteW(nullptr, verbo, archivo.c_str(),
                              parametros.empty() ? nullptr : parametros.c_str(), nullptr, mostrar);
  if (SUCCEEDED(com)) CoUninitialize();
  // El resultado es un HINSTANCE solo por compatibilidad: en verdad es un código, éxito si > 32.
  return reinterpret_cast<INT_PTR>(r) > 32;
}

}  // namespace

bool autoarranque_activo() {
  try {
    Clave clave;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, ancho(CLAVE_RUN).c_str(), 0, KEY_QUERY_VALUE, &clave) !=
        ERROR_SUCCESS)
      return false;
    const std::wstring nombre = ancho(NOMBRE_ARRANQUE);
    DWORD tipo = 0;
    DWORD bytes = 0;
    if (RegQueryValueExW(clave.get(), nombre.c_str(), nullptr, &tipo, nullptr, &bytes) !=
        ERROR_SUCCESS)
      return false;
    if (tipo != REG_SZ && tipo != REG_EXPAND_SZ) return bytes > 0;
    // Espacio de sobra para un terminador que el valor guardado podría no traer.
    std::vector<wchar_t> datos(bytes / sizeof(wchar_t) + 2, L'\0');
    DWORD tam = static_cast<DWORD>((datos.size() - 1) * sizeof(wchar_t));
    const LSTATUS r = RegQueryValueExW(clave.get(), nombre.c_str(), nullptr, &tipo,
                                       reinterpret_cast<BYTE*>(datos.data()), &tam);
    if (r == ERROR_MORE_DATA) return true;  // creció entre las dos lecturas: no está vacío
    if (r != ERROR_SUCCESS) return false;
    return tam >= sizeof(wchar_t) && datos[0] != L'\0';
  } catch (...) {
    anotar_fallo("no se pudo leer el arranque con Windows");
    return false;
  }
}

bool activar_autoarranque(bool activo) {
  try {
    Clave clave;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, ancho(CLAVE_RUN).c_str(), 0, nullptr, 0,
                        KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &clave, nullptr) != ERROR_SUCCESS)
      return false;
    const std::wstring nombre = ancho(NOMBRE_ARRANQUE);
    if (activo) {
      const std::string programa = _programa();
      if (programa.empty()) return false;
      const std::wstring orden = ancho(_comando_arranque_para(programa));
      if (orden.empty()) return false;
      const auto bytes = static_cast<DWORD>((orden.size() + 1) * sizeof(wchar_t));
      if (const LSTATUS r = RegSetValueExW(clave.get(), nombre.c_str(), 0, REG_SZ,
                                           reinterpret_cast<const BYTE*>(orden.c_str()), bytes);
          r != ERROR_SUCCESS) {
        log().debug("el registro no dejó escribir el arranque con Windows: error " +
                    std::to_string(r));
        return false;
      }
    } else {
      const LSTATUS r = RegDeleteValueW(clave.get(), nombre.c_str());
      if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) {
        log().debug("el registro no dejó quitar el arranque con Windows: error " +
                    std::to_string(r));
        return false;
      }
    }
    return autoarranque_activo() == activo;
  } catch (...) {
    anotar_fallo("no se pudo cambiar el arranque con Windows");
    return false;
  }
}

namespace {

// Los identificadores de COM del cortafuegos (las cabeceras de mingw declaran las interfaces pero
// no siempre los definen).
const CLSID CLSID_POLITICA = {
    0xE2B3C97F, 0x6AE1, 0x41AC, {0x81, 0x7A, 0xF6, 0xF9, 0x21, 0x66, 0xD7, 0xDD}};
const IID IID_POLITICA = {
    0x98325047, 0xC671, 0x4174, {0x8D, 0x81, 0xDE, 0xFC, 0xD3, 0xF0, 0x31, 0x86}};
const IID IID_REGLA = {
    0xAF230D27, 0xBABA, 0x4E42, {0xAC, 0xED, 0xF5, 0x24, 0xF2, 0x2C, 0xFC, 0xE2}};

template <class T>
class Com {
 public:
  Com() = default;
  ~Com() {
    if (p_ != nullptr) p_->Release();
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  T** operator&() { return &p_; }
  void** vacio() { return reinterpret_cast<void**>(&p_); }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

class Texto {
 public:
  ~Texto() { SysFreeString(b_); }
  BSTR* operator&() { return &b_; }
  std::wstring ancho() const { return b_ != nullptr ? std::wstring(b_, SysStringLen(b_)) : L""; }

 private:
  BSTR b_ = nullptr;
};

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string r(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), r.data(), n, nullptr,
                        nullptr);
  return r;
}

// Las reglas guardan rutas como %ProgramFiles%\...: se comparan ya expandidas.
std::string expandida(const std::wstring& ruta) {
  if (ruta.find(L'%') == std::wstring::npos) return utf8(ruta);
  std::vector<wchar_t> buf(32768);
  const DWORD n =
      ExpandEnvironmentStringsW(ruta.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n > buf.size()) return utf8(ruta);
  return utf8(std::wstring(buf.data()));
}

std::string hex(HRESULT h) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08lX", static_cast<unsigned long>(h));
  return b;
}

Cortafuegos no_se_sabe(const std::string& que, HRESULT h) {
  return {std::nullopt, "Windows no contestó " + que + " (" + hex(h) + ")"};
}

// Lee de Windows lo que hace falta para decidir. nullopt con el motivo si no contestó.
std::optional<PoliticaDeFirewall> leer_politica(Cortafuegos& fallo) {
  Com<INetFwPolicy2> politica;
  HRESULT h = CoCreateInstance(CLSID_POLITICA, nullptr, CLSCTX_INPROC_SERVER, IID_POLITICA,
                               politica.vacio());
  if (FAILED(h) || !politica) {
    fallo = no_se_sabe("por el firewall", h);
    return std::nullopt;
  }
  long tipos = 0;
  h = politica->get_CurrentProfileTypes(&tipos);
  if (FAILED(h)) {
    fallo = no_se_sabe("en qué red está el PC", h);
    return std::nullopt;
  }
  PoliticaDeFirewall p;
  for (int tipo : {PERFIL_DOMINIO, PERFIL_PRIVADO, PERFIL_PUBLICO}) {
    if ((tipos & tipo) == 0) continue;
    const auto perfil = static_cast<NET_FW_PROFILE_TYPE2>(tipo);
    PerfilDeFirewall f;
    f.tipo = tipo;
    VARIANT_BOOL si = VARIANT_FALSE;
    h = politica->get_FirewallEnabled(perfil, &si);
    if (FAILED(h)) {
      fallo = no_se_sabe("si el firewall está encendido", h);
      return std::nullopt;
    }
    f.encendido = si != VARIANT_FALSE;
    si = VARIANT_FALSE;
    if (SUCCEEDED(politica->get_BlockAllInboundTraffic(perfil, &si)))
      f.bloquea_toda_entrada = si != VARIANT_FALSE;
    NET_FW_ACTION accion = NET_FW_ACTION_BLOCK;
    if (SUCCEEDED(politica->get_DefaultInboundAction(perfil, &accion)))
      f.entrada_permitida_por_omision = accion == NET_FW_ACTION_ALLOW;
    p.activos.push_back(f);
  }
  Com<INetFwRules> reglas;
  h = politica->get_Rules(&reglas);
  if (FAILED(h) || !reglas) {
    fallo = no_se_sabe("sus reglas", h);
    return std::nullopt;
  }
  Com<IUnknown> enumerable;
  h = reglas->get__NewEnum(&enumerable);
  Com<IEnumVARIANT> recorrido;
  if (SUCCEEDED(h) && enumerable)
    h = enumerable->QueryInterface(IID_IEnumVARIANT, recorrido.vacio());
  if (FAILED(h) || !recorrido) {
    fallo = no_se_sabe("sus reglas", h);
    return std::nullopt;
  }
  for (;;) {
    VARIANT v;
    VariantInit(&v);
    ULONG traidas = 0;
    if (recorrido->Next(1, &v, &traidas) != S_OK || traidas == 0) break;
    Com<INetFwRule> regla;
    if (v.vt == VT_DISPATCH && v.pdispVal != nullptr)
      v.pdispVal->QueryInterface(IID_REGLA, regla.vacio());
    VariantClear(&v);
    if (!regla) continue;
    // Solo las de entrada habilitadas: las demás no deciden nada y son la mayoría.
    VARIANT_BOOL habilitada = VARIANT_FALSE;
    NET_FW_RULE_DIRECTION direccion = NET_FW_RULE_DIR_OUT;
    if (FAILED(regla->get_Enabled(&habilitada)) || habilitada == VARIANT_FALSE) continue;
    if (FAILED(regla->get_Direction(&direccion)) || direccion != NET_FW_RULE_DIR_IN) continue;
    ReglaDeFirewall r;
    Texto nombre, programa, puertos;
    NET_FW_ACTION accion = NET_FW_ACTION_BLOCK;
    long perfiles = 0, protocolo = PROTOCOLO_CUALQUIERA;
    regla->get_Name(&nombre);
    regla->get_ApplicationName(&programa);
    regla->get_LocalPorts(&puertos);
    if (FAILED(regla->get_Action(&accion)) || FAILED(regla->get_Profiles(&perfiles)) ||
        FAILED(regla->get_Protocol(&protocolo)))
      continue;
    r.nombre = utf8(nombre.ancho());
    r.programa = expandida(programa.ancho());
    r.puertos_locales = utf8(puertos.ancho());
    r.permite = accion == NET_FW_ACTION_ALLOW;
    r.perfiles = static_cast<int>(perfiles);
    r.protocolo = static_cast<int>(protocolo);
    p.reglas.push_back(std::move(r));
  }
  return p;
}

}  // namespace

Cortafuegos comprobar_firewall(int puerto) {
  try {
    // Quien llama puede ser un hilo de fondo de la ventana: COM tiene que estar iniciado en él.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    struct Soltar {
      HRESULT com;
      ~Soltar() {
        if (SUCCEEDED(com)) CoUninitialize();
      }
    } soltar{com};
    Cortafuegos r;
    if (auto politica = leer_politica(r)) {
      r = _decidir_firewall(*politica, _programa(), puerto);
      std::string perfiles;
      for (const auto& p : politica->activos)
        perfiles += std::string(perfiles.empty() ? "" : ", ") + std::to_string(p.tipo) +
                    (p.encendido ? " encendido" : " apagado") +
                    (p.bloquea_toda_entrada ? ", bloquea toda entrada" : "") +
                    (p.entrada_permitida_por_omision ? ", entrada permitida por omisión" : "");
      log().debug("firewall: perfiles activos [" + perfiles + "], " +
                  std::to_string(politica->reglas.size()) + " reglas de entrada habilitadas");
    }
    log().debug(std::string("firewall, puerto ") + std::to_string(puerto) + ": " +
                (!r.abierto   ? "no se sabe"
                 : *r.abierto ? "abierto"
                              : "bloqueado") +
                " — " + r.motivo);
    return r;
  } catch (...) {
    anotar_fallo("firewall: no se pudo comprobar");
    return {std::nullopt, "no se pudo comprobar"};
  }
}

std::optional<bool> firewall_abierto(int puerto) {
  return comprobar_firewall(puerto).abierto;
}

bool abrir_firewall(int puerto) {
  try {
    const std::string programa = _programa();
    if (programa.empty()) return false;
    const std::wstring parametros = ancho(_parametros_firewall(programa, puerto));
    const std::wstring cmd = en_carpeta_del_sistema(L"cmd.exe");
    if (parametros.empty() || cmd.empty()) return false;
    // "runas" pide la elevación; la consola elevada corre oculta.
    return lanzar_con_shell(L"runas", cmd, parametros, SW_HIDE);
  } catch (...) {
    anotar_fallo("no se pudo pedir la regla del firewall");
    return false;
  }
}

bool reservar_instancia(const std::filesystem::path& carpeta_base) {
  try {
    if (_mutex_handle == nullptr) {
      // Sin atributos de seguridad: el mutex de otro usuario da acceso denegado, y este motor
      // corre igual (su carpeta base es otra). Solo el instalador lo mira.
      _mutex_handle = CreateMutexW(nullptr, FALSE, ancho(MUTEX_GLOBAL).c_str());
      if (_mutex_handle == nullptr)
        log().debug("no se pudo abrir el mutex de la instancia: error " +
                    std::to_string(GetLastError()));
    }
    std::error_code ec;
    std::filesystem::create_directories(carpeta_base, ec);
    const std::filesystem::path ruta = carpeta_base / ARCHIVO_BLOQUEO;
    // Se comparte todo: quien mira si hay otro motor abre el mismo archivo; lo que decide es el
    // cerrojo sobre su primer byte.
    HANDLE h = CreateFileW(ruta.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      log().debug("no se pudo abrir " + utf8_de_ruta(ruta) + " para la instancia única: error " +
                  std::to_string(GetLastError()) + "; se corre igual");
      return true;
    }
    OVERLAPPED desde{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &desde)) {
      // Un cerrojo anterior (de otra carpeta) sigue tomado: lo reservado dura hasta el final.
      _bloqueo_handle = h;
      return true;
    }
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
    log().debug("no se pudo tomar el cerrojo de " + utf8_de_ruta(ruta) + ": error " +
                std::to_string(error) + "; se corre igual");
    return true;
  } catch (...) {
    // Una instancia que no puede mirar corre igual.
    anotar_fallo("no se pudo mirar si hay otro motor; se corre igual");
    return true;
  }
}

bool abrir_en_navegador(std::string_view url) {
  try {
    if (!_es_direccion_web(url)) return false;
    const std::wstring direccion = ancho(url);
    return !direccion.empty() && lanzar_con_shell(L"open", direccion, {}, SW_SHOWNORMAL);
  } catch (...) {
    anotar_fallo("no se pudo abrir el navegador");
    return false;
  }
}

bool servicios_de_windows() {
  return true;
}

bool abrir_archivo(const std::filesystem::path& ruta) {
  try {
    return lanzar_con_shell(L"open", ruta.wstring(), {}, SW_SHOWNORMAL);
  } catch (...) {
    anotar_fallo("no se pudo entregar el archivo al shell");
    return false;
  }
}

}  // namespace zure::sistema
