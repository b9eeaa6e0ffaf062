// The registry: keys of named, typed values, kept in one file under the
// machine's state folder. Every change is written atomically (temporary file,
// flush, rename). A damaged store is reported and left untouched: the registry
// then refuses every access rather than start empty and overwrite it.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace pelgar::kernel {

class Registry {
public:
    // Loads the store (a missing file is an empty registry; an empty path
    // keeps the registry in memory only).
    explicit Registry(std::filesystem::path file);

    NTSTATUS loadStatus() const { return loadStatus_; }
    const std::string& loadError() const { return loadError_; }
    const std::filesystem::path& file() const { return file_; }

    NTSTATUS setValue(const std::wstring& key, const std::wstring& name, uint32_t type, const void* data,
                      size_t size);
    NTSTATUS queryValue(const std::wstring& key, const std::wstring& name, uint32_t* type,
                        std::vector<uint8_t>* data) const;
    NTSTATUS deleteValue(const std::wstring& key, const std::wstring& name);

    // Kernel handles for open keys (ZwClose closes them).
    HANDLE openKey(const std::wstring& key);
    bool keyOfHandle(HANDLE handle, std::wstring* key) const;
    bool closeKey(HANDLE handle);
    size_t openKeyCount() const;

private:
    struct Value {
        std::wstring name;
        uint32_t type;
        std::vector<uint8_t> data;
    };
    using Key = std::map<std::wstring, Value>; // by lower-case name

    NTSTATUS load();
    NTSTATUS persistLocked();

    std::filesystem::path file_;
    mutable std::mutex lock_;
    std::map<std::wstring, Key> keys_; // by lower-case path
    std::map<uintptr_t, std::wstring> handles_;
    uintptr_t nextHandle_ = 0x1000;
    NTSTATUS loadStatus_ = STATUS_SUCCESS;
    std::string loadError_;
};

} // namespace pelgar::kernel
