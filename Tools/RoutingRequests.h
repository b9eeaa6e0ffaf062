// pelgar-ctl's FlexROUTE requests: fold flags, route entries, and the
// routing as a whole (show, clear, export and import of preset files).
#pragma once

#include "Shared/SettingsRecord.h"

#include <string>
#include <vector>

namespace pelgar::tools {

// True for the verbs handled here: fold, route, routing.
bool IsRoutingRequest(const std::string& verb);
// Checks the arguments (ExitUsage, nothing sent, when they are wrong), then
// carries the request out on the chosen device (OpenDevices).
int RoutingRequest(const std::vector<std::string>& words);

// One line for entry (group, channel), in the words of the route request
// and with channels counted from 1 as the panel shows them: "route input 1:
// feed asio 1 exclusive, record on" or "route wdm-alt 5: off".
std::string DescribeRoute(uint32_t group, uint32_t channel, const RouteEntry& entry);
// "fold 3/4: on" and the like, then one line per entry in use ("routes: none"
// when no entry is).
std::vector<std::string> DescribeRouting(const SettingsRecord& record);

} // namespace pelgar::tools
