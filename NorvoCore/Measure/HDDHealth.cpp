/*
 * Finds disks behind USB enclosures, reads two diagnostic pages from them over SCSI and turns
 * these into a health reading. scan() drives the work: unit() identifies the disk, the caller's
 * shouldRead decides whether to go on, readPages() fetches the raw bytes and reading() interprets
 * them through status() and attributes(). Failures are passed along as absent values, so one
 * enclosure that doesn't answer is skipped and the scan continues. The before-values stay absent
 * here; until a caller sets them, neither growth test can be true.
 */
#include "NorvoCore/Measure/HDDHealth.hpp"

#include "NorvoCore/Foundation/Text.hpp"

#include <array>
#include <charconv>

namespace norvo {
namespace {

constexpr int64_t enclosureServices = 13;
constexpr int64_t directAccess = 0;
constexpr uint8_t receiveDiagnosticResults = 0x1C;
constexpr uint8_t pageCodeValid = 0x01;
constexpr uint8_t statusPage = 0x84;
constexpr uint8_t attributePage = 0x85;
constexpr std::size_t statusPageLength = 16;
constexpr std::size_t attributePageLength = 520;
constexpr uint32_t commandTimeoutMilliseconds = 10000;
constexpr uint8_t taskStatusGood = 0;
constexpr std::size_t attributeSlots = 30;

uint16_t bigEndian16(std::span<const uint8_t> bytes, std::size_t at) {
    return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::optional<uint64_t> rawOf(const std::vector<HDDHealth::ATAAttribute>& attributes, uint8_t id) {
    // The first row with the id wins, even if the list holds it twice.
    for (const auto& attribute : attributes)
        if (attribute.id == id) return attribute.raw;
    return std::nullopt;
}

std::optional<uint64_t> low32(std::optional<uint64_t> raw) {
    if (!raw) return std::nullopt;
    // Drops the upper 16 bits of the 48-bit raw value: 0x000100000005 becomes 5.
    return *raw & 0xFFFF'FFFFull;
}

// Rejects placeholders that could be the same on several enclosures and so couldn't tell them
// apart: an empty text, "BLANK", or nothing but zeros such as "0000".
bool usableSerial(const std::string& serial) {
    if (serial.empty() || serial == "BLANK") return false;
    return serial.find_first_not_of('0') != std::string::npos;
}

std::string lowerHex(uint64_t value) {
    // A 64-bit value needs at most 16 hex digits, so the conversion can't run out of room. It adds
    // no terminator or leading zeros, hence the range built from the end pointer.
    char digits[17];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    return {digits, end};
}

// One RECEIVE DIAGNOSTIC RESULTS command: the bytes the device sent, when it answered
// with status GOOD and sent anything at all.
std::optional<std::vector<uint8_t>> receiveDiagnostic(SCSIDevices::Session& session, uint8_t page,
                                                      std::size_t allocation) {
    // The allocation length goes in high byte first: 520 is 0x0208, sent as 0x02 and 0x08.
    const std::array<uint8_t, 6> command{receiveDiagnosticResults,
                                         pageCodeValid,
                                         page,
                                         static_cast<uint8_t>(allocation >> 8),
                                         static_cast<uint8_t>(allocation & 0xFF),
                                         0x00};
    auto result = session.execute(command, allocation, commandTimeoutMilliseconds);
    if (!result.delivered || result.status != taskStatusGood || result.transferred == 0) return std::nullopt;
    // Takes the smaller of the reported count and the buffer size, so the resize can shorten the
    // buffer but never pad it with bytes the device didn't send.
    const std::size_t count =
        result.transferred < result.buffer.size() ? static_cast<std::size_t>(result.transferred) : result.buffer.size();
    result.buffer.resize(count);
    return std::move(result.buffer);
}

}  // namespace

// The id member is declared before the name and is therefore initialised first; it must copy the
// name before the next initialiser moves it away. Swapping the two declarations would leave a
// fallback id taken from a moved-from string.
HDDHealth::HDDHealth(std::optional<std::string> id, std::string name, std::optional<bool> passed,
                     const std::vector<ATAAttribute>& attributes, Date date)
    : id(id ? std::move(*id) : name), name(std::move(name)), passed(passed), date(date) {
    reallocated = low32(rawOf(attributes, 5));
    pending = low32(rawOf(attributes, 197));
    uncorrectable = low32(rawOf(attributes, 198));
    crcErrors = low32(rawOf(attributes, 199));
    if (const auto raw = rawOf(attributes, 194)) {
        // Only the lowest byte is taken as degrees: raw 0x002D00120025 gives 0x25, or 37. Values
        // outside 1 to 99 leave the temperature absent.
        const auto lowest = static_cast<int64_t>(*raw & 0xFF);
        if (lowest >= 1 && lowest <= 99) celsius = lowest;
    }
    powerOnHours = low32(rawOf(attributes, 9));
    powerCycles = low32(rawOf(attributes, 12));
}

bool HDDHealth::reallocatedGrew() const {
    // Without an earlier reading there is no growth, however high the count is.
    return reallocated && reallocatedBefore && *reallocatedBefore < *reallocated;
}

bool HDDHealth::crcGrew() const { return crcErrors && crcErrorsBefore && *crcErrorsBefore < *crcErrors; }

bool HDDHealth::failing() const {
    // An absent self-assessment doesn't equal false, so it doesn't count as a failure. Absent
    // counts are taken as 0.
    return passed == false || pending.value_or(0) > 0 || uncorrectable.value_or(0) > 0 || reallocatedGrew();
}

// A steady count of reallocated sectors only warns, while a rising one fails: 8 before and 8 now
// is a warning, 8 before and 9 now is failing. CRC errors warn only when they have grown, not for
// being above 0.
bool HDDHealth::warning() const { return !failing() && (reallocated.value_or(0) > 0 || crcGrew()); }

bool HDDHealth::unknown() const {
    // Applies when no problem was found but one of the four main values is missing, so at most one
    // of failing, warning and unknown holds.
    return !failing() && !warning() && (!passed || !reallocated || !pending || !uncorrectable);
}

std::optional<bool> HDDHealth::status(std::span<const uint8_t> page84) {
    // Bytes 2 and 3 hold the length of what follows the 4-byte header; 3 more bytes reach index 6,
    // the last one read here.
    if (page84.size() < 7 || page84[0] != statusPage || bigEndian16(page84, 2) < 3) return std::nullopt;
    // The disk's answer to SMART RETURN STATUS: LBA High, then LBA Mid.
    if (page84[5] == 0xC2 && page84[6] == 0x4F) return true;
    if (page84[5] == 0x2C && page84[6] == 0xF4) return false;
    return std::nullopt;
}

std::optional<std::vector<HDDHealth::ATAAttribute>> HDDHealth::attributes(std::span<const uint8_t> page85) {
    // The same rule for the table: 4 header bytes plus 516 make the 520 bytes that the loops below
    // rely on.
    if (page85.size() < attributePageLength || page85[0] != attributePage || bigEndian16(page85, 2) < 516)
        return std::nullopt;
    // The 512-byte SMART data structure ends with a checksum byte that makes it sum to 0.
    unsigned sum = 0;
    // The 512 bytes start at index 8, after the headers. A damaged page would otherwise yield
    // believable but wrong counts.
    for (std::size_t i = 8; i < 520; ++i) sum += page85[i];
    if (sum % 256 != 0) return std::nullopt;

    std::vector<ATAAttribute> table;
    std::array<bool, 256> seen{};
    for (std::size_t slot = 0; slot < attributeSlots; ++slot) {
        // Rows are 12 bytes long and start after a 2-byte field at index 8: slot 0 is at 10, slot
        // 1 at 22, and the last at 358.
        const std::size_t at = 10 + 12 * slot;
        const uint8_t id = page85[at];
        // Id 0 marks an unused slot, which may lie between used ones, so the loop goes on instead
        // of stopping.
        if (id == 0 || seen[id]) continue;
        seen[id] = true;
        ATAAttribute attribute;
        attribute.id = id;
        attribute.flags = static_cast<uint16_t>(page85[at + 1] | (page85[at + 2] << 8));
        attribute.value = page85[at + 3];
        attribute.worst = page85[at + 4];
        // The raw value is stored low byte first, in bytes 5 to 10 of the row.
        for (std::size_t byte = 0; byte < 6; ++byte)
            attribute.raw |= static_cast<uint64_t>(page85[at + 5 + byte]) << (8 * byte);
        table.push_back(attribute);
    }
    return table;
}

std::string HDDHealth::displayName(const std::optional<std::string>& vendor,
                                   const std::optional<std::string>& product) {
    std::string name;
    for (const auto* part : {&vendor, &product}) {
        if (!*part) continue;
        const std::string text(trimmed(**part, asciiWhitespace));
        if (text.empty()) continue;
        if (!name.empty()) name += ' ';
        name += text;
    }
    return name;
}

std::optional<HDDHealth::Unit> HDDHealth::unit(const SCSIDevices::Device& enclosure, SCSIDevices& devices) {
    const auto children = devices.siblings(enclosure);
    if (!children) return std::nullopt;
    // Points into the children list, which has to stay alive until the end of the function.
    const SCSIDevices::Device* disk = nullptr;
    for (const auto& child : *children) {
        if (child.peripheralType == directAccess) {
            disk = &child;
            break;
        }
    }
    if (!disk) return std::nullopt;

    const std::string name = displayName(disk->vendor, disk->product);
    if (name.empty()) return std::nullopt;

    Unit unit;
    unit.name = name;
    // A missing half counts as 0, but with no statistics at all the activity stays absent, so
    // unknown is not mistaken for idle.
    if (const auto statistics = devices.statistics(*disk))
        unit.activity = statistics->bytesRead.value_or(0) + statistics->bytesWritten.value_or(0);  // wraps

    const auto serial = devices.usbSerialNumber(enclosure);
    const std::string serialText(serial ? trimmed(*serial, asciiWhitespace) : std::string_view());
    // The id uses the best source available: the serial, then name and USB location in hex such as
    // "Disk@14200000", then the name alone. The location id changes when the enclosure is plugged
    // in elsewhere, and two equal disks can share the last form.
    if (serial && usableSerial(serialText)) unit.id = serialText;
    else if (const auto location = devices.locationID(enclosure)) unit.id = name + "@" + lowerHex(*location);
    else unit.id = name;
    return unit;
}

std::optional<std::pair<std::vector<uint8_t>, std::optional<std::vector<uint8_t>>>> HDDHealth::readPages(
    const SCSIDevices::Device& enclosure, SCSIDevices& devices) {
    const auto session = devices.openExclusive(enclosure);  // closing it ends the exclusive access
    if (!session) return std::nullopt;
    // The self-assessment page is required, while a failed table page is passed on as absent. Both
    // are read in one session.
    auto page84 = receiveDiagnostic(*session, statusPage, statusPageLength);
    if (!page84) return std::nullopt;
    auto page85 = receiveDiagnostic(*session, attributePage, attributePageLength);
    return std::pair{std::move(*page84), std::move(page85)};
}

std::optional<HDDHealth> HDDHealth::reading(const Unit& unit, std::span<const uint8_t> page84,
                                            std::optional<std::span<const uint8_t>> page85, Date date) {
    const auto passed = status(page84);
    if (page85) {
        if (const auto table = attributes(*page85)) return HDDHealth(unit.id, unit.name, passed, *table, date);
    }
    // Without a usable table, only a reported failure is worth a reading; a pass or an unclear
    // answer gives none, so it can't appear as a disk without counts.
    if (passed == false) return HDDHealth(unit.id, unit.name, false, {}, date);
    return std::nullopt;
}

HDDHealth::ScanResult HDDHealth::scan(Date now, const std::function<bool(const Unit&)>& shouldRead,
                                      SCSIDevices& devices) {
    ScanResult result;
    const auto nubs = devices.units();
    if (!nubs) return result;
    // From here on an empty list means that nothing was found, as opposed to a listing that
    // failed.
    result.units.emplace();
    for (const auto& nub : *nubs) {
        if (nub.peripheralType != enclosureServices) continue;
        if (!nub.vendor || trimmed(*nub.vendor, asciiWhitespace) != "WD") continue;
        const auto found = unit(nub, devices);
        if (!found) continue;
        // The unit is listed before the choice to read it, so disks that are skipped or don't
        // answer still appear.
        result.units->push_back(*found);
        if (!shouldRead(*found)) continue;
        const auto pages = readPages(nub, devices);
        if (!pages) continue;
        std::optional<std::span<const uint8_t>> page85;
        // The span borrows from pages, which lives until the end of this pass through the loop.
        if (pages->second) page85 = std::span<const uint8_t>(*pages->second);
        if (auto reading = HDDHealth::reading(*found, pages->first, page85, now))
            result.readings.push_back(std::move(*reading));
    }
    return result;
}

}  // namespace norvo
