/*
 * Turns key names and numbers into 80-byte controller records and back. Reads, writes, key
 * listings and fan lookups funnel into `call`, which encodes the record, hands it to the driver
 * and drops the reply on a driver error or a non-zero result byte. A value takes two exchanges:
 * the key's size and type are asked for first, because the second request must carry the size and
 * the reply is interpreted by that type. Numbers pass through `Value::number` on the way in and
 * `encode` on the way out.
 */
#include "NorvoCore/Fans/SMC.hpp"

#include "NorvoCore/Foundation/Bytes.hpp"
#include "NorvoCore/Foundation/Numbers.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace norvo {
namespace {

// The same selector goes with every exchange; the record's command byte picks the operation.
constexpr uint32_t structMethodSelector = 2;
constexpr uint8_t readCommand = 5;
constexpr uint8_t writeCommand = 6;
constexpr uint8_t keyAtIndexCommand = 8;
constexpr uint8_t keyInfoCommand = 9;
// Equals the length of `Param::bytes`, so a size checked against it can be copied into or out of a
// record without overrunning.
constexpr uint32_t largestDataSize = 32;

// First byte most significant: 0x13, 0x4A gives 19 * 256 + 74 = 4938. The caller must make sure
// that `bytes` holds at least `width` entries.
uint64_t bigEndian(const std::vector<uint8_t>& bytes, std::size_t width) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value * 256 + bytes[i];
    return value;
}

// `value` limited to 0…top, a value that is not a number giving top, then truncated.
uint32_t limitedWhole(double value, uint32_t top) {
    // Tested first because clamping passes a NaN through, and converting that to an integer is
    // undefined. Infinities need no such test: they clamp to 0 or `top`.
    if (std::isnan(value)) return top;
    return static_cast<uint32_t>(std::clamp(value, 0.0, static_cast<double>(top)));
}

}  // namespace

// Each `storeAt` writes as many bytes as its field's type has, so changing a field's type changes
// the layout. Bytes 10-11, 37-39 and 43 belong to no field and stay zero.
std::array<uint8_t, 80> SMC::Param::encoded() const {
    std::array<uint8_t, 80> record{};
    storeAt(record, 0, key);
    storeAt(record, 4, version.major);
    storeAt(record, 5, version.minor);
    storeAt(record, 6, version.build);
    storeAt(record, 7, version.reserved);
    storeAt(record, 8, version.release);
    storeAt(record, 12, powerLimit.version);
    storeAt(record, 14, powerLimit.length);
    storeAt(record, 16, powerLimit.processorLimit);
    storeAt(record, 20, powerLimit.graphicsLimit);
    storeAt(record, 24, powerLimit.memoryLimit);
    storeAt(record, 28, dataSize);
    storeAt(record, 32, dataType);
    storeAt(record, 36, dataAttributes);
    storeAt(record, 40, result);
    storeAt(record, 41, status);
    storeAt(record, 42, command);
    storeAt(record, 44, dataWord);
    std::copy(bytes.begin(), bytes.end(), record.begin() + 48);
    return record;
}

SMC::Param SMC::Param::decoded(const std::array<uint8_t, 80>& record) {
    Param param;
    param.key = loadAt<uint32_t>(record, 0);
    param.version = {loadAt<uint8_t>(record, 4), loadAt<uint8_t>(record, 5), loadAt<uint8_t>(record, 6),
                     loadAt<uint8_t>(record, 7), loadAt<uint16_t>(record, 8)};
    param.powerLimit = {loadAt<uint16_t>(record, 12), loadAt<uint16_t>(record, 14), loadAt<uint32_t>(record, 16),
                        loadAt<uint32_t>(record, 20), loadAt<uint32_t>(record, 24)};
    param.dataSize = loadAt<uint32_t>(record, 28);
    param.dataType = loadAt<uint32_t>(record, 32);
    param.dataAttributes = record[36];
    param.result = record[40];
    param.status = record[41];
    param.command = record[42];
    param.dataWord = loadAt<uint32_t>(record, 44);
    std::copy_n(record.begin() + 48, param.bytes.size(), param.bytes.begin());
    return param;
}

// Bytes beyond the type's width are ignored. Apart from "flt ", multi-byte types are read most
// significant byte first. "fpe2" counts quarters, so 0x13, 0x4A is 4938 * 0.25 = 1234.5. "sp78" is
// signed and counts 1/256ths: 0x19, 0x40 is 25.25, and 0xFF, 0x80 is -0.5, which is why it goes
// through `int16_t`.
std::optional<double> SMC::Value::number() const {
    const auto need = [&](std::size_t count) { return bytes.size() >= count; };
    if (type == "flt " && need(4)) {  // little-endian, the controller's native order
        const uint32_t bits = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
        return std::bit_cast<float>(bits);
    }
    if ((type == "ui8 " || type == "flag") && need(1)) return bytes[0];
    if (type == "ui16" && need(2)) return static_cast<double>(bigEndian(bytes, 2));
    if (type == "ui32" && need(4)) return static_cast<double>(bigEndian(bytes, 4));
    if (type == "fpe2" && need(2)) return static_cast<double>(bigEndian(bytes, 2)) * 0.25;
    if (type == "sp78" && need(2))
        return static_cast<int16_t>(static_cast<uint16_t>(bigEndian(bytes, 2))) * 0.00390625;
    return std::nullopt;
}

// A null driver is accepted: `call` then fails, and with it every operation that needs an
// exchange.
SMC::SMC(std::shared_ptr<SMCDriver> driver) : driver_(std::move(driver)) {}

std::shared_ptr<SMC> SMC::open() {
    auto driver = openSMCDriver();
    // Covers both a failed open and a successful one that holds a null driver.
    if (!driver || !*driver) return nullptr;
    return std::make_shared<SMC>(std::move(*driver));
}

// "F0Ac" packs to 0x46304163. A shorter name fills only the low bytes, and an empty one gives 0.
uint32_t SMC::packKey(std::string_view key) {
    uint32_t value = 0;
    for (const char c : key.substr(0, 4)) value = value * 256 + static_cast<uint8_t>(c);
    return value;
}

// 0x75693820 gives "ui8 ", its trailing blank kept because the type comparisons expect four
// characters.
std::string SMC::typeName(uint32_t code) {
    std::string name;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<uint8_t>(code >> shift);
        if (byte >= 0x80) return "????";
        name.push_back(static_cast<char>(byte));
    }
    return name;
}

std::optional<SMC::Param> SMC::call(const Param& input) const {
    if (!driver_) return std::nullopt;
    std::array<uint8_t, 80> output{};
    if (driver_->call(structMethodSelector, input.encoded(), output) != 0) return std::nullopt;
    Param param = Param::decoded(output);
    // The driver can succeed while the controller refuses, so both outcomes are checked before a
    // reply counts.
    if (param.result != 0) return std::nullopt;
    return param;
}

std::optional<SMC::KeyInfo> SMC::keyInfo(std::string_view key) const {
    Param input;
    input.key = packKey(key);
    input.command = keyInfoCommand;
    const auto output = call(input);
    if (!output) return std::nullopt;
    return KeyInfo{output->dataSize, output->dataType, output->dataAttributes};
}

std::optional<SMC::Value> SMC::read(std::string_view key) const {
    const auto info = keyInfo(key);
    // The size comes from the controller. The upper bound keeps the copy below inside the reply's
    // 32 bytes, and a key without data is treated as unreadable.
    if (!info || info->dataSize < 1 || info->dataSize > largestDataSize) return std::nullopt;
    Param input;
    input.key = packKey(key);
    input.dataSize = info->dataSize;
    input.command = readCommand;
    const auto output = call(input);
    if (!output) return std::nullopt;
    // The type is taken from the key info, not from the read reply.
    return Value{typeName(info->dataType),
                 std::vector<uint8_t>(output->bytes.begin(), output->bytes.begin() + info->dataSize)};
}

std::optional<double> SMC::number(std::string_view key) const {
    const auto value = read(key);
    return value ? value->number() : std::nullopt;
}

bool SMC::write(std::string_view key, const std::vector<uint8_t>& bytes) const {
    const auto info = keyInfo(key);
    // An exact match is required, so a value is neither padded nor cut; the second bound protects
    // the copy into the record's 32 bytes.
    if (!info || bytes.size() != info->dataSize || bytes.size() > largestDataSize) return false;
    Param input;
    input.key = packKey(key);
    input.dataSize = info->dataSize;
    input.command = writeCommand;
    std::copy(bytes.begin(), bytes.end(), input.bytes.begin());
    return call(input).has_value();
}

bool SMC::write(std::string_view key, std::initializer_list<uint8_t> bytes) const {
    // Building a vector selects the raw-byte overload; passing the list on would call this one
    // again.
    return write(key, std::vector<uint8_t>(bytes));
}

std::optional<std::vector<uint8_t>> SMC::encode(std::string_view type, double value) {
    if (type == "flt ") {
        // Beyond the range of a float the conversion gives an infinity, never undefined behaviour.
        float single = 0;
        if (std::isnan(value)) single = std::numeric_limits<float>::quiet_NaN();
        else if (std::fabs(value) > std::numeric_limits<float>::max())
            single = value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
        else single = static_cast<float>(value);
        // Low byte first, mirroring `number`: 1000 is 0x447A0000 and goes out as 00 00 7A 44.
        const auto bits = std::bit_cast<uint32_t>(single);
        return std::vector<uint8_t>{static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                                    static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
    }
    if (type == "fpe2") {
        // An unsigned 16-bit count of quarters: the whole range, so fans faster than
        // 4095.75 rpm can be asked for their speed.
        const uint32_t quarters = limitedWhole(value * 4, 65535);
        return std::vector<uint8_t>{static_cast<uint8_t>(quarters >> 8), static_cast<uint8_t>(quarters)};
    }
    // 300 is sent as 255, -3 as 0 and 1.9 as 1.
    if (type == "ui8 " || type == "flag") return std::vector<uint8_t>{static_cast<uint8_t>(limitedWhole(value, 255))};
    return std::nullopt;
}

// Reads the key first to learn its type, so a successful write costs four exchanges. "ui16",
// "ui32" and "sp78" can be read as numbers but have no encoding here, so writing them returns
// false.
bool SMC::write(std::string_view key, double value) const {
    const auto current = read(key);
    if (!current) return false;
    const auto bytes = encode(current->type, value);
    return bytes && write(key, *bytes);
}

std::optional<std::string> SMC::keyAtIndex(uint32_t index) const {
    Param input;
    input.command = keyAtIndexCommand;
    input.dataWord = index;
    const auto output = call(input);
    if (!output) return std::nullopt;
    return typeName(output->key);
}

std::vector<std::string> SMC::allKeys() const {
    std::vector<std::string> keys;
    const auto count = number("#KEY");
    if (!count || !std::isfinite(*count) || *count < 0) return keys;
    // Indexes are 32-bit: a count beyond them cannot address more keys.
    const uint64_t whole = std::min<uint64_t>(truncateToUInt64(*count), uint64_t{1} << 32);
    // The counter is 64-bit because `whole` may be 2^32, which a 32-bit one would never reach. An
    // index that fails is skipped, so the list can be shorter than the count.
    for (uint64_t index = 0; index < whole; ++index)
        if (auto key = keyAtIndex(static_cast<uint32_t>(index))) keys.push_back(std::move(*key));
    return keys;
}

// Only the current speed decides whether the fan exists. Missing limits become 0, while a missing
// target stays absent.
std::optional<FanInfo> SMC::fan(int64_t index) const {
    const std::string prefix = "F" + std::to_string(index);
    const auto rpm = number(prefix + "Ac");
    if (!rpm) return std::nullopt;
    FanInfo fan;
    fan.id = index;
    fan.rpm = *rpm;
    fan.minRPM = number(prefix + "Mn").value_or(0);
    fan.maxRPM = number(prefix + "Mx").value_or(0);
    fan.targetRPM = number(prefix + "Tg");
    // The same mode key the fan engine writes: controllers that have "F<i>md" keep the
    // mode there, and "F<i>Md" would report such a fan automatic while it is held manual.
    const auto lowerMode = read(prefix + "md");
    // "Md" is asked only when "md" cannot be read; an "md" without a numeric type gives false, as
    // does a missing mode or a value other than 1.
    fan.manual = (lowerMode ? lowerMode->number() : number(prefix + "Md")) == 1.0;
    return fan;
}

}  // namespace norvo
