// A root bus for the test adapter: its devices answer the Plug and Play
// requests a root bus answers, hand out a DMA adapter through the standard
// bus interface, and offer the test adapter's bus interface, through which a
// test drives the adapter's periods and sees what it played.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <vector>

namespace pelgar::portcls::test {

class AdapterBus {
public:
    static NTSTATUS install(); // loads the built-in driver "adapterbus"
    static PDEVICE_OBJECT createDevice(const wchar_t* hardwareId);
    static void markGone(PDEVICE_OBJECT pdo);
    static void deleteAll();

    // One period for every adapter that registered a tick, at DISPATCH_LEVEL.
    static void tick(int periods = 1);
    // What the adapters played (render), as 16-bit samples, and forget it.
    static std::vector<int16_t> takePlayed();
    // Whether to keep what the adapters play (kept by default).
    static void keepPlayed(bool keep);
    // DMA adapters handed out and not yet put back.
    static int dmaAdaptersOut();
};

} // namespace pelgar::portcls::test
