// Kernel Streaming definitions a port class driver uses: identifiers and
// properties, data formats and ranges, pin descriptors, stream states and
// allocator framing.
#pragma once

#include <wdm.h>

// ---------------------------------------------------------------------------
// Identifiers and properties

typedef struct {
    // The union with a LONGLONG aligns the identifier to 8 bytes: a 16-byte GUID plus Id and Flags
    // give 24 bytes, which the static_assert below pins.
    union {
        struct {
            GUID Set;
            ULONG Id;
            ULONG Flags;
        };
        LONGLONG Alignment;
    };
} KSIDENTIFIER, *PKSIDENTIFIER;
// Properties, methods, events, pin interfaces and mediums share this one layout; what an
// identifier means follows from where it is used.
typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY, KSMETHOD, *PKSMETHOD, KSEVENT, *PKSEVENT;
typedef KSIDENTIFIER KSPIN_INTERFACE, *PKSPIN_INTERFACE, KSPIN_MEDIUM, *PKSPIN_MEDIUM;
static_assert(sizeof(KSIDENTIFIER) == 24);

// Each is a separate bit in the Flags field of a KSPROPERTY.
#define KSPROPERTY_TYPE_GET 0x00000001
#define KSPROPERTY_TYPE_SET 0x00000002
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200

// A property addressed to one topology node; Reserved rounds the size to 24 + 4 + 4 = 32 bytes.
typedef struct {
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
} KSNODEPROPERTY, *PKSNODEPROPERTY;

// The same shape as KSNODEPROPERTY, with a pin index in place of the node.
typedef struct {
    KSPROPERTY Property;
    ULONG PinId;
    ULONG Reserved;
} KSP_PIN, *PKSP_PIN;

inline constexpr GUID KSPROPSETID_General = {0x1464EDA5, 0x6A8F, 0x11D1, {0x9A, 0xA7, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// Ids within KSPROPSETID_General; a request puts the set GUID in Set and the id in Id.
#define KSPROPERTY_GENERAL_COMPONENTID 0

inline constexpr GUID KSPROPSETID_Pin = {0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
// Ids within the pin property set; the numbering has gaps, and ids between the listed ones are not
// defined here.
#define KSPROPERTY_PIN_CTYPES 0
#define KSPROPERTY_PIN_DATAFLOW 1
#define KSPROPERTY_PIN_DATARANGES 2
#define KSPROPERTY_PIN_DATAINTERSECTION 3
#define KSPROPERTY_PIN_CATEGORY 11
#define KSPROPERTY_PIN_NAME 12
#define KSPROPERTY_PIN_PROPOSEDATAFORMAT 14
#define KSPROPERTY_PIN_PHYSICALCONNECTION 15

// ---------------------------------------------------------------------------
// Data formats and ranges

typedef union {
    // Four ULONGs and three GUIDs: 16 + 48 = 64 bytes, checked below.
    struct {
        ULONG FormatSize;
        ULONG Flags;
        ULONG SampleSize;
        ULONG Reserved;
        GUID MajorFormat;
        GUID SubFormat;
        GUID Specifier;
    };
    // Forces 8-byte alignment of the whole format.
    LONGLONG Alignment;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;
static_assert(sizeof(KSDATAFORMAT) == 64);

// A format and a range use the same bit value in Flags.
#define KSDATAFORMAT_ATTRIBUTES 0x2
#define KSDATARANGE_ATTRIBUTES 0x2

// The wildcards a range may name.
inline constexpr GUID KSDATAFORMAT_TYPE_WILDCARD = {0x00000000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
// The subtype and specifier wildcards are the same value as the type wildcard; which one is meant
// follows from the field, MajorFormat, SubFormat or Specifier, that holds it.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_WILDCARD = KSDATAFORMAT_TYPE_WILDCARD;
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WILDCARD = KSDATAFORMAT_TYPE_WILDCARD;
inline constexpr GUID KSDATAFORMAT_SPECIFIER_NONE = {0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// ---------------------------------------------------------------------------
// Pins

typedef enum { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 } KSPIN_DATAFLOW, *PKSPIN_DATAFLOW;

typedef enum {
    KSPIN_COMMUNICATION_NONE = 0,
    KSPIN_COMMUNICATION_SINK = 1,
    KSPIN_COMMUNICATION_SOURCE = 2,
    // BOTH is SINK | SOURCE, 1 | 2 = 3.
    KSPIN_COMMUNICATION_BOTH = 3,
    KSPIN_COMMUNICATION_BRIDGE = 4
} KSPIN_COMMUNICATION, *PKSPIN_COMMUNICATION;

// Each array pointer is paired with its count. DataRanges points to DataRangesCount pointers to
// ranges, not to the ranges themselves.
typedef struct {
    ULONG InterfacesCount;
    const KSPIN_INTERFACE* Interfaces;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    ULONG DataRangesCount;
    const PKSDATARANGE* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    // Pointers to GUIDs, e.g. &KSCATEGORY_AUDIO for Category.
    const GUID* Category;
    const GUID* Name;
    // The LONGLONG keeps the constrained ranges member 8-byte aligned and sized; Reserved and the
    // constrained ranges share the same storage.
    union {
        LONGLONG Reserved;
        struct {
            ULONG ConstrainedDataRangesCount;
            PKSDATARANGE* ConstrainedDataRanges;
        };
    };
} KSPIN_DESCRIPTOR, *PKSPIN_DESCRIPTOR;

// ---------------------------------------------------------------------------
// Stream states and allocator framing

typedef enum { KSSTATE_STOP = 0, KSSTATE_ACQUIRE = 1, KSSTATE_PAUSE = 2, KSSTATE_RUN = 3 } KSSTATE, *PKSSTATE;

// Bits for RequirementsFlags in KSALLOCATOR_FRAMING.
#define KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY 0x00000002
#define KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY 0x80000000

typedef struct {
    // One ULONG under two names; the field is read as options or as requirements depending on who
    // fills it.
    union {
        ULONG OptionsFlags;
        ULONG RequirementsFlags;
    };
    POOL_TYPE PoolType;
    ULONG Frames;
    ULONG FrameSize;
    // Takes one of the FILE_*_ALIGNMENT values below.
    ULONG FileAlignment;
    ULONG Reserved;
} KSALLOCATOR_FRAMING, *PKSALLOCATOR_FRAMING;

// Each is the alignment in bytes minus one, e.g. FILE_QUAD_ALIGNMENT 7 for 8 bytes, so an address
// is aligned when address & value is 0.
#define FILE_BYTE_ALIGNMENT 0x00000000
#define FILE_WORD_ALIGNMENT 0x00000001
#define FILE_LONG_ALIGNMENT 0x00000003
#define FILE_QUAD_ALIGNMENT 0x00000007

// ---------------------------------------------------------------------------
// Categories

inline constexpr GUID KSCATEGORY_AUDIO = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// Categories that KSPIN_DESCRIPTOR.Category can point at.
inline constexpr GUID KSCATEGORY_RENDER = {0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSCATEGORY_CAPTURE = {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSCATEGORY_TOPOLOGY = {0xDDA54A40, 0x1E4C, 0x11D1, {0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00}};
