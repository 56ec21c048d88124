// The whole disks of /sys/block. Partitions are not listed there; loop, memory, zram,
// device-mapper and RAID devices are left out as they store nothing of their own. A disk
// below a USB device is external with the interconnect "USB"; another disk is external
// when the kernel calls it removable, else internal. NVMe disks serve the SMART log.
// Under a mount: the device of its file system (its device number), and every device it is
// stacked on (slaves/); a loop device is a disk image, a device-mapper device whose uuid
// begins "CRYPT-" an encrypted one. File systems without a block device of their own
// (btrfs, network, memory) are neither.
#include "NorvoCore/Platform/BlockDevices.hpp"

#include "NorvoCore/Platform/Linux/SysAttributes.hpp"
#include "NorvoCore/Platform/Linux/SysBlock.hpp"

#include <array>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>

namespace norvo {
namespace {

namespace fs = std::filesystem;

bool isVirtual(const std::string& name) {
    static constexpr std::array<std::string_view, 5> prefixes{"loop", "ram", "zram", "dm-", "md"};
    for (const auto prefix : prefixes)
        if (name.starts_with(prefix)) return true;
    return false;
}

// Stacks of device-mapper and RAID devices are shallow; the limit only guards a loop.
constexpr int deepestDeviceStack = 8;

void addBacking(const fs::path& sysRoot, const fs::path& disk, BlockDevices::Backing& found, int depth) {
    if (disk.filename().string().starts_with("loop")) found.diskImage = true;
    if (const auto uuid = SysAttributes::text(disk / "dm" / "uuid"); uuid && uuid->starts_with("CRYPT-"))
        found.encrypted = true;
    if (depth >= deepestDeviceStack) return;
    if (const auto below = SysAttributes::entries(disk / "slaves"))
        for (const auto& name : *below)
            if (const auto lower = SysBlock::wholeDisk(sysRoot, {}, name))
                addBacking(sysRoot, *lower, found, depth + 1);
}

class SysfsBlockDevices final : public BlockDevices {
public:
    explicit SysfsBlockDevices(fs::path sysRoot) : sysRoot_(std::move(sysRoot)) {}

    std::optional<std::vector<Device>> devices() override {
        const auto folder = sysRoot_ / "block";
        std::error_code error;
        if (!fs::exists(folder, error)) return std::vector<Device>{};
        const auto names = SysAttributes::entries(folder);
        if (!names) return std::nullopt;
        std::vector<Device> found;
        for (const auto& name : *names) {
            if (isVirtual(name)) continue;
            const auto disk = fs::canonical(folder / name, error);
            if (error) {
                error.clear();
                continue;
            }
            Device device;
            device.handle = disk.string();
            if (SysBlock::isBelowUSB(sysRoot_, disk)) {
                device.interconnectLocation = "External";
                device.interconnect = "USB";
            } else {
                device.interconnectLocation = SysAttributes::text(disk / "removable") == "1" ? "External" : "Internal";
            }
            device.nvmeSMARTCapable = name.starts_with("nvme");
            device.vendorName = SysAttributes::text(disk / "device" / "vendor");
            device.productName = SysAttributes::text(disk / "device" / "model");
            found.push_back(std::move(device));
        }
        return found;
    }

    Backing backing(const std::string& mountPoint) override {
        struct stat info {};
        if (::stat(mountPoint.c_str(), &info) != 0) return {};
        const auto number = std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev));
        Backing found;
        if (const auto disk = SysBlock::wholeDisk(sysRoot_, number, {})) addBacking(sysRoot_, *disk, found, 0);
        return found;
    }

private:
    fs::path sysRoot_;
};

}  // namespace

BlockDevices& BlockDevices::system() {
    static SysfsBlockDevices devices("/sys");
    return devices;
}

std::unique_ptr<BlockDevices> BlockDevices::fromSysfs(const std::filesystem::path& sysRoot) {
    return std::make_unique<SysfsBlockDevices>(sysRoot);
}

}  // namespace norvo
