// The standard unknown a kernel COM object is built on: a non-delegating
// IUnknown that owns the reference count, an optional outer unknown the
// public IUnknown delegates to (aggregation), and allocation from pool with
// a tag. Inline, so that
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
    // The outer unknown an aggregating creator gives, or nullptr: then the
    // object's public IUnknown is its own non-delegating one.
    explicit CUnknown(PUNKNOWN outerUnknown) : m_lRefCount(0), m_pUnknownOuter(outerUnknown) {}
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
    // Every class built on CUnknown answers its own interfaces, IUnknown
    // included (with one of its public faces); this base knows none.
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID, PVOID* Object) override
    {
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // The aggregating outer unknown, or nullptr when the object stands alone.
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

// The public IUnknown of a class built on CUnknown: delegates to the outer
// unknown when there is one, else to the object's own non-delegating one.
#define DECLARE_STD_UNKNOWN()                                                                         \
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Object) override; \
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID InterfaceId, PVOID* Object) override              \
    {                                                                                                 \
        return m_pUnknownOuter ? m_pUnknownOuter->QueryInterface(InterfaceId, Object)                 \
                               : NonDelegatingQueryInterface(InterfaceId, Object);                    \
    }                                                                                                 \
    ULONG STDMETHODCALLTYPE AddRef() override                                                         \
    {                                                                                                 \
        return m_pUnknownOuter ? m_pUnknownOuter->AddRef() : NonDelegatingAddRef();                   \
    }                                                                                                 \
    ULONG STDMETHODCALLTYPE Release() override                                                        \
    {                                                                                                 \
        return m_pUnknownOuter ? m_pUnknownOuter->Release() : NonDelegatingRelease();                 \
    }
