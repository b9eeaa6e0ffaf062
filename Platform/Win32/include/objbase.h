// COM basics for an in-process server and its client: apartments per thread
// (CoInitialize(Ex), CoUninitialize), creation through the registry's
// in-process server entry (HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32 names
// the module; its DllGetClassObject hands out the class factory), class IDs
// from their text, and unloading the modules whose DllCanUnloadNow allows it.
// Only in-process servers are offered; other contexts answer
// REGDB_E_CLASSNOTREG.
#pragma once

#include <windows.h>
#include <winerror.h>
#include <unknwn.h>

typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef CLSID* LPCLSID;

typedef enum tagCOINIT {
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_MULTITHREADED = 0x0,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8
} COINIT;

typedef enum tagCLSCTX {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10
} CLSCTX;

#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

extern "C" {

// pvReserved must be null. A thread's first call answers S_OK, a further one
// in the same model S_FALSE (each needs its CoUninitialize), one in the other
// model RPC_E_CHANGED_MODE.
HRESULT WINAPI CoInitialize(LPVOID pvReserved);
HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
// The thread's last CoUninitialize also frees the modules that may go.
void WINAPI CoUninitialize(void);
HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv);
HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (either case); anything else is
// CO_E_CLASSSTRING (program IDs are not looked up).
HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
// Frees each module COM loaded whose DllCanUnloadNow answers S_OK.
void WINAPI CoFreeUnusedLibraries(void);

// What an in-process server exports.
HRESULT WINAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
HRESULT WINAPI DllCanUnloadNow(void);

} // extern "C"
