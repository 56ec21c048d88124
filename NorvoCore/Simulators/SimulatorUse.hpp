// Recognises simulator use in command lines: whether a command uses the iOS Simulator,
// which devices it names, and which devices its boot commands target; the devices that
// run, by their device processes and the simulator's device folders.
#pragma once
#include "NorvoCore/Measure/ProcessSample.hpp"

#include <filesystem>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace norvo::SimulatorUse {

// Device UDID → device name, as read from the simulator's device folders.
using DeviceNames = std::map<std::string, std::string>;

// The command names that mark a simulator tool.
const std::set<std::string>& tools();

// The names that exactly one device bears.
std::set<std::string> unique(const DeviceNames& names);

// Every UDID-shaped piece of the text, upper-cased, left to right, repeats kept.
std::vector<std::string> udids(std::string_view text);

// The devices that the arguments name, by UDID or by a name only one device bears; keys
// upper case, values the device's name (or the UDID itself when the map lacks it).
DeviceNames devices(const std::vector<std::string>& inArguments, const DeviceNames& names);

// Whether the command, given as its words, uses the simulator.
bool inCommand(const std::vector<std::string>& words);

// The device names or UDIDs that the text's "simctl boot" commands are given, in order.
std::vector<std::string> bootTargets(std::string_view command);

// The name of the process that serves one running device.
inline constexpr std::string_view deviceProcessName = "launchd_sim";
// The UDID of the simulator device a device process serves.
std::optional<std::string> deviceUDID(const ProcessSample& sample);
// UDID → name from each device folder's "device.plist" in the Devices folder.
DeviceNames simulatorNames(const std::filesystem::path& in);

}  // namespace norvo::SimulatorUse
