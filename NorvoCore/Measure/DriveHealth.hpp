// Health of the NVMe drives, read from each drive's SMART / Health Information log.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Platform/NVMeDevices.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace norvo {

struct DriveHealth {
    std::string name;                // product name, or "SSD" when the drive gives none
    std::optional<std::string> serial;
    std::optional<int64_t> celsius;  // composite temperature; absent when the log says 0 kelvin
    int64_t percentUsed = 0;         // endurance used; may exceed 100
    int64_t availableSpare = 0;
    int64_t spareThreshold = 0;
    uint64_t powerCycles = 0;
    uint64_t powerOnHours = 0;
    uint64_t unsafeShutdowns = 0;
    uint64_t mediaErrors = 0;
    double bytesRead = 0;
    double bytesWritten = 0;
    int64_t criticalWarning = 0;     // the critical-warning bit field
    std::optional<bool> isInternal;  // absent when the platform does not say where it sits

    // Parses a log page; a page shorter than 192 bytes gives nothing. `serial` and
    // `isInternal` start absent.
    static std::optional<DriveHealth> fromLog(std::string name, std::span<const uint8_t> log);

    // Every drive that offers the log and whose page reads, in the platform's order.
    static std::vector<DriveHealth> read(NVMeDevices& devices = NVMeDevices::system());

    // The drive's own quick test.
    bool failing() const { return criticalWarning != 0 || availableSpare < spareThreshold || mediaErrors != 0; }

    bool operator==(const DriveHealth&) const = default;

    NORVO_CODING(DriveHealth, name, serial, celsius, percentUsed, availableSpare, spareThreshold, powerCycles,
                 powerOnHours, unsafeShutdowns, mediaErrors, bytesRead, bytesWritten, criticalWarning, isInternal)
};

}  // namespace norvo
