/*
 * Reports a broken rule on stderr with the caller's location and aborts the process, so a driver
 * that breaks a rule stops at that point. describeAddress turns a return address into a symbol and
 * offset where the dynamic loader can name one. A strict flag and a count of allocations made at
 * dispatch level live in process-wide atomics, readable and resettable from any thread.
 */
#include <pelgar/kernel/Verifier.h>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace pelgar::kernel {

namespace {
std::atomic<bool> g_strict{false};
std::atomic<uint64_t> g_dispatchAllocations{0};
} // namespace

// Names the symbol plus offset and its module; when the symbol is hidden, gives the offset from
// the module base instead; otherwise prints the raw pointer.
std::string Verifier::describeAddress(const void* address)
{
    Dl_info info{};
    if (address && dladdr(address, &info) != 0) {
        std::string text = info.dli_sname ? info.dli_sname : "?";
        if (info.dli_sname && info.dli_saddr) {
            char offset[32];
            std::snprintf(offset, sizeof offset, "+0x%zx",
                          static_cast<size_t>(static_cast<const char*>(address) -
                                              static_cast<const char*>(info.dli_saddr)));
            text += offset;
        }
        text += " in ";
        text += info.dli_fname ? info.dli_fname : "?";
        if (!info.dli_sname && info.dli_fbase) {
            // A hidden symbol: the module offset, for addr2line.
            char offset[32];
            std::snprintf(offset, sizeof offset, "+0x%zx",
                          static_cast<size_t>(static_cast<const char*>(address) -
                                              static_cast<const char*>(info.dli_fbase)));
            text += offset;
        }
        return text;
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%p", address);
    return buffer;
}

void Verifier::fail(const char* rule, const std::string& detail, const void* caller)
{
    std::fprintf(stderr, "pelgar verifier: %s: %s (caller %s)\n", rule, detail.c_str(),
                 describeAddress(caller).c_str());
    std::fflush(stderr);
    std::abort();
}

void Verifier::setStrict(bool strict) { g_strict = strict; }
bool Verifier::strict() { return g_strict; }
uint64_t Verifier::dispatchAllocations() { return g_dispatchAllocations; }
// Tests can zero the count before a run and read it afterwards; the atomic keeps increments from
// several threads.
void Verifier::resetDispatchAllocations() { g_dispatchAllocations = 0; }
void Verifier::countDispatchAllocation() { ++g_dispatchAllocations; }

} // namespace pelgar::kernel
