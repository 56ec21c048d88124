/*
 * Emulates an SMC in memory: a table of four-character keys, each with a type and raw bytes,
 * queried through 80-byte records. parse() fills the table from JSON, turning numbers into bytes
 * by the key's type, and call() serves key information, read, write and key-at-index requests from
 * it. Names and types are held as 32-bit codes, so records and table compare as plain numbers. One
 * lock guards a table in use: setKey(), removeKey(), key() and call() take it, while lookup() and
 * index() expect it to be held.
 */
#include "NorvoCore/Platform/EmulatedSMC.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Json.hpp"
#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Foundation/Text.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace norvo {
namespace {

// The controller reads the record on its own, as the firmware would: the library's
// layout is then checked against an independent reader.
constexpr std::size_t keyAt = 0;
constexpr std::size_t dataSizeAt = 28;
constexpr std::size_t dataTypeAt = 32;
constexpr std::size_t attributesAt = 36;
constexpr std::size_t resultAt = 40;
constexpr std::size_t commandAt = 42;
constexpr std::size_t dataWordAt = 44;
constexpr std::size_t bytesAt = 48;
// The bytes fill the record to its end: 48 + 32 = 80.
constexpr std::size_t bytesCapacity = 32;

constexpr uint8_t firmwareReadCommand = 5;
constexpr uint8_t firmwareWriteCommand = 6;
constexpr uint8_t firmwareKeyAtIndexCommand = 8;
constexpr uint8_t firmwareKeyInfoCommand = 9;

constexpr uint8_t readableAttribute = 0x80;
constexpr uint8_t writableAttribute = 0x40;

uint32_t loadWord(const std::array<uint8_t, 80>& record, std::size_t at) {
    uint32_t value = 0;
    // Words are in the host's byte order, unlike whole-number key values, which are big-endian.
    // memcpy needs no alignment.
    std::memcpy(&value, record.data() + at, sizeof value);
    return value;
}

void storeWord(std::array<uint8_t, 80>& record, std::size_t at, uint32_t value) {
    std::memcpy(record.data() + at, &value, sizeof value);
}

std::vector<uint8_t> bigEndianBytes(uint64_t value, int width) {
    std::vector<uint8_t> bytes(static_cast<std::size_t>(width));
    // Filled from the last byte backwards: 300 in width 2 gives 01 2C. Higher bytes of the value
    // are dropped, which is what makes a negative number come out as two's complement.
    for (int i = width - 1; i >= 0; --i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<uint8_t>(value & 0xFF);
        value >>= 8;
    }
    return bytes;
}

// `bytes` must hold at least `width` entries; decode() checks that before it calls.
uint64_t readBigEndian(const std::vector<uint8_t>& bytes, std::size_t width) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value * 256 + bytes[i];
    return value;
}

// The whole number `value` × `scale` when it lies in [low, high]; otherwise nothing.
std::optional<int64_t> scaledWhole(double value, double scale, double low, double high) {
    // The limits apply after scaling. For "fpe2", 1.25 × 4 = 5 is taken, while 1.3 × 4 = 5.2 is
    // not whole and is refused rather than rounded.
    const double scaled = value * scale;
    if (!std::isfinite(scaled) || std::trunc(scaled) != scaled || scaled < low || scaled > high) return std::nullopt;
    return static_cast<int64_t>(scaled);
}

// "0aFF" gives 0A FF. An odd length or a character that is no hex digit gives nothing, while an
// empty text gives an empty list, which parse() refuses itself.
std::optional<std::vector<uint8_t>> fromHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int value = 0;
        for (const char c : text.substr(i, 2)) {
            int digit = -1;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            if (digit < 0) return std::nullopt;
            value = value * 16 + digit;
        }
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return bytes;
}

bool isFourCharacters(std::string_view text) {
    if (text.size() != 4) return false;
    // Bytes from 0x80 up are refused whether char is signed (below 0x20) or unsigned (above 0x7E).
    // A blank is allowed, as in "ui8 ".
    for (const char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

}  // namespace

// Packs the first four characters, the first one highest: "ui8 " becomes 0x75693820. Codes of
// four-character names therefore sort as the names do, and characters after the fourth are
// ignored.
uint32_t EmulatedSMC::code(std::string_view name) {
    uint32_t value = 0;
    for (const char c : name.substr(0, 4)) value = value * 256 + static_cast<uint8_t>(c);
    return value;
}

// Gives nothing both for a type that has no number form and for a number that does not fit;
// parse() tells the two apart.
std::optional<std::vector<uint8_t>> EmulatedSMC::encode(std::string_view type, double value) {
    if (type == "flt ") {
        if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max()) return std::nullopt;
        const auto bits = std::bit_cast<uint32_t>(static_cast<float>(value));
        // Low byte first, unlike the other types: 1.0 is 0x3F800000 and becomes 00 00 80 3F.
        return std::vector<uint8_t>{static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                                    static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
    }
    struct Form {
        std::string_view type;
        double scale, low, high;
        int width;
    };
    // Limits are in scaled units: "fpe2" reaches 65535 / 4 = 16383.75, and "sp78" runs from -128
    // to 32767 / 256 = 127.99609375. An "sp78" of -1.5 is -1.5 × 256 = -384, stored as FE 80.
    static constexpr Form forms[] = {
        {"ui8 ", 1, 0, 255, 1},    {"flag", 1, 0, 255, 1},         {"ui16", 1, 0, 65535, 2},
        {"ui32", 1, 0, 4294967295.0, 4}, {"fpe2", 4, 0, 65535, 2}, {"sp78", 256, -32768, 32767, 2},
    };
    for (const auto& form : forms) {
        if (form.type != type) continue;
        const auto whole = scaledWhole(value, form.scale, form.low, form.high);
        if (!whole) return std::nullopt;
        // Two's complement for the signed type: the low bytes of the 64-bit value.
        return bigEndianBytes(static_cast<uint64_t>(*whole), form.width);
    }
    return std::nullopt;
}

// The inverse of encode(). Bytes beyond the type's width are ignored; too few bytes or an unknown
// type give nothing.
std::optional<double> EmulatedSMC::decode(uint32_t type, const std::vector<uint8_t>& bytes) {
    const auto need = [&](std::size_t count) { return bytes.size() >= count; };
    if (type == code("flt ") && need(4)) {
        const uint32_t bits = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
        return std::bit_cast<float>(bits);
    }
    if ((type == code("ui8 ") || type == code("flag")) && need(1)) return bytes[0];
    if (type == code("ui16") && need(2)) return static_cast<double>(readBigEndian(bytes, 2));
    if (type == code("ui32") && need(4)) return static_cast<double>(readBigEndian(bytes, 4));
    if (type == code("fpe2") && need(2)) return static_cast<double>(readBigEndian(bytes, 2)) / 4;
    // The cast to int16_t brings the sign back: FE 80 is read as 65152, becomes -384, and gives
    // -1.5.
    if (type == code("sp78") && need(2))
        return static_cast<int16_t>(static_cast<uint16_t>(readBigEndian(bytes, 2))) / 256.0;
    return std::nullopt;
}

std::expected<std::shared_ptr<EmulatedSMC>, std::string> EmulatedSMC::load(const std::filesystem::path& file) {
    const auto text = readFile(file);
    if (!text) return std::unexpected(file.string() + ": cannot be read");
    return parse(*text, file.string());
}

// Stops at the first problem and names the source in the error. The table is handed out only when
// every entry has passed, so a half-filled one never gets out.
std::expected<std::shared_ptr<EmulatedSMC>, std::string> EmulatedSMC::parse(std::string_view text,
                                                                               const std::string& source) {
    const auto fail = [&](const std::string& why) { return std::unexpected(source + ": " + why); };
    const auto json = parseJson(text);
    if (!json) return fail("not a JSON text");
    if (!json->is_object() || !json->contains("keys") || !(*json)["keys"].is_object())
        return fail("needs an object \"keys\" of key names to key entries");

    auto smc = std::make_shared<EmulatedSMC>();
    for (const auto& [name, entry] : (*json)["keys"].items()) {
        const auto failKey = [&](const std::string& why) { return fail("key " + inQuotes(name) + ": " + why); };
        if (!isFourCharacters(name)) return failKey("a key name is four ASCII characters");
        if (!entry.is_object()) return failKey("needs an object with \"type\" and \"value\" or \"bytes\"");
        for (const auto& [field, ignored] : entry.items())
            if (field != "type" && field != "value" && field != "bytes" && field != "writable" && field != "needsFtst")
                return failKey("unknown field " + inQuotes(field));

        const auto type = entry.find("type");
        if (type == entry.end() || !type->is_string() || !isFourCharacters(type->get_ref<const std::string&>()))
            return failKey("\"type\" must be a text of four ASCII characters, such as \"ui8 \"");
        const std::string& typeText = type->get_ref<const std::string&>();

        Key key;
        key.type = code(typeText);
        const auto value = entry.find("value");
        const auto bytes = entry.find("bytes");
        // Equal means that both are missing or both are present, so exactly one of them is
        // required.
        if ((value == entry.end()) == (bytes == entry.end())) return failKey("needs either \"value\" or \"bytes\"");
        if (value != entry.end()) {
            if (!value->is_number()) return failKey("\"value\" must be a number");
            const auto encoded = encode(typeText, value->get<double>());
            if (!encoded) {
                // Zero fits each type that takes numbers, so when even 0 fails, the type is the
                // cause and not the value.
                if (!encode(typeText, 0)) return failKey("type " + inQuotes(typeText) + " takes \"bytes\", not \"value\"");
                return failKey("\"value\" " + shortestText(value->get<double>()) + " does not fit type " +
                               inQuotes(typeText));
            }
            key.bytes = *encoded;
        } else {
            const auto decoded = bytes->is_string() ? fromHex(bytes->get_ref<const std::string&>()) : std::nullopt;
            if (!decoded || decoded->empty() || decoded->size() > bytesCapacity)
                return failKey("\"bytes\" must be hex text of 1 to 32 bytes, such as \"02\"");
            key.bytes = *decoded;
        }
        for (const auto& [field, member] : {std::pair{"writable", &Key::writable}, {"needsFtst", &Key::needsFtst}}) {
            const auto flag = entry.find(field);
            if (flag == entry.end()) continue;
            if (!flag->is_boolean()) return failKey(inQuotes(field) + " must be true or false");
            key.*member = flag->get<bool>();
        }
        smc->keys_[code(name)] = std::move(key);
    }
    return smc;
}

void EmulatedSMC::setKey(uint32_t code, Key key) {
    std::lock_guard guard(lock_);
    keys_[code] = std::move(key);
}

void EmulatedSMC::setKey(std::string_view name, Key key) { setKey(code(name), std::move(key)); }

bool EmulatedSMC::removeKey(std::string_view name) {
    std::lock_guard guard(lock_);
    return keys_.erase(code(name)) > 0;
}

std::optional<EmulatedSMC::Key> EmulatedSMC::key(std::string_view name) const {
    std::lock_guard guard(lock_);
    return lookup(code(name));
}

// A stored key wins; otherwise "#KEY" is made up on the spot, so three stored keys give 00 00 00
// 04. The result is a copy: changing it does not change the table, and it stays valid after the
// lock is released.
std::optional<EmulatedSMC::Key> EmulatedSMC::lookup(uint32_t wanted) const {
    if (const auto found = keys_.find(wanted); found != keys_.end()) return found->second;
    if (wanted == code("#KEY")) {
        const auto count = static_cast<uint64_t>(keys_.size()) + 1;  // "#KEY" counts itself
        return Key{code("ui32"), bigEndianBytes(count, 4), false, false};
    }
    return std::nullopt;
}

std::vector<uint32_t> EmulatedSMC::index() const {
    std::vector<uint32_t> codes;
    codes.reserve(keys_.size() + 1);
    for (const auto& [key, ignored] : keys_) codes.push_back(key);
    // lower_bound needs `codes` in ascending order, which rests on keys_ being iterated that way.
    // The built-in "#KEY" takes its sorted place, so the list is as long as the count that
    // lookup() reports for it.
    if (!keys_.contains(code("#KEY"))) codes.insert(std::lower_bound(codes.begin(), codes.end(), code("#KEY")), code("#KEY"));
    return codes;
}

// There are two levels of result. The return value reports just an unsupported selector, and
// `output` is then untouched; every other request returns 0 and puts its outcome in the result
// byte, which stays 0 on success. `output` must not be the same array as `input`, as it is cleared
// before the input is read.
int EmulatedSMC::call(uint32_t selector, const std::array<uint8_t, 80>& input, std::array<uint8_t, 80>& output) {
    if (selector != 2) return unsupportedSelector;
    std::lock_guard guard(lock_);
    output.fill(0);
    const uint32_t wanted = loadWord(input, keyAt);
    storeWord(output, keyAt, wanted);
    const auto refuse = [&](uint8_t result) {
        output[resultAt] = result;
        return 0;
    };

    switch (input[commandAt]) {
        case firmwareKeyInfoCommand: {
            const auto key = lookup(wanted);
            if (!key) return refuse(keyNotFound);
            storeWord(output, dataSizeAt, static_cast<uint32_t>(key->bytes.size()));
            storeWord(output, dataTypeAt, key->type);
            output[attributesAt] = static_cast<uint8_t>(readableAttribute | (key->writable ? writableAttribute : 0));
            return 0;
        }
        case firmwareReadCommand: {
            const auto key = lookup(wanted);
            if (!key) return refuse(keyNotFound);
            // The caller has to state the exact size, which a key information request gives. The
            // capacity check covers keys added by setKey(), which takes any length.
            if (loadWord(input, dataSizeAt) != key->bytes.size() || key->bytes.size() > bytesCapacity)
                return refuse(badArgument);
            storeWord(output, dataSizeAt, static_cast<uint32_t>(key->bytes.size()));
            std::copy(key->bytes.begin(), key->bytes.end(), output.begin() + bytesAt);
            return 0;
        }
        case firmwareWriteCommand: {
            // Searched in the table itself, since lookup() gives only a copy. The built-in "#KEY"
            // is the one key that lookup() finds and this search does not, and it cannot be
            // written.
            const auto found = keys_.find(wanted);
            if (found == keys_.end()) return refuse(lookup(wanted) ? notWritable : keyNotFound);
            Key& key = found->second;
            if (!key.writable) return refuse(notWritable);
            if (loadWord(input, dataSizeAt) != key.bytes.size() || key.bytes.size() > bytesCapacity)
                return refuse(badArgument);
            if (key.needsFtst) {
                // Unless "Ftst" exists and decodes to 1, the answer reports success while the old
                // bytes stay, so a caller learns of it only by reading the key back.
                const auto ftst = lookup(code("Ftst"));
                if (!ftst || decode(ftst->type, ftst->bytes) != 1.0) return 0;  // accepted, not taken
            }
            std::copy_n(input.begin() + bytesAt, key.bytes.size(), key.bytes.begin());
            return 0;
        }
        case firmwareKeyAtIndexCommand: {
            const auto codes = index();
            const uint32_t at = loadWord(input, dataWordAt);
            // Positions start at 0, so with four keys 3 is the last. Adding or removing a key
            // shifts the positions after it.
            if (at >= codes.size()) return refuse(badArgument);
            storeWord(output, keyAt, codes[at]);
            return 0;
        }
        default: return refuse(badCommand);
    }
}

}  // namespace norvo
