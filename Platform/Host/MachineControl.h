// The requests of the machine's control channel, carried out on the running
// machine:
//   plug                          a new device into the first free slot
//   unplug SLOT                   the device's cable is pulled
//   surprise-remove SLOT          the same (a USB device only leaves that way)
//   eject SLOT                    the user's "safely remove": query-remove and
//                                 remove; refused while a handle is open ("in
//                                 use") or when a driver vetoes; the device
//                                 stays plugged in without a driver
//   suspend | resume              power broadcast to every window
//   source SLOT INPUT silence | sine HZ DBFS | wav PATH [CHANNEL] [loop] | loopback
//   sink SLOT OUTPUT nothing | wav PATH
//   status                        one line per device
//   pool                          pool in use per driver module and tag, and
//                                 the kernel's other live objects
#pragma once

#include "MachineControlChannel.h"

namespace pelgar::host {

class MachineHost;
class MachineServer;

MachineControlChannel::Answer RunControlRequest(MachineHost& host, MachineServer& server,
                                                const std::vector<std::string>& words);

} // namespace pelgar::host
