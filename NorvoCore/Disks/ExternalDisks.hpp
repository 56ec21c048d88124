// External USB disks whose SMART data the monitor cannot read, named for the owner.
#pragma once
#include "NorvoCore/Platform/BlockDevices.hpp"

#include <set>
#include <string>
#include <vector>

namespace norvo::ExternalDisks {

// The names of the external USB disks that are not NVMe drives with a SMART log,
// each once, in the platform's order, leaving out those in `except` (the disks that
// have a reading); empty when the devices cannot be listed.
std::vector<std::string> withoutSMART(const std::set<std::string>& except,
                                      BlockDevices& devices = BlockDevices::system());

}  // namespace norvo::ExternalDisks
