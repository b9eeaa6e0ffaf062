// pelgar-ctl's command line: exit codes, the help texts of every request,
// usage errors, number parsing, and opening the device list for a driver
// request.
#pragma once

#include "DeviceList.h"

#include <cstdint>
#include <string>

namespace pelgar::tools {

enum ExitCode { ExitOk = 0, ExitFailed = 1, ExitUsage = 2, ExitUnreachable = 3 };

// The whole help text (pelgar-ctl --help).
std::string FullHelp();
// The help lines of one request ("" for an unknown one).
std::string RequestHelp(const std::string& verb);

// Prints "pelgar-ctl: VERB: problem" and the request's help (the whole help
// for an unknown request) to standard error; answers ExitUsage.
int Usage(const std::string& verb, const std::string& problem);
int Usage(const std::string& problem);

// Decimal or 0x-hexadecimal, at most high.
bool ParseUnsigned(const std::string& text, uint64_t* value, uint64_t high);
bool ParseSigned(const std::string& text, int64_t* value, int64_t low, int64_t high);

// Enumerates the control interfaces into the process-wide list and selects
// the last one answering Probe; null (and a message) when none does.
DeviceList* OpenDevices();
// Closes and frees the process-wide list.
void CloseDevices();

} // namespace pelgar::tools
