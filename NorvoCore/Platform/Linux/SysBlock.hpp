// Where a block device sits, read from sysfs: its whole disk, whether it hangs below a
// USB device, whether it is inside the machine. Shared by the volume list and the
// block-device seam.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvo::SysBlock {

// The device folder of the whole disk that holds a block device given by its
// "major:minor" number, or failing that by its name under class/block ("sdb1");
// resolved to its real place in the sysfs tree at `sysRoot`. Nothing when neither is
// listed (file systems without a block device of their own).
std::optional<std::filesystem::path> wholeDisk(const std::filesystem::path& sysRoot, std::string_view majorMinor,
                                               std::string_view name);

// Whether a resolved device folder lies below a USB device (below a USB bus's root hub).
bool isBelowUSB(const std::filesystem::path& sysRoot, const std::filesystem::path& device);

// Whether a whole disk is inside the machine: neither removable nor below USB. A disk
// stacked on others (device mapper, software RAID) is internal when all of them are.
bool isInternal(const std::filesystem::path& sysRoot, const std::filesystem::path& disk);

}  // namespace norvo::SysBlock
