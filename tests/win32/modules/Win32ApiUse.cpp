// The stand-in's module, scheduler, clock, registry and COM calls as a
// program written for the real system makes them. Compiled against our
// headers in the build and against MinGW-w64's in the syntax-only check, so
// a name or a type of ours that differs from the real headers shows.
#include "Win32TestModule.h"

#include <windows.h>
#include <avrt.h>
#include <objbase.h>

namespace {

typedef HANDLE(WINAPI* SetCharacteristics)(LPCSTR, LPDWORD);
typedef BOOL(WINAPI* SetPriority)(HANDLE, AVRT_PRIORITY);
typedef BOOL(WINAPI* Revert)(HANDLE);

} // namespace

int UseTheWin32Api()
{
    DWORD started = timeGetTime();

    HMODULE avrt = LoadLibraryA("avrt.dll");
    if (avrt) {
        SetCharacteristics set = reinterpret_cast<SetCharacteristics>(
            reinterpret_cast<void*>(GetProcAddress(avrt, "AvSetMmThreadCharacteristicsA")));
        SetPriority priority =
            reinterpret_cast<SetPriority>(reinterpret_cast<void*>(GetProcAddress(avrt, "AvSetMmThreadPriority")));
        Revert revert = reinterpret_cast<Revert>(
            reinterpret_cast<void*>(GetProcAddress(avrt, "AvRevertMmThreadCharacteristics")));
        DWORD index = 0;
        HANDLE task = set && priority ? set("Pro Audio", &index) : nullptr;
        if (task) {
            priority(task, AVRT_PRIORITY_HIGH);
            if (revert)
                revert(task);
        }
        FreeLibrary(avrt);
    }

    WCHAR path[MAX_PATH];
    GetModuleFileNameW(GetModuleHandleW(nullptr), path, MAX_PATH);
    char narrowPath[MAX_PATH];
    GetModuleFileNameA(nullptr, narrowPath, MAX_PATH);

    int found = 0;
    HKEY asio;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO", 0, KEY_READ, &asio) == ERROR_SUCCESS) {
        WCHAR name[256];
        DWORD chars = 256;
        for (DWORD i = 0; RegEnumKeyExW(asio, i, name, &chars, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
             ++i, chars = 256) {
            HKEY driver;
            if (RegOpenKeyExW(asio, name, 0, KEY_READ, &driver) != ERROR_SUCCESS)
                continue;
            WCHAR text[64];
            DWORD bytes = sizeof text;
            DWORD type = 0;
            CLSID clsid;
            if (RegQueryValueExW(driver, L"CLSID", nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes) ==
                    ERROR_SUCCESS &&
                type == REG_SZ && SUCCEEDED(CLSIDFromString(text, &clsid)))
                ++found;
            char description[128];
            bytes = sizeof description;
            RegQueryValueExA(driver, "Description", nullptr, &type, reinterpret_cast<BYTE*>(description), &bytes);
            RegCloseKey(driver);
        }
        RegCloseKey(asio);
    }

    if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        IW32Test* object = nullptr;
        if (SUCCEEDED(CoCreateInstance(CLSID_W32TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IW32Test,
                                       reinterpret_cast<void**>(&object)))) {
            object->SetValue(found);
            object->Release();
        }
        IClassFactory* factory = nullptr;
        if (SUCCEEDED(CoGetClassObject(CLSID_W32TestObject, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                       reinterpret_cast<void**>(&factory))))
            factory->Release();
        CoFreeUnusedLibraries();
        CoUninitialize();
    }
    HRESULT failure = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    return static_cast<int>(timeGetTime() - started) + (FAILED(failure) ? found : 0);
}
