/*
 * Turns the binary SMART log of NVMe drives into health records. read() walks the platform's
 * devices, skips those that lack the log or fail to deliver it, and hands the bytes to fromLog(),
 * which picks values at fixed offsets. Serial number and location come from the device listing,
 * not the log, so read() fills them in afterwards.
 */
#include "NorvoCore/Measure/DriveHealth.hpp"

#include "NorvoCore/Foundation/Text.hpp"

namespace norvo {
namespace {

// Checked once up front, this covers the fixed offsets below; the last counter ends at byte 167.
constexpr std::size_t shortestLog = 192;
constexpr double bytesPerDataUnit = 512000;  // a data unit is 1000 blocks of 512 bytes

// Only the lower 8 bytes of a 16-byte counter are kept.
uint64_t counter(std::span<const uint8_t> log, std::size_t at) {
    // The lowest byte comes first: 0x10 0x27 followed by zeros gives 0x2710, or 10000.
    uint64_t value = 0;
    for (std::size_t byte = 0; byte < 8; ++byte) value |= static_cast<uint64_t>(log[at + byte]) << (8 * byte);
    return value;
}

}  // namespace

std::optional<DriveHealth> DriveHealth::fromLog(std::string name, std::span<const uint8_t> log) {
    if (log.size() < shortestLog) return std::nullopt;
    DriveHealth drive;
    drive.name = std::move(name);
    drive.criticalWarning = log[0];
    // Two bytes, low one first: 0x36 0x01 is 310 kelvin, stored as 37 degrees.
    const auto kelvin = static_cast<int64_t>(log[1] | (log[2] << 8));
    if (kelvin != 0) drive.celsius = kelvin - 273;
    drive.availableSpare = log[3];
    drive.spareThreshold = log[4];
    drive.percentUsed = log[5];
    drive.bytesRead = static_cast<double>(counter(log, 32)) * bytesPerDataUnit;
    drive.bytesWritten = static_cast<double>(counter(log, 48)) * bytesPerDataUnit;
    drive.powerCycles = counter(log, 112);
    drive.powerOnHours = counter(log, 128);
    drive.unsafeShutdowns = counter(log, 144);
    drive.mediaErrors = counter(log, 160);
    return drive;
}

std::vector<DriveHealth> DriveHealth::read(NVMeDevices& devices) {
    std::vector<DriveHealth> drives;
    const auto found = devices.devices();
    if (!found) return drives;
    for (const auto& device : *found) {
        if (!device.smartCapable) continue;
        const auto log = devices.smartLog(device);
        if (!log) continue;
        std::string name = device.productName ? std::string(trimmed(*device.productName, " \t")) : std::string("SSD");
        auto drive = fromLog(std::move(name), *log);
        if (!drive) continue;
        if (device.serialNumber) {
            auto serial = std::string(trimmed(*device.serialNumber, " \t"));
            // A serial of nothing but blanks stays absent.
            if (!serial.empty()) drive->serial = std::move(serial);
        }
        if (device.interconnectLocation) drive->isInternal = *device.interconnectLocation == "Internal";
        drives.push_back(std::move(*drive));
    }
    return drives;
}

}  // namespace norvo
