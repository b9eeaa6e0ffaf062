// The in-process COM server: the reference-counting bases every object of
// the module derives from, the one class factory, the factory template
// table and the module's three exports.
#pragma once

#include <objbase.h>

#include <atomic>
#include <cstdint>

// The identifiers the module answers to.
constexpr IID IUnknownIid = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IClassFactoryIid = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Live objects of the module (factories not counted) and LockServer's count.
int32_t LiveObjectCount();
int32_t ServerLockCount();

// Counts itself among the module's live objects for its whole life.
class CBaseObject {
public:
    CBaseObject();
    virtual ~CBaseObject();
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;
};

// The face of an object that is never forwarded to an outer unknown.
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};

// Base of every COM object of the module but the factory: its reference
// count (from 0) and its owner, the outer unknown when aggregated, else its
// own non-delegating face. That face is handed out as a true IUnknown whose
// three methods are the non-delegating ones.
class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    explicit CUnknown(IUnknown* outer);
    ~CUnknown() override = default;

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    IUnknown* GetOwner() const { return owner_; }
    IUnknown* NonDelegatingFace() { return &face_; }

private:
    struct Face final : IUnknown {
        explicit Face(CUnknown& object) : object_(object) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
        {
            return object_.NonDelegatingQueryInterface(iid, out);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return object_.NonDelegatingAddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return object_.NonDelegatingRelease(); }
        CUnknown& object_;
    };

    Face face_{*this};
    IUnknown* owner_;
    std::atomic<int32_t> references_{0};
};

// Creates an object for the factory: (outer unknown, result) -> its
// non-delegating face, or null.
using CreateInstanceFunction = CUnknown* (*)(IUnknown* outer, HRESULT* result);
// Called with true at module load and false at unload.
using InitRoutine = void (*)(BOOL loading);

struct CFactoryTemplate {
    const wchar_t* name;
    const CLSID* classId;
    CreateInstanceFunction create;
    InitRoutine init;
};

extern const CFactoryTemplate g_Templates[];
extern const int g_cTemplates;

class CClassFactory final : public IClassFactory {
public:
    explicit CClassFactory(const CFactoryTemplate* entry) : template_(entry) {}
    virtual ~CClassFactory() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    int32_t references_ = 0; // one thread at a time, as COM factories are used
    const CFactoryTemplate* template_;
};

// The module's exports.
extern "C" {
HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID classId, REFIID iid, void** out);
HRESULT STDMETHODCALLTYPE DllCanUnloadNow();
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
}
