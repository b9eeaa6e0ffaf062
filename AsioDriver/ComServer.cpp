/*
 * Provides the COM plumbing for the one driver class. DllGetClassObject hands out a CClassFactory
 * bound to the matching template entry, and its CreateInstance builds the object through the
 * template's create function and then queries the requested interface. CUnknown supplies reference
 * counting and its own IUnknown face when there is no outer object. Each CBaseObject adjusts a
 * live count, and together with the LockServer count that decides DllCanUnloadNow. DllMain hands
 * the module to AsioProcess on attach and ends the pipe server on detach.
 */
#include "ComServer.h"

#include "AsioDirectSound.h"
#include "AsioProcess.h"

#include "Shared/Interfaces.h"

#include <new>

namespace {

std::atomic<int32_t> g_liveObjects{0};
int32_t g_serverLocks = 0; // LockServer's count, one thread at a time

} // namespace

// The module's one class: the driver object.
const CFactoryTemplate g_Templates[] = {
    {L"Asio 2.0", &AsioDriverClassId, AsioDirectSound::CreateInstance, nullptr},
};
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

int32_t LiveObjectCount() { return g_liveObjects.load(); }
int32_t ServerLockCount() { return g_serverLocks; }

// ---- CBaseObject, CUnknown -----------------------------------------------------------

CBaseObject::CBaseObject() { g_liveObjects.fetch_add(1); }
CBaseObject::~CBaseObject() { g_liveObjects.fetch_sub(1); }

// Without an outer object, face_ owns the object; with one, the delegating calls go to the outer
// object.
CUnknown::CUnknown(IUnknown* outer) : owner_(outer ? outer : &face_) {}

HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    if (IsEqualIID(iid, IUnknownIid)) {
        *out = &face_;
        NonDelegatingAddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef()
{
    int32_t count = references_.fetch_add(1) + 1;
    // The reported count is never below 1.
    return static_cast<ULONG>(count > 1 ? count : 1);
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease()
{
    int32_t count = references_.fetch_sub(1) - 1;
    if (count == 0) {
        // Calls made while the object goes (a release from its own teardown)
        // must not find the count at 0 and delete it a second time.
        references_.store(1);
        delete this;
        return 0;
    }
    return static_cast<ULONG>(count > 1 ? count : 1);
}

// ---- CClassFactory ------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE CClassFactory::QueryInterface(REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(iid, IUnknownIid) || IsEqualIID(iid, IClassFactoryIid)) {
        *out = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CClassFactory::AddRef() { return static_cast<ULONG>(++references_); }

ULONG STDMETHODCALLTYPE CClassFactory::Release()
{
    if (--references_ == 0) {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(references_);
}

HRESULT STDMETHODCALLTYPE CClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    // An aggregated object may only be asked for IUnknown.
    if (outer && !IsEqualIID(iid, IUnknownIid))
        return E_NOINTERFACE;
    HRESULT result = S_OK;
    CUnknown* object = template_->create(outer, &result);
    if (!object)
        return E_OUTOFMEMORY;
    if (FAILED(result)) {
        delete object;
        return result;
    }
    // The temporary reference keeps the object alive during the query. If the query fails, the
    // release brings the count to 0 and deletes the object; otherwise the caller's reference
    // remains.
    object->NonDelegatingAddRef();
    result = object->NonDelegatingQueryInterface(iid, out);
    object->NonDelegatingRelease();
    return result;
}

HRESULT STDMETHODCALLTYPE CClassFactory::LockServer(BOOL lock)
{
    if (lock)
        ++g_serverLocks;
    else
        --g_serverLocks;
    return S_OK;
}

// ---- Exports ---------------------------------------------------------------------------------

extern "C" HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID classId, REFIID iid, void** out)
{
    // Only factory interfaces are handed out. The matching template gets a new factory holding one
    // reference, and out is written even when allocation fails.
    if (!IsEqualIID(iid, IUnknownIid) && !IsEqualIID(iid, IClassFactoryIid))
        return E_NOINTERFACE;
    for (int i = 0; i < g_cTemplates; ++i) {
        if (!IsEqualCLSID(classId, *g_Templates[i].classId))
            continue;
        auto* factory = new (std::nothrow) CClassFactory(&g_Templates[i]);
        *out = factory;
        if (!factory)
            return E_OUTOFMEMORY;
        factory->AddRef();
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" HRESULT STDMETHODCALLTYPE DllCanUnloadNow()
{
    // Unloading is allowed only with no server locks and no live objects.
    return g_serverLocks > 0 || g_liveObjects.load() != 0 ? S_FALSE : S_OK;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        // Thread notifications are switched off, since only process attach and detach are handled.
        DisableThreadLibraryCalls(instance);
        AsioProcess::Get().ModuleLoaded(instance);
        for (int i = 0; i < g_cTemplates; ++i)
            if (g_Templates[i].init)
                g_Templates[i].init(TRUE);
    } else if (reason == DLL_PROCESS_DETACH) {
        AsioProcess::Get().ModuleUnloading();
        for (int i = 0; i < g_cTemplates; ++i)
            if (g_Templates[i].init)
                g_Templates[i].init(FALSE);
    }
    return TRUE;
}
