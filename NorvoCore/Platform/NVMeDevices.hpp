// The NVMe drives of the machine and their SMART / Health Information log page. The
// drive-health reader parses, names and judges; this seam only lists and reads.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvo {

class NVMeDevices {
public:
    struct Device {
        std::string handle;                               // how the platform reaches it
        bool smartCapable = false;                        // "NVMe SMART Capable"
        std::optional<std::string> productName;           // "Product Name", untrimmed
        std::optional<std::string> serialNumber;          // "Serial Number", untrimmed
        std::optional<std::string> interconnectLocation;  // "Physical Interconnect Location"

        bool operator==(const Device&) const = default;
    };

    virtual ~NVMeDevices() = default;
    // Every block storage device, in the platform's order; nothing when the listing fails.
    virtual std::optional<std::vector<Device>> devices() = 0;
    // The 512-byte log page (log identifier 02h), or nothing when it cannot be read.
    virtual std::optional<std::vector<uint8_t>> smartLog(const Device& device) = 0;

    // The machine's own drives.
    static NVMeDevices& system();
    // The same, read from a sysfs tree at `sysRoot` with device nodes in `devRoot`
    // (tests lay out copies of both).
    static std::unique_ptr<NVMeDevices> fromSysfs(const std::filesystem::path& sysRoot,
                                                  const std::filesystem::path& devRoot = "/dev");
};

}  // namespace norvo
