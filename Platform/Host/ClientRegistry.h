// The part of the machine's registry that programs read (winreg.h's read
// side, below HKEY_LOCAL_MACHINE): keys of named, typed values, set up at
// boot from the installation manifest and never written by programs. The
// ASIO driver the manifest registers appears where hosts look for ASIO
// drivers and where COM looks for in-process servers:
//   SOFTWARE\ASIO\<name>                         CLSID, Description
//   SOFTWARE\Classes\CLSID\{class}               (default) = name
//   SOFTWARE\Classes\CLSID\{class}\InprocServer32 (default) = module path,
//                                                ThreadingModel = "Apartment"
#pragma once

#include "InstallManifest.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace pelgar::host {

class ClientRegistry {
public:
    static constexpr uint32_t TypeString = 1; // REG_SZ
    static constexpr uint32_t TypeDword = 4;  // REG_DWORD

    // Sets a value (an empty name is the key's default value), making the
    // key and every key above it. False for a path the protocol cannot carry
    // (empty component, a name over 255 characters, a path over 512).
    bool setValue(const std::wstring& path, const std::wstring& name, uint32_t type, std::vector<uint8_t> data);
    bool setString(const std::wstring& path, const std::wstring& name, const std::wstring& text);

    struct Value {
        std::wstring name;
        uint32_t type;
        std::vector<uint8_t> data;
    };
    struct Key {
        std::wstring name;                          // as first written
        std::map<std::wstring, std::wstring> subkeys; // folded name -> name
        std::vector<Value> values;
    };
    // The key at path ("" is HKEY_LOCAL_MACHINE itself), compared without
    // regard to case; false when there is none.
    bool find(const std::wstring& path, Key* key) const;

private:
    mutable std::mutex lock_;
    std::map<std::wstring, Key> keys_; // by folded path
};

// Registers an ASIO driver for hosts (the keys above), its module at module.
void PublishAsioDriver(ClientRegistry& registry, const AsioRegistration& asio, const std::filesystem::path& module);

} // namespace pelgar::host
