// The modules the stand-in builds in (the real system's own libraries that
// programs load by name), and what COM asks of the module table.
#pragma once

#include <windows.h>

#include <vector>

namespace pelgar::win32 {

struct BuiltinExport {
    const char* name;
    void* address;
};

struct BuiltinModule {
    const char* name;              // lower case, with ".dll"
    const BuiltinExport* exports;  // ends with a null name
};

// Every built-in module ("avrt.dll").
std::vector<const BuiltinModule*> BuiltinModules();

// A module handle LoadLibrary gave out and FreeLibrary has not taken back
// for the last time.
bool ModuleIsLoaded(HMODULE module);

} // namespace pelgar::win32
