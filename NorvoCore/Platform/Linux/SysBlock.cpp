/*
 * Finds a block device's whole disk by resolving sysfs links, then judges from the resolved path
 * and the disk's attributes whether it is internal. The path must be resolved first, because the
 * partition and USB checks both read meaning from the parent folders.
 */
#include "NorvoCore/Platform/Linux/SysBlock.hpp"

#include "NorvoCore/Foundation/Paths.hpp"
#include "NorvoCore/Platform/Linux/SysAttributes.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace norvo::SysBlock {
namespace fs = std::filesystem;
namespace {

// Stacks of device-mapper and RAID devices are shallow; the limit only guards a loop.
constexpr int deepestStack = 8;

std::optional<fs::path> linkTarget(const fs::path& link) {
    std::error_code error;
    auto path = fs::canonical(link, error);
    if (error) return std::nullopt;
    return path;
}

// A partition's folder sits inside its disk's folder.
fs::path diskOf(const fs::path& device) {
    std::error_code error;
    // For ".../block/sdb/sdb1", which has a "partition" file, this gives ".../block/sdb".
    return fs::exists(device / "partition", error) ? device.parent_path() : device;
}

// Every USB device hangs below the root hub of its bus, "usb1", "usb2" ...
bool isRootHub(const std::string& name) {
    // "usb1" passes; "usb" is too short and "usbmisc" has no digits.
    return name.size() > 3 && name.starts_with("usb") &&
           std::all_of(name.begin() + 3, name.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool internal(const fs::path& sysRoot, const fs::path& disk, int depth) {
    const auto below = SysAttributes::entries(disk / "slaves");
    // At depth 8 the disks below are no longer followed and the device is judged by its own
    // attributes.
    if (below && !below->empty() && depth < deepestStack) {
        for (const auto& name : *below) {
            const auto device = linkTarget(disk / "slaves" / name);
            // A disk below may be given as a partition, while "removable" is read from the whole
            // disk's folder. Links that don't resolve are skipped.
            if (device && !internal(sysRoot, diskOf(*device), depth + 1)) return false;
        }
        return true;
    }
    // A missing "removable" file counts as not removable.
    if (SysAttributes::text(disk / "removable") == "1") return false;
    return !isBelowUSB(sysRoot, disk);
}

}  // namespace

std::optional<fs::path> wholeDisk(const fs::path& sysRoot, std::string_view majorMinor, std::string_view name) {
    if (!majorMinor.empty())
        if (const auto device = linkTarget(sysRoot / "dev" / "block" / std::string(majorMinor))) return diskOf(*device);
    if (isPlainName(name))
        if (const auto device = linkTarget(sysRoot / "class" / "block" / std::string(name))) return diskOf(*device);
    return std::nullopt;
}

bool isBelowUSB(const fs::path& sysRoot, const fs::path& device) {
    // The device path is resolved, so the root must be too, or the relative path would not start
    // at the root.
    const auto root = linkTarget(sysRoot).value_or(sysRoot);
    for (const auto& component : device.lexically_relative(root))
        if (isRootHub(component.string())) return true;
    return false;
}

bool isInternal(const fs::path& sysRoot, const fs::path& disk) { return internal(sysRoot, disk, 0); }

}  // namespace norvo::SysBlock
