// pelgar-ctl status [--watch [SECONDS]]: the device's settings and the live
// view of its mapped status block, once or refreshed until stopped.
#pragma once

#include <string>
#include <vector>

namespace pelgar::tools {

// words[0] is "status"; socketPath is the machine socket (its control
// channel tells a machine that went away from a device that did).
int StatusRequest(const std::vector<std::string>& words, const std::string& socketPath);

// A meter byte (the peak of one period >> 24, 0..127) in dBFS, "-inf" for 0,
// and as a bar of width cells covering -48..0 dBFS.
std::string MeterDbText(unsigned byte);
std::string MeterBar(unsigned byte, int width);

} // namespace pelgar::tools
