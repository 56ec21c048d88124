// The SCSI devices of the machine, as the external-disk SMART reader needs them: the
// logical units with their identification, their neighbours under the same target, the
// statistics and USB identity around them, and single commands sent with exclusive
// access. Everything the reader decides (which units, which pages, how to judge a
// command's outcome) is its own code; this seam only lists and transports.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvo {

class SCSIDevices {
public:
    struct Device {
        std::string handle;                     // how the platform finds it again
        std::optional<int64_t> peripheralType;  // "Peripheral Device Type" (13: enclosure services, 0: disk)
        std::optional<std::string> vendor;      // "Vendor Identification", as the device gives it
        std::optional<std::string> product;     // "Product Identification", as the device gives it

        bool operator==(const Device&) const = default;
    };

    // The byte counters found below a unit; each may be missing.
    struct Statistics {
        std::optional<uint64_t> bytesRead;
        std::optional<uint64_t> bytesWritten;
    };

    // What became of one command: whether every platform call succeeded, the SCSI status
    // of the task, how many bytes the device sent and the whole buffer.
    struct TaskResult {
        bool delivered = false;
        uint8_t status = 0xFF;
        uint64_t transferred = 0;
        std::vector<uint8_t> buffer;
    };

    // A device opened for exclusive use; closing it ends the exclusive access.
    class Session {
    public:
        virtual ~Session() = default;
        // Sends a six-byte command that reads up to `allocation` bytes from the device.
        virtual TaskResult execute(const std::array<uint8_t, 6>& command, std::size_t allocation,
                                   uint32_t timeoutMilliseconds) = 0;
    };

    virtual ~SCSIDevices() = default;
    // Every logical unit, in the platform's order; nothing when the listing fails.
    virtual std::optional<std::vector<Device>> units() = 0;
    // The units under the same parent as `device` (itself included), in order; nothing
    // when it has no parent.
    virtual std::optional<std::vector<Device>> siblings(const Device& device) = 0;
    // "Statistics" of the unit or of anything below it.
    virtual std::optional<Statistics> statistics(const Device& device) = 0;
    // "USB Serial Number" of the unit or of one of its ancestors.
    virtual std::optional<std::string> usbSerialNumber(const Device& device) = 0;
    // "locationID" of the unit or of one of its ancestors.
    virtual std::optional<uint64_t> locationID(const Device& device) = 0;
    // Opens the unit for commands with exclusive access; null when that is refused.
    virtual std::unique_ptr<Session> openExclusive(const Device& device) = 0;

    // The machine's own devices.
    static SCSIDevices& system();
    // The same, read from a sysfs tree at `sysRoot` with device nodes in `devRoot`
    // (tests lay out copies of both).
    static std::unique_ptr<SCSIDevices> fromSysfs(const std::filesystem::path& sysRoot,
                                                  const std::filesystem::path& devRoot = "/dev");
};

}  // namespace norvo
