// The platform switches the ASIO headers and the programs that include them
// test: a 64-bit little-endian Windows system whose doubles are IEEE 754 and
// which has no native 64-bit integer in the interface (64-bit counts travel
// as a hi/lo pair of 32-bit words).
#pragma once

#ifndef WINDOWS
#define WINDOWS 1
#endif
#ifndef NATIVE_INT64
#define NATIVE_INT64 0
#endif
#ifndef IEEE754_64FLOAT
#define IEEE754_64FLOAT 1
#endif
#ifndef ASIO_LITTLE_ENDIAN
#define ASIO_LITTLE_ENDIAN 1
#endif
#ifndef ASIO_CPU_X86
#define ASIO_CPU_X86 1
#endif
