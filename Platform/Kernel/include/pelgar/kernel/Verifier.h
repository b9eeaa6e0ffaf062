// The verifier: checks the rules the real kernel enforces and stops the
// process with a message naming the rule and the caller when one is broken.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace pelgar::kernel {

class Verifier {
public:
    // Prints "pelgar verifier: <rule>: <detail> (caller <symbol in module>)"
    // and aborts.
    [[noreturn]] static void fail(const char* rule, const std::string& detail, const void* caller);

    // Names the function and module that hold a code address.
    static std::string describeAddress(const void* address);

    // Strict mode: count pool allocations made above passive level, so a test
    // can assert that a streaming path allocates nothing.
    static void setStrict(bool strict);
    static bool strict();
    static uint64_t dispatchAllocations();
    static void resetDispatchAllocations();
    static void countDispatchAllocation();
};

} // namespace pelgar::kernel
