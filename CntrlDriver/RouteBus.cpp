#include "CntrlDriver/RouteBus.h"

#include <cstring>

void RouteBus::SilenceAllSlots()
{
    if (storage_ != nullptr)
        std::memset(storage_, 0, size_t(StorageSamples) * sizeof(int32_t));
    carryPending_ = false;
}

void RouteBus::ResetIndices()
{
    write_.store(0);
    read_.store(0);
}
