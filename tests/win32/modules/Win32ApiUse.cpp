// The stand-in's module, scheduler, clock, registry and COM calls as a
// program written for the real system makes them. Compiled against our
// headers in the build and against MinGW-w64's in the syntax-only check, so
// a name or a type of ours that differs from the real headers shows.
#include "Win32TestModule.h"

#include <windows.h>
#include <avrt.h>
#include <dbt.h>
#include <objbase.h>
#include <shellapi.h>

namespace {

// The signatures of the three avrt functions, so that the GetProcAddress results can be called
// with checked arguments.
typedef HANDLE(WINAPI* SetCharacteristics)(LPCSTR, LPDWORD);
typedef BOOL(WINAPI* SetPriority)(HANDLE, AVRT_PRIORITY);
typedef BOOL(WINAPI* Revert)(HANDLE);

} // namespace

// Each call's exact type, as a program that keeps its address sees it.
int KeepTheAddresses()
{
    // Each initialization compiles only if the declared function has exactly this type, calling
    // convention included, so a difference between headers is a compile error.
    HMODULE(WINAPI * loadA)(LPCSTR) = &LoadLibraryA;
    HMODULE(WINAPI * loadW)(LPCWSTR) = &LoadLibraryW;
    FARPROC(WINAPI * find)(HMODULE, LPCSTR) = &GetProcAddress;
    BOOL(WINAPI * release)(HMODULE) = &FreeLibrary;
    BOOL(WINAPI * noThreadCalls)(HMODULE) = &DisableThreadLibraryCalls;
    DWORD(WINAPI * fileA)(HMODULE, LPSTR, DWORD) = &GetModuleFileNameA;
    DWORD(WINAPI * fileW)(HMODULE, LPWSTR, DWORD) = &GetModuleFileNameW;
    HMODULE(WINAPI * handleW)(LPCWSTR) = &GetModuleHandleW;
    DWORD(WINAPI * clock)(void) = &timeGetTime;
    HANDLE(WINAPI * characteristics)(LPCSTR, LPDWORD) = &AvSetMmThreadCharacteristicsA;
    BOOL(WINAPI * priority)(HANDLE, AVRT_PRIORITY) = &AvSetMmThreadPriority;
    BOOL(WINAPI * revert)(HANDLE) = &AvRevertMmThreadCharacteristics;
    LSTATUS(WINAPI * openA)(HKEY, LPCSTR, DWORD, REGSAM, PHKEY) = &RegOpenKeyExA;
    LSTATUS(WINAPI * openW)(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY) = &RegOpenKeyExW;
    LSTATUS(WINAPI * enumA)(HKEY, DWORD, LPSTR, LPDWORD, LPDWORD, LPSTR, LPDWORD, PFILETIME) = &RegEnumKeyExA;
    LSTATUS(WINAPI * enumW)(HKEY, DWORD, LPWSTR, LPDWORD, LPDWORD, LPWSTR, LPDWORD, PFILETIME) = &RegEnumKeyExW;
    LSTATUS(WINAPI * queryA)(HKEY, LPCSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD) = &RegQueryValueExA;
    LSTATUS(WINAPI * queryW)(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD) = &RegQueryValueExW;
    LSTATUS(WINAPI * close)(HKEY) = &RegCloseKey;
    HRESULT(WINAPI * init)(LPVOID) = &CoInitialize;
    HRESULT(WINAPI * initEx)(LPVOID, DWORD) = &CoInitializeEx;
    void(WINAPI * uninit)(void) = &CoUninitialize;
    HRESULT(WINAPI * classObject)(REFCLSID, DWORD, LPVOID, REFIID, LPVOID*) = &CoGetClassObject;
    HRESULT(WINAPI * create)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*) = &CoCreateInstance;
    HRESULT(WINAPI * fromString)(LPCOLESTR, LPCLSID) = &CLSIDFromString;
    void(WINAPI * freeUnused)(void) = &CoFreeUnusedLibraries;
    // Function pointers are brought to one type so that they fit in one array.
    const void* all[] = {reinterpret_cast<const void*>(loadA), reinterpret_cast<const void*>(loadW),
                         reinterpret_cast<const void*>(find), reinterpret_cast<const void*>(release),
                         reinterpret_cast<const void*>(noThreadCalls), reinterpret_cast<const void*>(fileA),
                         reinterpret_cast<const void*>(fileW), reinterpret_cast<const void*>(handleW),
                         reinterpret_cast<const void*>(clock), reinterpret_cast<const void*>(characteristics),
                         reinterpret_cast<const void*>(priority), reinterpret_cast<const void*>(revert),
                         reinterpret_cast<const void*>(openA), reinterpret_cast<const void*>(openW),
                         reinterpret_cast<const void*>(enumA), reinterpret_cast<const void*>(enumW),
                         reinterpret_cast<const void*>(queryA), reinterpret_cast<const void*>(queryW),
                         reinterpret_cast<const void*>(close), reinterpret_cast<const void*>(init),
                         reinterpret_cast<const void*>(initEx), reinterpret_cast<const void*>(uninit),
                         reinterpret_cast<const void*>(classObject), reinterpret_cast<const void*>(create),
                         reinterpret_cast<const void*>(fromString), reinterpret_cast<const void*>(freeUnused)};
    // Returns 26 when every address is non-null.
    int present = 0;
    for (const void* p : all)
        present += p != nullptr;
    return present;
}

// The same for the thread, event, pipe, window and shell calls an
// in-process driver makes.
int KeepTheDriversAddresses()
{
    // As above: the exact type of each call is fixed by the pointer it initializes.
    HANDLE(WINAPI * createThread)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD) =
        &CreateThread;
    HANDLE(WINAPI * createEvent)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR) = &CreateEventW;
    BOOL(WINAPI * setEvent)(HANDLE) = &SetEvent;
    DWORD(WINAPI * wait)(HANDLE, DWORD) = &WaitForSingleObject;
    BOOL(WINAPI * threadPriority)(HANDLE, int) = &SetThreadPriority;
    BOOL(WINAPI * closeHandle)(HANDLE) = &CloseHandle;
    HANDLE(WINAPI * createPipe)(LPCWSTR, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, LPSECURITY_ATTRIBUTES) =
        &CreateNamedPipeW;
    BOOL(WINAPI * connectPipe)(HANDLE, LPOVERLAPPED) = &ConnectNamedPipe;
    BOOL(WINAPI * disconnectPipe)(HANDLE) = &DisconnectNamedPipe;
    BOOL(WINAPI * readFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) = &ReadFile;
    ATOM(WINAPI * registerClass)(const WNDCLASSEXW*) = &RegisterClassExW;
    HWND(WINAPI * createWindow)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID) =
        &CreateWindowExW;
    BOOL(WINAPI * destroyWindow)(HWND) = &DestroyWindow;
    LRESULT(WINAPI * defWindowProc)(HWND, UINT, WPARAM, LPARAM) = &DefWindowProcW;
    HDEVNOTIFY(WINAPI * registerNotification)(HANDLE, LPVOID, DWORD) = &RegisterDeviceNotificationW;
    BOOL(WINAPI * unregisterNotification)(HDEVNOTIFY) = &UnregisterDeviceNotification;
    HWND(WINAPI * findWindow)(LPCWSTR, LPCWSTR) = &FindWindowW;
    BOOL(WINAPI * postMessage)(HWND, UINT, WPARAM, LPARAM) = &PostMessageW;
    BOOL(WINAPI * foreground)(HWND) = &SetForegroundWindow;
    HINSTANCE(WINAPI * shellExecute)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT) = &ShellExecuteW;
    BOOL(WINAPI * shellExecuteEx)(SHELLEXECUTEINFOW*) = &ShellExecuteExW;
    const void* all[] = {reinterpret_cast<const void*>(createThread), reinterpret_cast<const void*>(createEvent),
                         reinterpret_cast<const void*>(setEvent), reinterpret_cast<const void*>(wait),
                         reinterpret_cast<const void*>(threadPriority), reinterpret_cast<const void*>(closeHandle),
                         reinterpret_cast<const void*>(createPipe), reinterpret_cast<const void*>(connectPipe),
                         reinterpret_cast<const void*>(disconnectPipe), reinterpret_cast<const void*>(readFile),
                         reinterpret_cast<const void*>(registerClass), reinterpret_cast<const void*>(createWindow),
                         reinterpret_cast<const void*>(destroyWindow), reinterpret_cast<const void*>(defWindowProc),
                         reinterpret_cast<const void*>(registerNotification),
                         reinterpret_cast<const void*>(unregisterNotification),
                         reinterpret_cast<const void*>(findWindow), reinterpret_cast<const void*>(postMessage),
                         reinterpret_cast<const void*>(foreground), reinterpret_cast<const void*>(shellExecute),
                         reinterpret_cast<const void*>(shellExecuteEx)};
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.nShow = SW_SHOWNORMAL;
    // The structure sizes enter the result so the code depends on both layouts; with all 21
    // addresses non-null the result is their sum plus 21.
    int present = static_cast<int>(filter.dbcc_size + info.cbSize);
    for (const void* p : all)
        present += p != nullptr;
    return present;
}

int UseTheWin32Api()
{
    // Milliseconds since start; the unsigned subtraction at the end stays correct even if the
    // counter wraps between the two reads.
    DWORD started = timeGetTime();

    // Loaded by name at run time, so every avrt call is optional and skipped when a lookup fails.
    HMODULE avrt = LoadLibraryA("avrt.dll");
    if (avrt) {
        SetCharacteristics set = reinterpret_cast<SetCharacteristics>(
            reinterpret_cast<void*>(GetProcAddress(avrt, "AvSetMmThreadCharacteristicsA")));
        SetPriority priority =
            reinterpret_cast<SetPriority>(reinterpret_cast<void*>(GetProcAddress(avrt, "AvSetMmThreadPriority")));
        Revert revert = reinterpret_cast<Revert>(
            reinterpret_cast<void*>(GetProcAddress(avrt, "AvRevertMmThreadCharacteristics")));
        DWORD index = 0;
        // Characteristics are set only when both the setter and the priority call resolved; index
        // receives the task index.
        HANDLE task = set && priority ? set("Pro Audio", &index) : nullptr;
        if (task) {
            // Reverting is attempted only if its lookup succeeded; the library is freed after the
            // last call through these pointers.
            priority(task, AVRT_PRIORITY_HIGH);
            if (revert)
                revert(task);
        }
        FreeLibrary(avrt);
    }

    // The same query in wide and narrow forms, once with the handle from GetModuleHandleW(nullptr)
    // and once with nullptr itself.
    WCHAR path[MAX_PATH];
    GetModuleFileNameW(GetModuleHandleW(nullptr), path, MAX_PATH);
    char narrowPath[MAX_PATH];
    GetModuleFileNameA(nullptr, narrowPath, MAX_PATH);

    int found = 0;
    HKEY asio;
    // Each subkey under SOFTWARE\ASIO is opened in turn; found counts those whose CLSID value is a
    // REG_SZ that parses as a class id.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO", 0, KEY_READ, &asio) == ERROR_SUCCESS) {
        WCHAR name[256];
        DWORD chars = 256;
        for (DWORD i = 0; RegEnumKeyExW(asio, i, name, &chars, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
             ++i, chars = 256) {
            HKEY driver;
            if (RegOpenKeyExW(asio, name, 0, KEY_READ, &driver) != ERROR_SUCCESS)
                continue;
            WCHAR text[64];
            // The size is in bytes, not characters: 64 WCHARs give 128 bytes.
            DWORD bytes = sizeof text;
            DWORD type = 0;
            CLSID clsid;
            if (RegQueryValueExW(driver, L"CLSID", nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes) ==
                    ERROR_SUCCESS &&
                type == REG_SZ && SUCCEEDED(CLSIDFromString(text, &clsid)))
                ++found;
            char description[128];
            // bytes is reset because the previous query overwrote it; the ANSI description is read
            // but its result is not checked.
            bytes = sizeof description;
            RegQueryValueExA(driver, "Description", nullptr, &type, reinterpret_cast<BYTE*>(description), &bytes);
            RegCloseKey(driver);
        }
        RegCloseKey(asio);
    }

    // CoUninitialize is called only when initialization succeeded, to keep the two in pairs.
    if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        IW32Test* object = nullptr;
        // The count of keys found is passed to the module's test object, which is released right
        // after.
        if (SUCCEEDED(CoCreateInstance(CLSID_W32TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IW32Test,
                                       reinterpret_cast<void**>(&object)))) {
            object->SetValue(found);
            object->Release();
        }
        IClassFactory* factory = nullptr;
        // The class factory is requested separately and released at once, before unused libraries
        // are freed.
        if (SUCCEEDED(CoGetClassObject(CLSID_W32TestObject, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                       reinterpret_cast<void**>(&factory))))
            factory->Release();
        CoFreeUnusedLibraries();
        CoUninitialize();
    }
    // A Win32 error converted to an HRESULT is a failure, so found is always added: 12 ms elapsed
    // with found 2 returns 14.
    HRESULT failure = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    return static_cast<int>(timeGetTime() - started) + (FAILED(failure) ? found : 0);
}
