// The client side of the machine's control channel: one request line, the
// answer lines back (see Platform/Host/MachineControlChannel.h).
#pragma once

#include <string>
#include <vector>

namespace pelgar::tools {

struct ControlReply {
    bool reached = false; // a machine answered
    bool ok = false;      // it carried the request out
    std::vector<std::string> lines;
    std::string error; // the machine's reason, or why it could not be reached
};

ControlReply SendControlRequest(const std::string& controlSocket, const std::string& request);

} // namespace pelgar::tools
