// Modules: LoadLibrary, GetProcAddress, FreeLibrary, GetModuleFileName,
// GetModuleHandle. A module is a shared object opened with dlopen; its
// handle is its load address, as on the real system. One table per program
// (the dynamic loader's table is the program's too), with the modules built
// into the stand-in ("avrt.dll") beside the loaded ones.
#include "Modules.h"

#include "ClientProcess.h"

#include <pelgar/Utf8.h>

#include <pelgar/ModuleExports.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <dlfcn.h>
#include <link.h>
#include <map>
#include <mutex>
#include <unistd.h>

using namespace pelgar::win32;
using pelgar::Utf8FromWide;
using pelgar::WideFromUtf8;

namespace {

using DllEntry = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

struct Module {
    std::string path;
    void* library = nullptr; // dlopen handle; null for a built-in module
    const BuiltinModule* builtin = nullptr;
    std::vector<std::string> exports;
    DllEntry entry = nullptr;
    int references = 0;
    bool detaching = false;
};

// The table lock is held only briefly; the loader lock is held while a
// module is opened and attached or detached and closed (as the real
// loader's lock is while an entry point runs), and is recursive so that an
// entry point may load modules itself.
std::mutex g_tableLock;
std::map<uintptr_t, Module>* g_modules = new std::map<uintptr_t, Module>; // by load address
std::recursive_mutex g_loaderLock;

HMODULE Fail(DWORD error)
{
    SetLastError(error);
    return nullptr;
}

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string FileName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

std::string ProgramPath()
{
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

int FirstObject(dl_phdr_info* info, size_t, void* data)
{
    uintptr_t lowest = UINTPTR_MAX;
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_LOAD)
            lowest = std::min<uintptr_t>(lowest, info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    *static_cast<uintptr_t*>(data) = lowest & ~uintptr_t{4095};
    return 1; // the program comes first
}

// Where the program's own image starts (its module handle).
HMODULE ProgramModule()
{
    static uintptr_t base = [] {
        uintptr_t b = 0;
        dl_iterate_phdr(FirstObject, &b);
        return b;
    }();
    return reinterpret_cast<HMODULE>(base);
}

// The path a module name stands for: a path as it is; a bare name in the
// running program's folder, ".so" added when it has no extension.
std::string ResolvePath(const std::string& name)
{
    std::string file = name;
    if (FileName(file).find('.') == std::string::npos)
        file += ".so";
    if (file.find('/') == std::string::npos) {
        std::string program = ProgramPath();
        file = program.substr(0, program.find_last_of('/') + 1) + file;
    }
    char* real = realpath(file.c_str(), nullptr);
    if (!real)
        return {};
    std::string resolved(real);
    std::free(real);
    return resolved;
}

bool IsCName(const std::string& name)
{
    return !name.empty() && !name.starts_with("_Z") &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

void Report(const std::string& text)
{
    std::string line = "pelgar: " + text;
    line += "\n";
    OutputDebugStringA(line.c_str());
}

HMODULE LoadBuiltin(const BuiltinModule& builtin)
{
    auto base = reinterpret_cast<uintptr_t>(&builtin);
    std::lock_guard<std::mutex> held(g_tableLock);
    Module& module = (*g_modules)[base];
    if (!module.builtin) {
        module.builtin = &builtin;
        Dl_info info{};
        module.path = dladdr(&builtin, &info) && info.dli_fname ? info.dli_fname : builtin.name;
        for (const BuiltinExport* e = builtin.exports; e->name; ++e)
            module.exports.push_back(e->name);
    }
    ++module.references;
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HMODULE>(base);
}

HMODULE LoadModule(const std::string& name)
{
    std::string file = FileName(name);
    if (file == name || name.find('/') == std::string::npos) {
        for (const BuiltinModule* builtin : BuiltinModules())
            if (Lower(file) == builtin->name || Lower(file) + ".dll" == builtin->name)
                return LoadBuiltin(*builtin);
    }
    std::string path = ResolvePath(name);
    if (path.empty())
        return Fail(ERROR_MOD_NOT_FOUND);

    std::lock_guard<std::recursive_mutex> loader(g_loaderLock);
    {
        std::lock_guard<std::mutex> held(g_tableLock);
        for (auto& [base, module] : *g_modules) {
            if (module.path == path && !module.builtin && !module.detaching) {
                ++module.references;
                SetLastError(ERROR_SUCCESS);
                return reinterpret_cast<HMODULE>(base);
            }
        }
    }
    std::vector<std::string> exports;
    if (!pelgar::ModuleExports(path, &exports)) {
        Report("LoadLibrary: " + path + " is not a 64-bit ELF shared object");
        return Fail(ERROR_BAD_EXE_FORMAT);
    }
    for (const auto& e : exports) {
        if (!IsCName(e)) {
            Report("LoadLibrary: " + path + " exports " + e + " (a module exports C names only: build it with pelgar_add_dll)");
            return Fail(ERROR_BAD_EXE_FORMAT);
        }
    }
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        Report("LoadLibrary: cannot load " + path + ": " + (why ? why : "?"));
        return Fail(ERROR_MOD_NOT_FOUND);
    }
    link_map* map = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || !map || map->l_addr == 0) {
        dlclose(library);
        return Fail(ERROR_BAD_EXE_FORMAT);
    }
    uintptr_t base = map->l_addr;
    Module module;
    module.path = path;
    module.library = library;
    module.exports = std::move(exports);
    module.references = 1;
    if (std::find(module.exports.begin(), module.exports.end(), "DllMain") != module.exports.end())
        module.entry = reinterpret_cast<DllEntry>(dlsym(library, "DllMain"));
    DllEntry entry = module.entry;
    {
        std::lock_guard<std::mutex> held(g_tableLock);
        (*g_modules)[base] = std::move(module);
    }
    auto instance = reinterpret_cast<HINSTANCE>(base);
    if (entry && !entry(instance, DLL_PROCESS_ATTACH, nullptr)) {
        entry(instance, DLL_PROCESS_DETACH, nullptr);
        {
            std::lock_guard<std::mutex> held(g_tableLock);
            g_modules->erase(base);
        }
        dlclose(library);
        return Fail(ERROR_DLL_INIT_FAILED);
    }
    SetLastError(ERROR_SUCCESS);
    return instance;
}

// The path of any object the dynamic loader knows by its load address.
std::string PathOfImage(HMODULE module)
{
    if (!module || module == ProgramModule())
        return ProgramPath();
    {
        std::lock_guard<std::mutex> held(g_tableLock);
        auto it = g_modules->find(reinterpret_cast<uintptr_t>(module));
        if (it != g_modules->end())
            return it->second.path;
    }
    Dl_info info{};
    if (dladdr(module, &info) && info.dli_fbase == module && info.dli_fname)
        return info.dli_fname;
    return {};
}

template <typename Char>
DWORD CopyPath(const std::basic_string<Char>& path, Char* buffer, DWORD size)
{
    if (size == 0 || !buffer) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() < size) {
        std::copy(path.begin(), path.end(), buffer);
        buffer[path.size()] = 0;
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(path.size());
    }
    // Cut to fit, terminated, as the real call does.
    std::copy(path.begin(), path.begin() + (size - 1), buffer);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

} // namespace

namespace pelgar::win32 {

bool ModuleIsLoaded(HMODULE module)
{
    std::lock_guard<std::mutex> held(g_tableLock);
    auto it = g_modules->find(reinterpret_cast<uintptr_t>(module));
    return it != g_modules->end() && !it->second.detaching;
}

} // namespace pelgar::win32

extern "C" {

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName)
{
    if (!lpLibFileName || !*lpLibFileName)
        return Fail(ERROR_INVALID_PARAMETER);
    return LoadModule(lpLibFileName);
}

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName)
{
    if (!lpLibFileName || !*lpLibFileName)
        return Fail(ERROR_INVALID_PARAMETER);
    return LoadModule(Utf8FromWide(lpLibFileName, std::wcslen(lpLibFileName)));
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    if (reinterpret_cast<uintptr_t>(lpProcName) < 0x10000) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED); // exports by ordinal are not offered
        return nullptr;
    }
    std::lock_guard<std::mutex> held(g_tableLock);
    auto it = g_modules->find(reinterpret_cast<uintptr_t>(hModule));
    if (it == g_modules->end() || it->second.detaching) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    const Module& module = it->second;
    if (std::find(module.exports.begin(), module.exports.end(), lpProcName) == module.exports.end()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* address = nullptr;
    if (module.builtin) {
        for (const BuiltinExport* e = module.builtin->exports; e->name; ++e)
            if (std::strcmp(e->name, lpProcName) == 0)
                address = e->address;
    } else {
        address = dlsym(module.library, lpProcName);
    }
    if (!address) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(address);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
    auto base = reinterpret_cast<uintptr_t>(hLibModule);
    std::lock_guard<std::recursive_mutex> loader(g_loaderLock);
    Module* module;
    {
        std::lock_guard<std::mutex> held(g_tableLock);
        auto it = g_modules->find(base);
        if (it == g_modules->end() || it->second.detaching || it->second.references == 0) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        module = &it->second;
        if (--module->references > 0 || module->builtin)
            return TRUE; // built-in modules stay
        module->detaching = true;
    }
    if (module->entry)
        module->entry(hLibModule, DLL_PROCESS_DETACH, nullptr);
    std::string path = module->path;
    void* library = module->library;
    {
        std::lock_guard<std::mutex> held(g_tableLock);
        g_modules->erase(base);
    }
    dlclose(library);
    if (void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        // Its globals would survive into the next load: not what a program
        // written for the real system expects.
        dlclose(still);
        std::fprintf(stderr,
                     "pelgar: module %s stayed resident after its last FreeLibrary (unique symbols or thread-local "
                     "destructors keep it; build it with pelgar_add_dll)\n",
                     path.c_str());
        std::abort();
    }
    return TRUE;
}

BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule)
{
    // Thread notifications are never sent; the call is accepted for a module.
    if (!ModuleIsLoaded(hLibModule)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    std::string path = PathOfImage(hModule);
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return CopyPath(path, lpFilename, nSize);
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize)
{
    std::string path = PathOfImage(hModule);
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return CopyPath(WideFromUtf8(path), lpFilename, nSize);
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName)
{
    if (!lpModuleName)
        return ProgramModule();
    // A module loaded with LoadLibrary, by file name (".so" or ".dll" may be
    // left off), without a reference.
    std::string name = Lower(Utf8FromWide(lpModuleName, std::wcslen(lpModuleName)));
    std::lock_guard<std::mutex> held(g_tableLock);
    for (const auto& [base, module] : *g_modules) {
        std::string file = Lower(module.builtin ? module.builtin->name : FileName(module.path));
        if (!module.detaching && (file == name || file == name + ".so" || file == name + ".dll"))
            return reinterpret_cast<HMODULE>(base);
    }
    return Fail(ERROR_MOD_NOT_FOUND);
}

} // extern "C"
