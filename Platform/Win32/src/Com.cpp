// COM basics: per-thread apartments, in-process servers found through the
// registry (HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32), the modules COM
// loaded for them kept until their DllCanUnloadNow lets them go.
#include <objbase.h>

#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>

extern "C" {
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
}

namespace {

// Per-thread COM state: initialised counts CoInitializeEx calls not yet undone, and multithreaded
// is the mode fixed while that count is above zero.
struct Apartment {
    int initialised = 0;
    bool multithreaded = false;
};
thread_local Apartment t_apartment;

using GetClassObjectEntry = HRESULT(WINAPI*)(REFCLSID, REFIID, LPVOID*);
using CanUnloadNowEntry = HRESULT(WINAPI*)();

// The modules COM loaded, by the path the registry gave (one reference each).
std::mutex g_comLock;
// Allocated once and never deleted; one module per registry path string, so differently spelled
// paths to one file load separately.
std::map<std::wstring, HMODULE>* g_servers = new std::map<std::wstring, HMODULE>;

// Renders the CLSID in the 38-character braced upper-case form the registry key names use; 40 wide
// characters hold it and the null.
std::wstring FormatClsid(REFCLSID id)
{
    wchar_t text[40];
    swprintf(text, 40, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.Data1, id.Data2, id.Data3, id.Data4[0],
             id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
    return text;
}

// Value of a hexadecimal digit in either case, or -1 for any other character.
int HexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

// The module path of a class's in-process server, or an HRESULT.
HRESULT ServerPath(REFCLSID clsid, std::wstring* path)
{
    std::wstring keyName = L"CLSID\\" + FormatClsid(clsid);
    keyName += L"\\InprocServer32";
    HKEY key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyName.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return REGDB_E_CLASSNOTREG;
    DWORD type = 0;
    DWORD bytes = 0;
    // The first query asks only for the type and size in bytes; the value is then read into a
    // buffer of that many wide characters.
    LSTATUS status = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &bytes);
    std::wstring text;
    if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && bytes >= sizeof(WCHAR)) {
        text.resize(bytes / sizeof(WCHAR));
        status = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &bytes);
        // Trims to what the second query actually returned, which can be less than the first
        // reported.
        text.resize(std::min<size_t>(text.size(), bytes / sizeof(WCHAR)));
        // The stored string need not be terminated; it ends at its first null.
        text.resize(std::wcslen(text.c_str()));
    }
    RegCloseKey(key);
    // A missing, non-string or empty default value counts as an unregistered class.
    if (status != ERROR_SUCCESS || text.empty())
        return REGDB_E_CLASSNOTREG;
    *path = std::move(text);
    return S_OK;
}

} // namespace

extern "C" {

HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit)
{
    if (pvReserved)
        return E_INVALIDARG;
    // Without the apartment-threaded flag the thread is multithreaded. A repeat call in the same
    // mode only raises the count and answers S_FALSE; a call in the other mode is refused without
    // changing the count.
    bool multithreaded = (dwCoInit & COINIT_APARTMENTTHREADED) == 0;
    if (t_apartment.initialised > 0 && t_apartment.multithreaded != multithreaded)
        return RPC_E_CHANGED_MODE;
    t_apartment.multithreaded = multithreaded;
    return ++t_apartment.initialised == 1 ? S_OK : S_FALSE;
}

HRESULT WINAPI CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void WINAPI CoUninitialize(void)
{
    // Unbalanced calls are ignored; the last balancing call offers loaded servers a chance to
    // unload.
    if (t_apartment.initialised == 0)
        return;
    if (--t_apartment.initialised == 0)
        CoFreeUnusedLibraries();
}

HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv)
{
    if (!ppv)
        return E_INVALIDARG;
    *ppv = nullptr;
    if (pvReserved)
        return E_INVALIDARG;
    if (t_apartment.initialised == 0)
        return CO_E_NOTINITIALIZED;
    if (!(dwClsContext & CLSCTX_INPROC_SERVER))
        return REGDB_E_CLASSNOTREG; // only in-process servers are offered
    std::wstring path;
    if (HRESULT result = ServerPath(rclsid, &path); FAILED(result))
        return result;
    HMODULE module;
    {
        // The module is loaded once per path under g_comLock and its one reference is kept in
        // g_servers until CoFreeUnusedLibraries releases it.
        std::lock_guard<std::mutex> held(g_comLock);
        auto it = g_servers->find(path);
        if (it != g_servers->end()) {
            module = it->second;
        } else {
            module = LoadLibraryW(path.c_str());
            if (!module)
                return HRESULT_FROM_WIN32(GetLastError());
            (*g_servers)[path] = module;
        }
    }
    // The server's entry point is called outside the lock, so it may call back into these
    // functions.
    auto entry = reinterpret_cast<GetClassObjectEntry>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    if (!entry)
        return CO_E_ERRORINDLL;
    return entry(rclsid, riid, ppv);
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // Aggregation is allowed only when the caller asks for IUnknown.
    if (pUnkOuter && !IsEqualIID(riid, IID_IUnknown))
        return CLASS_E_NOAGGREGATION;
    IClassFactory* factory = nullptr;
    HRESULT result = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory,
                                      reinterpret_cast<LPVOID*>(&factory));
    if (FAILED(result))
        return result;
    if (!factory)
        return E_UNEXPECTED; // a server that answered success without a factory
    result = factory->CreateInstance(pUnkOuter, riid, ppv);
    // The factory reference from CoGetClassObject is released whether or not creation worked, and
    // ppv is cleared on failure.
    factory->Release();
    if (FAILED(result))
        *ppv = nullptr;
    return result;
}

HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid)
{
    if (!lpsz || !pclsid)
        return E_INVALIDARG;
    *pclsid = CLSID{};
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    static constexpr int Dashes[] = {9, 14, 19, 24};
    // Exactly 38 characters in braces; dashes must sit at 9, 14, 19 and 24 and every other inner
    // character must be a hex digit.
    if (std::wcslen(lpsz) != 38 || lpsz[0] != L'{' || lpsz[37] != L'}')
        return CO_E_CLASSSTRING;
    uint8_t bytes[16];
    int nibbles = 0;
    for (int i = 1; i < 37; ++i) {
        if (i == Dashes[0] || i == Dashes[1] || i == Dashes[2] || i == Dashes[3]) {
            if (lpsz[i] != L'-')
                return CO_E_CLASSSTRING;
            continue;
        }
        int digit = HexDigit(lpsz[i]);
        if (digit < 0)
            return CO_E_CLASSSTRING;
        // Digits pair into bytes high nibble first, so the 32 digits fill bytes[0] to bytes[15] in
        // written order.
        if (nibbles % 2 == 0)
            bytes[nibbles / 2] = static_cast<uint8_t>(digit << 4);
        else
            bytes[nibbles / 2] |= static_cast<uint8_t>(digit);
        ++nibbles;
    }
    CLSID id;
    // Example: "{12345678-9ABC-DEF0-...}" gives Data1 0x12345678, Data2 0x9ABC and Data3 0xDEF0;
    // the last 8 bytes go to Data4 as written.
    id.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
    id.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    id.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    std::memcpy(id.Data4, bytes + 8, 8);
    *pclsid = id;
    return S_OK;
}

void WINAPI CoFreeUnusedLibraries(void)
{
    // Modules whose DllCanUnloadNow answers S_OK are taken out of g_servers under the lock;
    // modules without that export stay loaded.
    std::map<std::wstring, HMODULE> unused;
    {
        std::lock_guard<std::mutex> held(g_comLock);
        for (auto it = g_servers->begin(); it != g_servers->end();) {
            auto canUnload = reinterpret_cast<CanUnloadNowEntry>(
                reinterpret_cast<void*>(GetProcAddress(it->second, "DllCanUnloadNow")));
            if (canUnload && canUnload() == S_OK) {
                unused.insert(*it);
                it = g_servers->erase(it);
            } else {
                ++it;
            }
        }
    }
    // FreeLibrary runs after g_comLock is released, so unload code that calls back into these
    // functions does not block on it.
    for (const auto& [path, module] : unused)
        FreeLibrary(module);
}

} // extern "C"
