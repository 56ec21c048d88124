/*
 * Lists NVMe controllers from sysfs and reads their SMART / Health log through the kernel's admin
 * command ioctl. Listing only reads attribute files; the device node path it stores as the handle
 * is what smartLog later opens, so a device from the list can be passed straight back. Both root
 * folders are parameters of the factory, which lets the same code run over another directory tree.
 * No descriptor stays open between calls.
 */
#include "NorvoCore/Platform/NVMeDevices.hpp"

#include "NorvoCore/Platform/Linux/SysAttributes.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/nvme_ioctl.h>
#include <sys/ioctl.h>
#include <system_error>
#include <unistd.h>

namespace norvo {
namespace {

constexpr uint8_t getLogPage = 0x02;
constexpr uint8_t smartHealthLog = 0x02;
constexpr uint32_t allNamespaces = 0xFFFFFFFF;
constexpr uint32_t logBytes = 512;

// Takes "nvme" followed by digits alone: "nvme0" passes, while "nvme", "nvme0n1" and
// "nvme-subsys0" do not.
bool isController(const std::string& name) {
    if (name.size() <= 4 || name.compare(0, 4, "nvme") != 0) return false;
    for (std::size_t i = 4; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

// NVMe controllers as /sys/class/nvme lists them. Every controller serves the SMART /
// Health log (the standard makes it mandatory); reading it needs the administrator's
// rights over the controller's device node.
class SysfsNVMeDevices final : public NVMeDevices {
public:
    SysfsNVMeDevices(std::filesystem::path sysRoot, std::filesystem::path devRoot)
        : folder_(std::move(sysRoot) / "class" / "nvme"), devRoot_(std::move(devRoot)) {}

    std::optional<std::vector<Device>> devices() override {
        std::error_code error;
        // Without the folder the answer is an empty list; nullopt is kept for a folder that exists
        // but cannot be listed.
        if (!std::filesystem::exists(folder_, error)) return std::vector<Device>{};
        const auto names = SysAttributes::entries(folder_);
        if (!names) return std::nullopt;
        std::vector<Device> found;
        for (const auto& name : *names) {
            if (!isController(name)) continue;
            const auto entry = folder_ / name;
            Device device;
            device.handle = (devRoot_ / name).string();
            device.smartCapable = true;
            device.productName = SysAttributes::text(entry / "model");
            device.serialNumber = SysAttributes::text(entry / "serial");
            // The kernel marks PCI devices behind external-facing ports (Thunderbolt,
            // hot-plug bays) "removable" and the others "fixed".
            const auto removable = SysAttributes::text(entry / "device" / "removable");
            // With any other value, or none, the location keeps its default.
            if (removable == "fixed") device.interconnectLocation = "Internal";
            else if (removable == "removable") device.interconnectLocation = "External";
            found.push_back(std::move(device));
        }
        return found;
    }

    std::optional<std::vector<uint8_t>> smartLog(const Device& device) override {
        const int fd = ::open(device.handle.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        std::vector<uint8_t> page(logBytes, 0);
        nvme_admin_cmd command{};
        command.opcode = getLogPage;
        command.nsid = allNamespaces;
        // The kernel writes the log straight into this buffer, so the vector must keep its size
        // and place until the ioctl returns.
        command.addr = reinterpret_cast<uintptr_t>(page.data());
        command.data_len = logBytes;
        // For 512 bytes that is 128 dwords, sent as 127 in the upper half; with the log's number
        // in the low bits the word is 0x007F0002.
        command.cdw10 = ((logBytes / 4 - 1) << 16) | smartHealthLog;  // dwords to read, minus one
        int result = 0;
        do {
            result = ::ioctl(fd, NVME_IOCTL_ADMIN_CMD, &command);
        } while (result < 0 && errno == EINTR);
        ::close(fd);
        if (result != 0) return std::nullopt;  // negative: refused; positive: the drive's error status
        return page;
    }

private:
    std::filesystem::path folder_;
    std::filesystem::path devRoot_;
};

}  // namespace

std::unique_ptr<NVMeDevices> NVMeDevices::fromSysfs(const std::filesystem::path& sysRoot,
                                                    const std::filesystem::path& devRoot) {
    return std::make_unique<SysfsNVMeDevices>(sysRoot, devRoot);
}

NVMeDevices& NVMeDevices::system() {
    // Built on the first call and shared by later ones; C++ makes this initialisation happen once
    // even when threads race.
    static const auto shared = fromSysfs("/sys");
    return *shared;
}

}  // namespace norvo
