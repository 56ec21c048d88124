// SMART readings of external SATA disks in USB enclosures. Enclosures whose bridge
// calls itself "WD" present an enclosure-services device that hands out two diagnostic
// pages: the disk's SMART self-assessment (0x84) and its SMART attribute table (0x85).
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Platform/SCSIDevices.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace norvo {

struct HDDHealth {
    // One row of the SMART attribute table.
    struct ATAAttribute {
        uint8_t id = 0;
        uint16_t flags = 0;
        uint8_t value = 0;  // normalised current value
        uint8_t worst = 0;
        uint64_t raw = 0;   // the 48-bit raw value

        bool operator==(const ATAAttribute&) const = default;
    };

    // One readable enclosure.
    struct Unit {
        std::string id;
        std::string name;
        std::optional<uint64_t> activity;  // bytes read plus written so far, when known

        bool operator==(const Unit&) const = default;
    };

    struct ScanResult {
        std::optional<std::vector<Unit>> units;  // absent only when the device listing failed
        std::vector<HDDHealth> readings;
    };

    std::string id;
    std::string name;
    std::optional<bool> passed;  // SMART self-assessment: false = threshold exceeded
    std::optional<uint64_t> reallocated;
    std::optional<uint64_t> pending;
    std::optional<uint64_t> uncorrectable;
    std::optional<uint64_t> crcErrors;
    std::optional<int64_t> celsius;
    std::optional<uint64_t> powerOnHours;
    std::optional<uint64_t> powerCycles;
    Date date;
    std::optional<uint64_t> reallocatedBefore;  // of the previous reading of this disk
    std::optional<uint64_t> crcErrorsBefore;

    HDDHealth() = default;
    // A reading from an attribute list: the first row of each id counts. The id falls
    // back to the name when absent; both before-values start absent.
    HDDHealth(std::optional<std::string> id, std::string name, std::optional<bool> passed,
              const std::vector<ATAAttribute>& attributes, Date date);

    bool reallocatedGrew() const;
    bool crcGrew() const;
    bool failing() const;
    bool warning() const;
    bool unknown() const;

    // Lists the enclosures and reads the pages of those that `shouldRead` picks.
    static ScanResult scan(Date now, const std::function<bool(const Unit&)>& shouldRead,
                           SCSIDevices& devices = SCSIDevices::system());
    // The self-assessment of page 0x84, when the page is usable and gives a known answer.
    static std::optional<bool> status(std::span<const uint8_t> page84);
    // The attribute table of page 0x85, when the page is usable.
    static std::optional<std::vector<ATAAttribute>> attributes(std::span<const uint8_t> page85);
    // The unit of one enclosure-services device.
    static std::optional<Unit> unit(const SCSIDevices::Device& enclosure, SCSIDevices& devices);
    // Pages 0x84 and (when it could be read) 0x85 of one enclosure-services device.
    static std::optional<std::pair<std::vector<uint8_t>, std::optional<std::vector<uint8_t>>>> readPages(
        const SCSIDevices::Device& enclosure, SCSIDevices& devices);
    // A disk's display name: the vendor and product texts trimmed, the empty ones
    // dropped, the rest joined with one space, vendor first.
    static std::string displayName(const std::optional<std::string>& vendor, const std::optional<std::string>& product);
    // The reading that the pages give, if any.
    static std::optional<HDDHealth> reading(const Unit& unit, std::span<const uint8_t> page84,
                                            std::optional<std::span<const uint8_t>> page85, Date date);

    bool operator==(const HDDHealth&) const = default;

    NORVO_CODING(HDDHealth, id, name, passed, reallocated, pending, uncorrectable, crcErrors, celsius, powerOnHours,
                 powerCycles, date, reallocatedBefore, crcErrorsBefore)
};

}  // namespace norvo
