// The machine's block-storage devices with the raw properties the external-disk watch
// reads, and what lies under a mounted file system; naming and choosing are the library's
// own code.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvo {

class BlockDevices {
public:
    struct Device {
        std::string handle;                               // how the platform reaches it
        std::optional<std::string> interconnectLocation;  // "Physical Interconnect Location": "External", "Internal"
        std::optional<std::string> interconnect;          // "Physical Interconnect": "USB", ...
        std::optional<bool> nvmeSMARTCapable;             // "NVMe SMART Capable"
        std::optional<std::string> vendorName;            // "Vendor Name", untrimmed
        std::optional<std::string> productName;           // "Product Name", untrimmed

        bool operator==(const Device&) const = default;
    };

    // What a mounted file system is stored on.
    struct Backing {
        bool diskImage = false;  // a file of another file system, attached as a disk
        bool encrypted = false;  // an encrypted medium, decrypted on the fly

        bool operator==(const Backing&) const = default;
    };

    virtual ~BlockDevices() = default;
    // Every block-storage device, in the platform's order; nothing when the listing fails.
    virtual std::optional<std::vector<Device>> devices() = 0;
    // What lies under the file system mounted at `mountPoint`, through every layer stacked
    // on it; neither flag when that cannot be told.
    virtual Backing backing(const std::string& mountPoint) {
        (void)mountPoint;
        return {};
    }

    // The machine's own devices.
    static BlockDevices& system();
    // The same, read from a sysfs tree at `sysRoot` (tests lay out copies of it).
    static std::unique_ptr<BlockDevices> fromSysfs(const std::filesystem::path& sysRoot);
};

}  // namespace norvo
