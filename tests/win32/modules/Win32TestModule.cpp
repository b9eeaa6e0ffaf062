// The Win32 test module: an in-process COM server with one class, whose
// entry point tells the debugger output of its attach and detach (with the
// instance handle it was given). Built again with W32_REFUSE_ATTACH, its
// entry point refuses the attach; with W32_STAYS_RESIDENT, a thread-local
// object with a destructor keeps it in memory after it is freed.
#include "Win32TestModule.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace {

// Live TestObject instances, raised in the constructor and lowered in the destructor;
// DllCanUnloadNow reads it together with g_locks.
std::atomic<int> g_objects{0};
// Net LockServer count: TRUE adds one and FALSE subtracts one, with no floor, so an unmatched
// unlock leaves it negative and unloading is then refused.
std::atomic<int> g_locks{0};
// Raised only on process attach, so each fresh load of the module reaches 1 on its first attach.
int g_attached = 0;
#ifdef W32_STAYS_RESIDENT
// Assigned during process attach, so the calling thread holds an object whose destructor must
// still run.
thread_local std::string t_kept;
#endif

class TestObject final : public IW32Test {
public:
    TestObject() { ++g_objects; }
    ~TestObject() { --g_objects; }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IW32Test)) {
            *ppv = static_cast<IW32Test*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
    STDMETHODIMP_(ULONG) Release() override
    {
        ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    }
    STDMETHODIMP_(int) Value() override { return value_; }
    STDMETHODIMP_(void) SetValue(int value) override { value_ = value; }

private:
    // Starts at 0, so a new object is owned by no one until its creator calls AddRef.
    std::atomic<ULONG> references_{0};
    int value_ = 0;
};

class Factory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
    STDMETHODIMP_(ULONG) Release() override
    {
        ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    }
    // Creation trace: new object at 0, AddRef makes 1, a matching QueryInterface makes 2, Release
    // leaves 1 for the caller. On E_NOINTERFACE the Release drops it to 0 and the object deletes
    // itself.
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* object = new TestObject;
        object->AddRef();
        HRESULT result = object->QueryInterface(riid, ppv);
        object->Release();
        return result;
    }
    STDMETHODIMP LockServer(BOOL lock) override
    {
        g_locks += lock ? 1 : -1;
        return S_OK;
    }

private:
    std::atomic<ULONG> references_{0};
};

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    // snprintf cuts each message to fit these 64 bytes and always ends it with a null.
    char line[64];
    if (reason == DLL_PROCESS_ATTACH) {
        ++g_attached;
#ifdef W32_STAYS_RESIDENT
        t_kept = "a thread-local object with a destructor to run";
#endif
        // Stops thread attach and detach notifications for this module from here on.
        DisableThreadLibraryCalls(instance);
        std::snprintf(line, sizeof line, "w32module attach %p", static_cast<void*>(instance));
    } else if (reason == DLL_PROCESS_DETACH) {
        std::snprintf(line, sizeof line, "w32module detach %p", static_cast<void*>(instance));
    } else {
        std::snprintf(line, sizeof line, "w32module reason %u", static_cast<unsigned>(reason));
    }
    OutputDebugStringA(line);
#ifdef W32_REFUSE_ATTACH
    // FALSE on process attach makes the load fail; every other reason gets TRUE.
    return reason != DLL_PROCESS_ATTACH;
#else
    return TRUE;
#endif
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // Any other CLSID fails here, with *ppv already set to null.
    if (!IsEqualCLSID(rclsid, CLSID_W32TestObject))
        return CLASS_E_CLASSNOTAVAILABLE;
    // Same reference counting as CreateInstance: the caller keeps the only reference, or the
    // factory is freed if QueryInterface fails.
    auto* factory = new Factory;
    factory->AddRef();
    HRESULT result = factory->QueryInterface(riid, ppv);
    factory->Release();
    return result;
}

// Live factories are not counted, so only objects and locks keep the module loaded.
STDAPI DllCanUnloadNow(void) { return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE; }

extern "C" int W32ModuleAttachCount() { return g_attached; }
