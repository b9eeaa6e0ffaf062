// pelgar-ctl's command line: exit codes, the help texts of every request,
// usage errors, number and name parsing, and opening the device a driver
// request goes to.
#pragma once

#include "DeviceList.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pelgar::tools {

enum ExitCode { ExitOk = 0, ExitFailed = 1, ExitUsage = 2, ExitUnreachable = 3 };

// The device slots of the machine (0..7).
constexpr int DeviceSlotCount = 8;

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
// A plain decimal (no sign, no 0x) of 0..high.
bool ParseDecimal(const std::string& text, uint32_t* value, uint32_t high);
// A finite decimal number (no hexadecimal, no inf or nan).
bool ParseReal(const std::string& text, double* value);

// The names pelgar-ctl speaks in: the three feature controls (0 output,
// 1 input, 2 monitor) and the two analog channels (0 left, 1 right); a name
// or its number parses.
bool ParseFeature(const std::string& text, uint32_t* index);
bool ParseSide(const std::string& text, uint32_t* channel);
const char* FeatureName(uint32_t index);
const char* SideName(uint32_t channel);

// The machine socket and the device slot (-1: the first device answering
// Probe) every request of this run uses.
void SetTarget(const std::string& socketPath, int deviceSlot);
const std::string& MachineSocket();
int WantedSlot();
// True when a machine answers on the control channel.
bool MachineAnswers();

// The device slot of a control interface's path ("\??\USB#VID_..#N#{..}",
// N the bus port counted from 1), -1 when it names none.
int InterfaceSlot(const std::wstring& path);
// The slots whose control interface is present, lowest first.
std::vector<int> PresentSlots();

// Opens the chosen device's control interface as the only handle of list
// (emptied first) and answers its slot; -1 when it does not answer Probe.
// answering receives every slot that does.
int SelectDevice(DeviceList* list, std::vector<int>* answering);

// The process-wide list with the chosen device selected; null (and a
// message naming the device or the socket) when it does not answer.
DeviceList* OpenDevices();
// The chosen device's slot and the slots answering Probe, after OpenDevices.
int CurrentSlot();
const std::vector<int>& AnsweringSlots();
// "device 2: " (the prefix of every line a driver request prints).
std::string DevicePrefix();
// Closes and frees the process-wide list.
void CloseDevices();

} // namespace pelgar::tools
