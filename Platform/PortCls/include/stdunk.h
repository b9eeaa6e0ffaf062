// The standard unknown a kernel COM object is built on: a non-delegating
// IUnknown that owns the reference count, an outer unknown the public
// IUnknown delegates to, and allocation from pool with a tag. Inline, so that
// an object's pool is charged to the driver module that creates it.
#pragma once

#include <punknown.h>

#include <new>

struct INonDelegatingUnknown {
    virtual NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Object) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};
typedef INonDelegatingUnknown* PNONDELEGATINGUNKNOWN;

class CUnknown : public INonDelegatingUnknown {
public:
    // The outer unknown, or this object's own non-delegating face.
    explicit CUnknown(PUNKNOWN outerUnknown)
        : m_lRefCount(0),
          m_pUnknownOuter(outerUnknown ? outerUnknown : reinterpret_cast<PUNKNOWN>(static_cast<PNONDELEGATINGUNKNOWN>(this)))
    {
    }
    virtual ~CUnknown() = default;

    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override { return ULONG(InterlockedIncrement(&m_lRefCount)); }
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override
    {
        LONG count = InterlockedDecrement(&m_lRefCount);
        if (count == 0) {
            m_lRefCount = 1; // guards against a re-entrant release in the destructor
            delete this;
        }
        return ULONG(count);
    }
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Object) override
    {
        if (IsEqualGUID(InterfaceId, IID_IUnknown)) {
            *Object = static_cast<PNONDELEGATINGUNKNOWN>(this);
            NonDelegatingAddRef();
            return STATUS_SUCCESS;
        }
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN GetOuterUnknown() const { return m_pUnknownOuter; }

    // Zero-filled non-paged (or paged) pool with the tag; nullptr when there
    // is none (kernel code never throws).
    static void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept
    {
        void* block = ExAllocatePoolWithTag(poolType, size, tag);
        if (block)
            RtlZeroMemory(block, size);
        return block;
    }
    static void operator delete(void* block) { ExFreePool(block); }
    static void operator delete(void* block, POOL_TYPE, ULONG) { ExFreePool(block); }

protected:
    LONG m_lRefCount;
    PUNKNOWN m_pUnknownOuter;
};

// The public IUnknown of a class built on CUnknown: delegates to the outer unknown.
#define DECLARE_STD_UNKNOWN()                                                                       \
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Object) override; \
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID InterfaceId, PVOID* Object) override            \
    {                                                                                               \
        return GetOuterUnknown()->QueryInterface(InterfaceId, Object);                              \
    }                                                                                               \
    ULONG STDMETHODCALLTYPE AddRef() override { return GetOuterUnknown()->AddRef(); }               \
    ULONG STDMETHODCALLTYPE Release() override { return GetOuterUnknown()->Release(); }

