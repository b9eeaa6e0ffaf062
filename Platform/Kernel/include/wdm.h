// The kernel interface the drivers are written against: types, objects, I/O
// requests, Plug and Play and power, memory, events, the registry and debug
// output. Only what the drivers of this suite call is declared; every routine
// here is implemented by the kernel stand-in (libpelgar_kernel).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <wchar.h>

#include <guiddef.h>
#include <ntstatus.h>

// ---------------------------------------------------------------------------
// Basic types

typedef void VOID;
typedef void* PVOID;
typedef const void* PCVOID;
typedef char CHAR;
typedef CHAR* PCHAR;
typedef const CHAR* PCSTR;
typedef CHAR CCHAR;
typedef uint8_t UCHAR;
typedef UCHAR* PUCHAR;
typedef int16_t SHORT;
typedef int16_t CSHORT;
typedef uint16_t USHORT;
typedef USHORT* PUSHORT;
typedef int32_t LONG;
typedef LONG* PLONG;
typedef uint32_t ULONG;
typedef ULONG* PULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef ULONG_PTR* PULONG_PTR;
typedef size_t SIZE_T;
typedef SIZE_T* PSIZE_T;
// BOOLEAN is a byte, so any nonzero value is true, but a test such as x == TRUE matches only 1.
typedef UCHAR BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef wchar_t WCHAR;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef ULONG ACCESS_MASK;
typedef NTSTATUS* PNTSTATUS;
typedef ULONG_PTR KAFFINITY;
// Page frame numbers are 32-bit; MmGetMdlPfnArray hands out an array of this type.
typedef ULONG PFN_NUMBER;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define IN
#define OUT
#define OPTIONAL
#define NTAPI
// Maps to the GCC/Clang noinline attribute, so the marked function keeps a frame of its own
// instead of being merged into its callers.
#define DECLSPEC_NOINLINE __attribute__((noinline))
// Casting to void marks the parameter as used, which silences unused-parameter warnings; the
// argument is evaluated once and its value is discarded.
#define UNREFERENCED_PARAMETER(P) ((void)(P))

// LowPart comes before HighPart, so on a little-endian machine they overlay the low and high
// halves of QuadPart: QuadPart 0x100000002 reads as LowPart 2 and HighPart 1.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS;

// Both lengths count bytes, not characters, so a string of n characters has Length n *
// sizeof(WCHAR). USHORT caps a string at 65535 bytes, and Buffer need not end in a zero.
typedef struct _UNICODE_STRING {
    USHORT Length;        // bytes, without a terminating zero
    USHORT MaximumLength; // bytes
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

// A circular doubly linked list. The head is a LIST_ENTRY of its own, and in an empty list both of
// its links point back at the head itself.
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

// An uninitialized head holds garbage links, so this must run before any insert or empty test on
// that head.
inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
// Only Flink is checked: after InitializeListHead, or once the last entry has been removed, it
// points back at the head.
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
// Links the entry between the old last entry (head->Blink) and the head. The entry's own links are
// set first, and the old last entry's Flink is updated before head->Blink is overwritten. The
// other order would lose the old last entry. On an empty head H, entry E ends with E.Flink =
// E.Blink = H and H.Flink = H.Blink = E.
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry)
{
    entry->Flink = head;
    entry->Blink = head->Blink;
    head->Blink->Flink = entry;
    head->Blink = entry;
}
// The mirror image of InsertTailList: the entry goes between the head and the old first entry
// (head->Flink), and the old first entry's Blink is updated before head->Flink changes.
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry)
{
    entry->Flink = head->Flink;
    entry->Blink = head;
    head->Flink->Blink = entry;
    head->Flink = entry;
}
// Unlinks the entry by joining its two neighbours. The entry's own links still point at those
// neighbours afterwards. The result is TRUE when the two neighbours are the same node, meaning
// only the head is left. For the list H, E, removing E leaves E.Flink = E.Blink = H, so the result
// is TRUE. For H, E, F the neighbours are F and H, so the result is FALSE.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry)
{
    entry->Blink->Flink = entry->Flink;
    entry->Flink->Blink = entry->Blink;
    return entry->Flink == entry->Blink;
}
// There is no empty check here. On an empty list head->Flink is the head itself, so the unlink
// changes nothing and the head is returned as if it were an entry. Callers test IsListEmpty first.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head)
{
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}

// Steps back from a field's address to its enclosing record by that field's offset. A LIST_ENTRY
// at offset 16 whose address is 0x1010 belongs to the record at 0x1000.
#define CONTAINING_RECORD(address, type, field) \
    ((type*)((char*)(address) - offsetof(type, field)))

// RtlCopyMemory is memcpy, so its source and destination must not overlap; RtlMoveMemory handles
// overlapping ranges.
#define RtlCopyMemory(Destination, Source, Length) std::memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) std::memmove((Destination), (Source), (Length))
#define RtlZeroMemory(Destination, Length) std::memset((Destination), 0, (Length))
// The argument order differs from memset: Length comes before Fill, and the macro swaps them when
// it calls memset.
#define RtlFillMemory(Destination, Length, Fill) std::memset((Destination), (Fill), (Length))
// The result is a plain true or false for the whole range.
#define RtlEqualMemory(A, B, Length) (std::memcmp((A), (B), (Length)) == 0)

// ---------------------------------------------------------------------------
// IRQL and processor mode

typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
// LOW_LEVEL and PASSIVE_LEVEL are both 0. Verifier strict mode counts pool allocations made at any
// level above PASSIVE_LEVEL.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

typedef CCHAR KPROCESSOR_MODE;
// KPROCESSOR_MODE is a one-byte char that holds these values, for example as the RequestorMode of
// an IRP or the AccessMode of a mapping.
enum _MODE { KernelMode = 0, UserMode = 1, MaximumMode };
typedef enum _MODE MODE;

typedef LONG KPRIORITY;
// Priority boosts passed as the second argument of IoCompleteRequest.
#define IO_NO_INCREMENT 0
#define IO_SOUND_INCREMENT 8

// ---------------------------------------------------------------------------
// Pool

typedef enum _POOL_TYPE {
    // NonPagedPool and NonPagedPoolExecute share the value 0, so they are one pool type, and a
    // switch over POOL_TYPE cannot name both as cases.
    NonPagedPool = 0,
    NonPagedPoolExecute = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolNx = 512,
} POOL_TYPE;

// PAGE_SHIFT must stay equal to log2(PAGE_SIZE): 1 << 12 is 0x1000. The macros below use both.
#define PAGE_SIZE 0x1000
#define PAGE_SHIFT 12
// Adds PAGE_SIZE - 1 and then clears the low 12 bits. Sizes 1 and 0x1000 both give 0x1000, and
// 0x1001 gives 0x2000. A size within a page of the top of ULONG_PTR wraps around to a small value.
#define ROUND_TO_PAGES(Size) (((ULONG_PTR)(Size) + PAGE_SIZE - 1) & ~(ULONG_PTR)(PAGE_SIZE - 1))
// Keeps the low 12 bits of the address: 0x12345 gives 0x345.
#define BYTE_OFFSET(Va) ((ULONG)((ULONG_PTR)(Va) & (PAGE_SIZE - 1)))
// Clears the low 12 bits of the address: 0x12345 gives 0x12000.
#define PAGE_ALIGN(Va) ((PVOID)((ULONG_PTR)(Va) & ~(ULONG_PTR)(PAGE_SIZE - 1)))
// Counts the pages touched by a range, taking its start within the first page into account. Va
// 0x1FF0 with Size 0x20 gives (0x20 + 0xFF0 + 0xFFF) >> 12 = 2 pages. A zero size at a
// page-aligned address gives 0.
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(Va, Size) \
    ((ULONG)((((ULONG_PTR)(Size)) + BYTE_OFFSET(Va) + PAGE_SIZE - 1) >> PAGE_SHIFT))

// ---------------------------------------------------------------------------
// Dispatcher objects

typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;
    // SignalState is volatile LONG so that the Interlocked routines below can work on it. For a
    // mutant, its meaning is set out at KMUTANT.
    volatile LONG SignalState;
    PVOID Owner; // the stand-in's object this event belongs to, if any
} DISPATCHER_HEADER;

typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef enum _KWAIT_REASON { Executive = 0, UserRequest = 6 } KWAIT_REASON;

// A kernel mutex (mutant): Header.SignalState is 1 while free and 1 minus the
// owner's recursion depth while owned. Acquired with KeWaitForSingleObject,
// which enters a critical region for the owner (normal kernel APCs off)
// until the last KeReleaseMutex.
typedef struct _KMUTANT {
    // Following the rule above, an owner that has acquired the mutex twice leaves SignalState at 1
    // - 2 = -1. Each KeReleaseMutex brings it one step back toward 1, and at 1 the mutex is free
    // again.
    DISPATCHER_HEADER Header;
    PVOID OwnerThread;
    UCHAR Abandoned;
    UCHAR ApcDisable;
} KMUTANT, *PKMUTANT, *PRKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

// A fast mutex: not recursive; held at APC_LEVEL (ExAcquireFastMutex raises,
// ExReleaseFastMutex lowers to the level it was acquired at).
typedef struct _FAST_MUTEX {
    volatile LONG Count; // 1 free, 0 owned
    PVOID Owner;
    ULONG Contention;
    KEVENT Event;
    // Holds the IRQL from before ExAcquireFastMutex raised to APC_LEVEL; that is the level
    // ExReleaseFastMutex lowers back to.
    ULONG OldIrql;
} FAST_MUTEX, *PFAST_MUTEX;

// A pointer-sized word. KeInitializeSpinLock prepares it before the first acquire.
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

// ---------------------------------------------------------------------------
// Objects

typedef struct _OBJECT_TYPE* POBJECT_TYPE;
typedef struct _OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

#define SYNCHRONIZE 0x00100000L
// Access masks given to ObReferenceObjectByHandle and to the registry routines. The FILE_*_ACCESS
// values are two-bit numbers that CTL_CODE places in bits 14 and 15 of a control code.
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS 0x001F0003
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_ALL 0x10000000L
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 1
#define FILE_WRITE_ACCESS 2

// This variable holds a pointer to the type, so ObReferenceObjectByHandle, which takes a
// POBJECT_TYPE, receives *ExEventObjectType.
extern "C" POBJECT_TYPE* ExEventObjectType;

// ---------------------------------------------------------------------------
// Memory descriptor lists

typedef struct _MDL {
    struct _MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    struct _EPROCESS* Process;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
} MDL, *PMDL;

// Each flag is a separate bit in MdlFlags, so flags are combined with | and tested with &.
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010

typedef enum _MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 } MEMORY_CACHING_TYPE;

typedef enum _MM_PAGE_PRIORITY {
    LowPagePriority = 0,
    NormalPagePriority = 16,
    HighPagePriority = 32,
} MM_PAGE_PRIORITY;
// These high bits are meant to be ORed into the ULONG Priority argument of the mapping routines.
// They share no bits with the MM_PAGE_PRIORITY values 0, 16 and 32.
#define MdlMappingNoWrite 0x80000000
#define MdlMappingNoExecute 0x40000000

// Adds ByteOffset to StartVa. When StartVa is the start of the page, StartVa 0x5000 with
// ByteOffset 0x10 gives 0x5010.
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))
#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlByteOffset(Mdl) ((Mdl)->ByteOffset)
// Mdl + 1 advances by sizeof(MDL) bytes, which is the address just past the header where the frame
// numbers are stored.
#define MmGetMdlPfnArray(Mdl) ((PFN_NUMBER*)((Mdl) + 1))

// EPROCESS, ETHREAD and KTHREAD are never defined here, so drivers can only hold and pass these
// pointers, never read through them. Per ProcessContext.h, a PEPROCESS points to a process's
// kernel object.
typedef struct _EPROCESS* PEPROCESS;
typedef struct _EPROCESS* PRKPROCESS;
typedef struct _ETHREAD* PETHREAD;

// The caller provides this storage to KeStackAttachProcess and passes the same storage to
// KeUnstackDetachProcess, so it must last from the attach to the detach.
typedef struct _KAPC_STATE {
    PVOID Reserved[4]; // the context the thread was in before attaching
} KAPC_STATE, *PKAPC_STATE, *PRKAPC_STATE;
typedef struct _KTHREAD* PKTHREAD;

// ---------------------------------------------------------------------------
// Device and driver objects

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_PNP 0x1b
// IRP_MJ_MAXIMUM_FUNCTION equals IRP_MJ_PNP, so DRIVER_OBJECT::MajorFunction has 0x1c slots and
// every major code listed here can index it.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

// Minor codes of IRP_MJ_PNP.
#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
#define IRP_MN_READ_CONFIG 0x0F
#define IRP_MN_WRITE_CONFIG 0x10
#define IRP_MN_EJECT 0x11
#define IRP_MN_SET_LOCK 0x12
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_QUERY_BUS_INFORMATION 0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
#define IRP_MN_SURPRISE_REMOVAL 0x17
#define IRP_MN_QUERY_LEGACY_BUS_INFORMATION 0x18

// Minor codes of IRP_MJ_POWER. IRP_MN_WAIT_WAKE is 0, the same as IRP_MN_START_DEVICE, so a minor
// code only has meaning together with its major code.
#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

// Device types passed to IoCreateDevice. CTL_CODE places a device type in the upper 16 bits of a
// control code.
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_KS 0x0000002f
#define FILE_DEVICE_SOUND 0x0000001d
#define FILE_DEVICE_SECURE_OPEN 0x00000100
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080

#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000

// The transfer method is stored in the low two bits of a control code.
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
// Example: CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS) is (0x22 << 16)
// | (0x800 << 2) = 0x222000. Function occupies bits 2 to 13, so a value of 0x1000 or more spills
// into the access bits. The arguments are not parenthesized as a whole, so pass simple
// expressions.
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
// Keeps the low two bits: 0x222003 gives 3, which is METHOD_NEITHER.
#define METHOD_FROM_CTL_CODE(ctrlCode) ((ULONG)((ctrlCode) & 3))

// Forward declarations, so the routine types below can name these structures before they are
// defined.
struct _IRP;
struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;

// A dispatch routine has this signature; MajorFunction holds pointers of this type.
typedef NTSTATUS DRIVER_DISPATCH(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef NTSTATUS DRIVER_ADD_DEVICE(struct _DRIVER_OBJECT* DriverObject, struct _DEVICE_OBJECT* PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef void DRIVER_UNLOAD(struct _DRIVER_OBJECT* DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS DRIVER_INITIALIZE(struct _DRIVER_OBJECT* DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef void DRIVER_STARTIO(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;
typedef void DRIVER_REINITIALIZE(struct _DRIVER_OBJECT* DriverObject, PVOID Context, ULONG Count);
typedef DRIVER_REINITIALIZE* PDRIVER_REINITIALIZE;
typedef NTSTATUS IO_COMPLETION_ROUTINE(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;
typedef void DRIVER_CANCEL(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;

// AddDevice is the routine that receives each physical device object for this driver.
typedef struct _DRIVER_EXTENSION {
    struct _DRIVER_OBJECT* DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

typedef struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    struct _DEVICE_OBJECT* DeviceObject; // the driver's devices, newest first
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    // Indexed by the IRP_MJ_* codes from 0 up to IRP_MJ_MAXIMUM_FUNCTION inclusive.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    struct _DRIVER_OBJECT* DriverObject;
    // NextDevice chains the driver's devices, starting from DRIVER_OBJECT::DeviceObject, newest
    // first.
    struct _DEVICE_OBJECT* NextDevice;
    struct _DEVICE_OBJECT* AttachedDevice; // the device attached above this one
    struct _IRP* CurrentIrp;
    ULONG Flags;
    ULONG Characteristics;
    PVOID DeviceExtension;
    ULONG DeviceType;
    // A CCHAR, the same type IoAllocateIrp takes as its stack size.
    CCHAR StackSize;
    ULONG AlignmentRequirement;
    PVOID DeviceObjectExtension; // the stand-in's bookkeeping
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID FsContext;
    PVOID FsContext2;
    UNICODE_STRING FileName;
    PVOID Process; // the stand-in's process that opened it
} FILE_OBJECT, *PFILE_OBJECT;

// ---------------------------------------------------------------------------
// Plug and Play and power structures

typedef enum _DEVICE_RELATION_TYPE {
    BusRelations,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation,
    SingleBusRelations,
    TransportRelations
} DEVICE_RELATION_TYPE;

// Objects[1] is a trailing array that runs past the end of the structure. For n devices, allocate
// sizeof(DEVICE_RELATIONS) + (n - 1) * sizeof(PDEVICE_OBJECT). With 8-byte pointers and n = 3 that
// is 16 + 16 = 32 bytes.
typedef struct _DEVICE_RELATIONS {
    ULONG Count;
    PDEVICE_OBJECT Objects[1];
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;

typedef enum _BUS_QUERY_ID_TYPE {
    BusQueryDeviceID = 0,
    BusQueryHardwareIDs = 1,
    BusQueryCompatibleIDs = 2,
    BusQueryInstanceID = 3,
    BusQueryDeviceSerialNumber = 4,
    BusQueryContainerID = 5
} BUS_QUERY_ID_TYPE;

typedef enum _DEVICE_TEXT_TYPE { DeviceTextDescription = 0, DeviceTextLocationInformation = 1 } DEVICE_TEXT_TYPE;

typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
} SYSTEM_POWER_STATE;

typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum
} DEVICE_POWER_STATE;

// Which member is valid depends on the accompanying POWER_STATE_TYPE: SystemState for
// SystemPowerState, DeviceState for DevicePowerState.
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE;

typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState } POWER_STATE_TYPE;

typedef enum _POWER_ACTION { PowerActionNone = 0, PowerActionSleep = 2, PowerActionShutdown = 4 } POWER_ACTION;

typedef struct _DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    // The 23 one-bit flags and the 9 reserved bits fill exactly one ULONG.
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved1 : 1;
    ULONG WakeFromInterrupt : 1;
    ULONG SecureDevice : 1;
    ULONG ChildOfVgaEnabledBridge : 1;
    ULONG DecodeIoOnBoot : 1;
    ULONG Reserved : 9;
    ULONG Address;
    ULONG UINumber;
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;
// Checks the layout, assuming 4-byte enums: 4 bytes of Size and Version, 4 of flags, 8 of Address
// and UINumber, 28 of DeviceState[7], and 20 for the wake states and latencies, which totals 64.
// Adding or resizing any field breaks the assertion.
static_assert(sizeof(DEVICE_CAPABILITIES) == 64);

typedef void INTERFACE_REFERENCE(PVOID Context);
typedef INTERFACE_REFERENCE* PINTERFACE_REFERENCE;
typedef void INTERFACE_DEREFERENCE(PVOID Context);
typedef INTERFACE_DEREFERENCE* PINTERFACE_DEREFERENCE;

// BUS_INTERFACE_STANDARD begins with these same five fields in the same order, so it can be passed
// wherever a PINTERFACE is expected.
typedef struct _INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;

// Left incomplete; only pointers to it are passed around, as in StartDevice's parameters.
typedef struct _CM_RESOURCE_LIST* PCM_RESOURCE_LIST;

// ---------------------------------------------------------------------------
// I/O requests

typedef struct _IO_STATUS_BLOCK {
    // Status and Pointer share storage, so only one of them holds meaning at a time. Information
    // is a separate pointer-sized word.
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

// Bits in IO_STACK_LOCATION::Control. IoMarkIrpPending sets SL_PENDING_RETURNED, and
// IoSetCompletionRoutine sets the SL_INVOKE_* bits.
#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    // Which member of Parameters applies depends on the location's MajorFunction and, for PnP and
    // power requests, its MinorFunction.
    union {
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            // Each alignas(8) moves its ULONG to an 8-byte boundary. Within Parameters that puts
            // OutputBufferLength at 0, InputBufferLength at 8, IoControlCode at 16 and
            // Type3InputBuffer at 24. Without the alignas they would sit at 4 and 8.
            alignas(8) ULONG InputBufferLength;
            alignas(8) ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            const GUID* InterfaceType;
            USHORT Size;
            USHORT Version;
            PINTERFACE Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct {
            DEVICE_TEXT_TYPE DeviceTextType;
            ULONG LocaleId;
        } QueryDeviceText;
        struct {
            PCM_RESOURCE_LIST AllocatedResources;
            PCM_RESOURCE_LIST AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            ULONG SystemContext;
            POWER_STATE_TYPE Type;
            POWER_STATE State;
            POWER_ACTION ShutdownType;
        } Power;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    // The field order matters. IoCopyCurrentIrpStackLocationToNext copies everything before
    // CompletionRoutine, which includes DeviceObject and FileObject, and leaves CompletionRoutine
    // and Context alone. Moving a field past CompletionRoutine would drop it from copies.
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

typedef struct _IRP {
    CSHORT Type;
    USHORT Size;
    // MdlAddress describes the request's buffer when one was built for it;
    // AssociatedIrp.SystemBuffer is the other member of its union.
    PMDL MdlAddress;
    ULONG Flags;
    union {
        struct _IRP* MasterIrp;
        PVOID SystemBuffer;
    } AssociatedIrp;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CHAR StackCount;
    // Counts down as the request moves to lower drivers (IoSetNextIrpStackLocation) and moves in
    // step with Tail.Overlay.CurrentStackLocation. The checks below treat 1 as the last location,
    // with none below it.
    CHAR CurrentLocation;
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    // Written through IoSetCancelRoutine's atomic exchange, so that a thread setting the routine
    // and a thread clearing it see each other's writes in order.
    PDRIVER_CANCEL volatile CancelRoutine;
    PVOID UserBuffer;
    struct {
        struct {
            PVOID DriverContext[4];
            PETHREAD Thread;
            LIST_ENTRY ListEntry;
            // The next lower driver's location is this pointer minus one, so the locations of
            // lower drivers sit at lower addresses.
            PIO_STACK_LOCATION CurrentStackLocation;
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
    } Tail;
    PVOID PelgarRequest; // the stand-in's bookkeeping for requests it built
} IRP, *PIRP;

#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040

namespace pelgar::kernel {
// The verifier's stop for a driver that uses a stack location below the
// request's first one (a request allocated one location short).
[[noreturn]] void NoNextStackLocation(PIRP irp, const void* caller);
} // namespace pelgar::kernel

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) { return Irp->Tail.Overlay.CurrentStackLocation; }
// There is no bounds check: at the last location this points below the request's first location.
// The two writers above check first.
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) { return Irp->Tail.Overlay.CurrentStackLocation - 1; }
// Moves both the counter and the pointer up one, undoing one step of IoSetNextIrpStackLocation.
// Nothing checks that this stays within the request's locations.
inline void IoSkipCurrentIrpStackLocation(PIRP Irp)
{
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}
// Moves both the counter and the pointer down one, with no check against the last location.
inline void IoSetNextIrpStackLocation(PIRP Irp)
{
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}
// Example: if the current driver is at location 2 it may copy to location 1, but a driver already
// at location 1 has nothing below it, so the call stops the machine.
inline void IoCopyCurrentIrpStackLocationToNext(PIRP Irp)
{
    if (Irp->CurrentLocation <= 1)
        pelgar::kernel::NoNextStackLocation(Irp, __builtin_return_address(0));
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    // Copies everything before CompletionRoutine and then zeroes Control. This keeps
    // SL_PENDING_RETURNED and the invoke bits of the current location from being passed down. It
    // also means the copy must come before IoSetCompletionRoutine, or it would erase the invoke
    // bits that call sets.
    std::memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
}
// Marks the current location, not the next one, which is the location the driver returning
// STATUS_PENDING owns.
inline void IoMarkIrpPending(PIRP Irp) { IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED; }
// Writes into the next lower location. Control is zeroed first so that only the requested invoke
// bits remain; with all three FALSE, none is set.
inline void IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                   BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel)
{
    if (Irp->CurrentLocation <= 1)
        pelgar::kernel::NoNextStackLocation(Irp, __builtin_return_address(0));
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    next->Control = 0;
    if (InvokeOnSuccess)
        next->Control |= SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError)
        next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel)
        next->Control |= SL_INVOKE_ON_CANCEL;
}
// The exchange returns the routine that was there before. If two threads both exchange in nullptr,
// only one of them gets the non-null routine back, and that thread is the one that owns calling or
// dropping it.
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine)
{
    return __atomic_exchange_n(&Irp->CancelRoutine, CancelRoutine, __ATOMIC_ACQ_REL);
}

// ---------------------------------------------------------------------------
// Interlocked operations

inline LONG InterlockedIncrement(LONG volatile* a) { return __atomic_add_fetch(a, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* a) { return __atomic_sub_fetch(a, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* a, LONG v) { return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(LONG volatile* a, LONG v) { return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAdd(LONG volatile* a, LONG v) { return __atomic_add_fetch(a, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedOr(LONG volatile* a, LONG v) { return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(LONG volatile* a, LONG v) { return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST); }
// On a mismatch the builtin writes the current value into comparand; on a match comparand already
// equals it. Either way the call answers the value that was there before, and the exchange
// happened exactly when that value equals the comparand passed in. With a = 4: (a, 7, 4) answers 4
// and sets a to 7; (a, 9, 4) then answers 7 and leaves a at 7.
inline LONG InterlockedCompareExchange(LONG volatile* a, LONG exchange, LONG comparand)
{
    __atomic_compare_exchange_n(a, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
// The ordered forms: Acquire orders the accesses after the operation,
// Release those before it, NoFence nothing but the word itself.
inline LONG InterlockedExchangeAcquire(LONG volatile* a, LONG v) { return __atomic_exchange_n(a, v, __ATOMIC_ACQUIRE); }
inline LONG InterlockedExchangeAddNoFence(LONG volatile* a, LONG v) { return __atomic_fetch_add(a, v, __ATOMIC_RELAXED); }
inline LONG InterlockedAndRelease(LONG volatile* a, LONG v) { return __atomic_fetch_and(a, v, __ATOMIC_RELEASE); }
// The same result rule as InterlockedCompareExchange, but with relaxed ordering: only the word
// itself is atomic.
inline LONG InterlockedCompareExchangeNoFence(LONG volatile* a, LONG exchange, LONG comparand)
{
    __atomic_compare_exchange_n(a, &comparand, exchange, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    return comparand;
}
// 64-bit and pointer versions with the same rules on return values: Increment answers the new
// value, Exchange and ExchangeAdd the old one.
inline LONG64 InterlockedIncrement64(LONG64 volatile* a) { return __atomic_add_fetch(a, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchange64(LONG64 volatile* a, LONG64 v) { return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* a, LONG64 v) { return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedExchangePointer(PVOID volatile* a, PVOID v) { return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST); }
// Answers the pointer that was there before; the swap happened exactly when that pointer equals
// the comparand.
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* a, PVOID exchange, PVOID comparand)
{
    __atomic_compare_exchange_n(a, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

// Whole loads and stores of shared words: NoFence orders nothing else; an
// acquire load orders the accesses after it, a release store those before it.
inline LONG ReadNoFence(LONG const volatile* a) { return __atomic_load_n(a, __ATOMIC_RELAXED); }
inline LONG ReadAcquire(LONG const volatile* a) { return __atomic_load_n(a, __ATOMIC_ACQUIRE); }
inline void WriteNoFence(LONG volatile* a, LONG v) { __atomic_store_n(a, v, __ATOMIC_RELAXED); }
inline void WriteRelease(LONG volatile* a, LONG v) { __atomic_store_n(a, v, __ATOMIC_RELEASE); }
inline ULONG ReadULongNoFence(ULONG const volatile* a) { return __atomic_load_n(a, __ATOMIC_RELAXED); }
inline void WriteULongNoFence(ULONG volatile* a, ULONG v) { __atomic_store_n(a, v, __ATOMIC_RELAXED); }
inline void WriteUCharNoFence(UCHAR volatile* a, UCHAR v) { __atomic_store_n(a, v, __ATOMIC_RELAXED); }
// An acquire load: reads made after it cannot move before it, so they see whatever a matching
// release store published.
inline BOOLEAN ReadBooleanAcquire(BOOLEAN const volatile* a) { return __atomic_load_n(a, __ATOMIC_ACQUIRE); }
inline PVOID ReadPointerAcquire(PVOID const volatile* a) { return __atomic_load_n(a, __ATOMIC_ACQUIRE); }
inline void WritePointerRelease(PVOID volatile* a, PVOID v) { __atomic_store_n(a, v, __ATOMIC_RELEASE); }

// ---------------------------------------------------------------------------
// Registry

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
} KEY_VALUE_INFORMATION_CLASS;

// Data[1] is a trailing array. A result holding n data bytes needs
// offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + n bytes, that is 12 + n. A REG_DWORD needs 16.
typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

// The key types are distinct bits.
#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4

// ---------------------------------------------------------------------------
// Debug output

#define DPFLTR_ERROR_LEVEL 0
// Levels for DbgPrintEx; a lower number is more severe.
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3
#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_IHVAUDIO_ID 79


// ---------------------------------------------------------------------------
// Routines

typedef void REQUEST_POWER_COMPLETE(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                    PVOID Context, PIO_STATUS_BLOCK IoStatus);
typedef REQUEST_POWER_COMPLETE* PREQUEST_POWER_COMPLETE;

extern "C" {

// Pool
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
// Per Pool.h, freeing a block twice, freeing an address the pool never allocated, or freeing with
// a tag other than the allocation's stops the verifier. ExFreePool carries no tag, and a tag of 0
// skips the tag check.
void ExFreePoolWithTag(PVOID P, ULONG Tag);
void ExFreePool(PVOID P);

// IRQL, spin locks
KIRQL KeGetCurrentIrql(void);
// KeRaiseIrql stores the previous level in OldIrql; passing that level to KeLowerIrql undoes the
// raise.
void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
void KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel(void);
void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// The AtDpcLevel forms do not change the IRQL, unlike KeAcquireSpinLock, which stores the previous
// level for KeReleaseSpinLock to restore.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

// Events, waits, time
void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
void KeClearEvent(PRKEVENT Event);
LONG KeResetEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);
// Per KMUTANT, waiting on a mutex acquires it and enters a critical region until the owner's last
// KeReleaseMutex.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);
void KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
LONG KeReadStateMutex(PRKMUTEX Mutex);
void ExInitializeFastMutex(PFAST_MUTEX FastMutex);
void ExAcquireFastMutex(PFAST_MUTEX FastMutex);
// Answers whether it took the mutex. On TRUE the caller must release it, as after
// ExAcquireFastMutex.
BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex);
void ExReleaseFastMutex(PFAST_MUTEX FastMutex);
void KeEnterCriticalRegion(void);
void KeLeaveCriticalRegion(void);
BOOLEAN KeAreApcsDisabled(void);
void KeStallExecutionProcessor(ULONG MicroSeconds);
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
ULONGLONG KeQueryInterruptTime(void);

// Objects
void ObfReferenceObject(PVOID Object);
void ObfDereferenceObject(PVOID Object);
// For an event handle, pass *ExEventObjectType. The reference obtained is dropped with
// ObDereferenceObject.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation);
// Per ProcessContext.h, the object returned outlives its process only while a reference taken with
// ObReferenceObject is held.
PEPROCESS PsGetCurrentProcess(void);
// Runs the thread in another process's address space until the detach (to
// unmap a mapping in the process that holds it). A process that has ended
// has no address space left: attaching to it is a fault (the verifier stops
// the machine), as is attaching through a process pointer kept without a
// reference once its process is gone.
void KeStackAttachProcess(PRKPROCESS Process, PRKAPC_STATE ApcState);
// Pass the same KAPC_STATE that KeStackAttachProcess filled, so the thread returns to the context
// it was in before the attach.
void KeUnstackDetachProcess(PRKAPC_STATE ApcState);
#define ObReferenceObject(Object) ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)
#define IoGetCurrentProcess() PsGetCurrentProcess()

// Devices and requests
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        ULONG DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject);
void IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice);
void IoDetachDevice(PDEVICE_OBJECT TargetDevice);
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
// Per NoNextStackLocation, a request allocated with one stack location too few is stopped by the
// verifier as soon as a driver writes below its first location.
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize);
USHORT IoSizeOfIrp(CCHAR StackSize);
void IoReuseIrp(PIRP Irp, NTSTATUS Iostatus);
void IoFreeIrp(PIRP Irp);
NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
void IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
#define IoCallDriver(DeviceObject, Irp) IofCallDriver(DeviceObject, Irp)
#define IoCompleteRequest(Irp, PriorityBoost) IofCompleteRequest(Irp, PriorityBoost)
BOOLEAN IoCancelIrp(PIRP Irp);
void IoAcquireCancelSpinLock(PKIRQL Irql);
void IoReleaseCancelSpinLock(KIRQL Irql);
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);
PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);
void IoRegisterDriverReinitialization(PDRIVER_OBJECT DriverObject, PDRIVER_REINITIALIZE DriverReinitializationRoutine,
                                      PVOID Context);
BOOLEAN IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion);
void IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type);

// Device interfaces
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName);
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);

// Power
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
void PoStartNextPowerIrp(PIRP Irp);
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State);
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp);

// Memory descriptor lists and mappings
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp);
void IoFreeMdl(PMDL Mdl);
void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
// Per UserAccess.h, a UserMode mapping that fails raises an exception, so it is made inside a
// GuardedRegion and answers nullptr when one was raised. Per Pool.h, only pool blocks of a page or
// more can be mapped into a client.
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                   ULONG Priority);
// Per KeStackAttachProcess, a user mapping is unmapped while attached to the process that holds
// it.
void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);
PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority);

// User buffers. On the real system a failed probe raises an exception the
// caller catches; here (no structured exceptions) it answers the status.
NTSTATUS ProbeForRead(const volatile void* Address, SIZE_T Length, ULONG Alignment);
NTSTATUS ProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment);

// Registry
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DeviceRegKey);
// With KeyValuePartialInformation, the buffer takes the KEY_VALUE_PARTIAL_INFORMATION layout
// above, so Length must cover the 12-byte header plus the data.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength);
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize);
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
NTSTATUS ZwClose(HANDLE Handle);

// Strings
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length);

// Debug output
// Formats as the real routines do, including %ws, %S (wide strings) and %wZ
// (a PUNICODE_STRING).
ULONG DbgPrint(PCSTR Format, ...);
// ComponentId and Level are taken from the DPFLTR_* values above.
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);

} // extern "C"

// The double parentheses let the whole argument list pass through one macro parameter:
// KdPrint(("n=%d\n", n)) becomes DbgPrint ("n=%d\n", n).
#define KdPrint(_x_) DbgPrint _x_
// Expands to nothing, so the expression is never evaluated and any side effect written inside an
// ASSERT never happens.
#define ASSERT(exp) ((void)0)

// ---------------------------------------------------------------------------
// Standard bus interface and DMA adapter: what a bus driver hands to a child's
// stack so that its port driver can allocate common buffers.

struct _DEVICE_DESCRIPTION;
typedef struct _DMA_ADAPTER* PDMA_ADAPTER;

// Values start at 1; there is no 0 action.
typedef enum _IO_ALLOCATION_ACTION {
    KeepObject = 1,
    DeallocateObject,
    DeallocateObjectKeepRegisters
} IO_ALLOCATION_ACTION;
typedef IO_ALLOCATION_ACTION (*PDRIVER_CONTROL)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID MapRegisterBase,
                                                PVOID Context);

// Every operation is reached through this table of function pointers held by a DMA_ADAPTER.
typedef struct _DMA_OPERATIONS {
    ULONG Size;
    void (*PutDmaAdapter)(PDMA_ADAPTER Adapter);
    PVOID (*AllocateCommonBuffer)(PDMA_ADAPTER Adapter, ULONG Length, PHYSICAL_ADDRESS* LogicalAddress,
                                  BOOLEAN CacheEnabled);
    void (*FreeCommonBuffer)(PDMA_ADAPTER Adapter, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                             PVOID VirtualAddress, BOOLEAN CacheEnabled);
    NTSTATUS (*AllocateAdapterChannel)(PDMA_ADAPTER Adapter, PDEVICE_OBJECT DeviceObject, ULONG NumberOfMapRegisters,
                                       PDRIVER_CONTROL ExecutionRoutine, PVOID Context);
    BOOLEAN (*FlushAdapterBuffers)(PDMA_ADAPTER Adapter, PMDL Mdl, PVOID MapRegisterBase, PVOID CurrentVa,
                                   ULONG Length, BOOLEAN WriteToDevice);
    void (*FreeAdapterChannel)(PDMA_ADAPTER Adapter);
    void (*FreeMapRegisters)(PDMA_ADAPTER Adapter, PVOID MapRegisterBase, ULONG NumberOfMapRegisters);
    PHYSICAL_ADDRESS (*MapTransfer)(PDMA_ADAPTER Adapter, PMDL Mdl, PVOID MapRegisterBase, PVOID CurrentVa,
                                    PULONG Length, BOOLEAN WriteToDevice);
    ULONG (*GetDmaAlignment)(PDMA_ADAPTER Adapter);
    ULONG (*ReadDmaCounter)(PDMA_ADAPTER Adapter);
    NTSTATUS (*GetScatterGatherList)(PDMA_ADAPTER Adapter, PDEVICE_OBJECT DeviceObject, PMDL Mdl, PVOID CurrentVa,
                                     ULONG Length, PVOID ExecutionRoutine, PVOID Context, BOOLEAN WriteToDevice);
    void (*PutScatterGatherList)(PDMA_ADAPTER Adapter, PVOID ScatterGather, BOOLEAN WriteToDevice);
    NTSTATUS (*CalculateScatterGatherList)(PDMA_ADAPTER Adapter, PMDL Mdl, PVOID CurrentVa, ULONG Length,
                                           PULONG ScatterGatherListSize, PULONG NumberOfMapRegisters);
    NTSTATUS (*BuildScatterGatherList)(PDMA_ADAPTER Adapter, PDEVICE_OBJECT DeviceObject, PMDL Mdl,
                                       PVOID CurrentVa, ULONG Length, PVOID ExecutionRoutine, PVOID Context,
                                       BOOLEAN WriteToDevice, PVOID ScatterGatherBuffer, ULONG ScatterGatherLength);
    NTSTATUS (*BuildMdlFromScatterGatherList)(PDMA_ADAPTER Adapter, PVOID ScatterGather, PMDL OriginalMdl,
                                              PMDL* TargetMdl);
    // Checks the layout with 8-byte pointers: Size padded to 8 bytes, plus 15 operation pointers
    // (120 bytes), plus 19 reserved pointers (152 bytes), gives 280. Adding an operation means
    // taking one slot out of Reserved.
    PVOID Reserved[19]; // later operations, zero here
} DMA_OPERATIONS, *PDMA_OPERATIONS;
static_assert(sizeof(DMA_OPERATIONS) == 280);

typedef struct _DMA_ADAPTER {
    USHORT Version;
    USHORT Size;
    PDMA_OPERATIONS DmaOperations;
} DMA_ADAPTER;
// 2 bytes of Version and 2 of Size, padded to 8, then the 8-byte table pointer, for 16 in all.
static_assert(sizeof(DMA_ADAPTER) == 16);

typedef PDMA_ADAPTER (*PGET_DMA_ADAPTER)(PVOID Context, struct _DEVICE_DESCRIPTION* DeviceDescriptor,
                                         PULONG NumberOfMapRegisters);

typedef struct _BUS_INTERFACE_STANDARD {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PVOID TranslateBusAddress;
    PGET_DMA_ADAPTER GetDmaAdapter;
    PVOID SetBusData;
    PVOID GetBusData;
} BUS_INTERFACE_STANDARD, *PBUS_INTERFACE_STANDARD;
// Checks the layout: 4 bytes of Size and Version padded to 8, then 7 pointers of 8 bytes, for 0x40
// in all.
static_assert(sizeof(BUS_INTERFACE_STANDARD) == 0x40);

// The value compared against QueryInterface.InterfaceType to recognize a request for this bus
// interface.
inline constexpr GUID GUID_BUS_INTERFACE_STANDARD = {0x496B8280, 0x6F25, 0x11D0,
                                                     {0xBE, 0xAF, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};
