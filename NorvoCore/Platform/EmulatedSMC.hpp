// A controller in software: answers the AppleSMC record's read (5), write (6), key at
// index (8) and key information (9) commands from a key table, so that the fan helper and
// the sensors run on machines without an AppleSMC, and tests see every exchange.
//
// Key-table file (JSON):
//   {"keys": {"FNum": {"type": "ui8 ", "bytes": "02"},
//             "F0Md": {"type": "ui8 ", "value": 0, "needsFtst": true},
//             "TC0P": {"type": "sp78", "value": 45.5, "writable": false}}}
// Each key has a four-character "type" and either "value" (encoded by the type) or "bytes"
// (hex, which also sets the data size). "writable": false refuses writes; "needsFtst": true
// accepts writes but keeps the old value while "Ftst" does not read 1, as newer firmware
// does while the thermal manager holds the fans.
#pragma once
#include "NorvoCore/Platform/SMCDriver.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

class EmulatedSMC final : public SMCDriver {
public:
    struct Key {
        uint32_t type = 0;           // four-character code, first character most significant
        std::vector<uint8_t> bytes;  // the value; its size is the key's data size
        bool writable = true;
        bool needsFtst = false;
    };

    // Result bytes of refused commands (non-zero means refused).
    static constexpr uint8_t keyNotFound = 0x84;
    static constexpr uint8_t notWritable = 0x86;
    static constexpr uint8_t badArgument = 0x89;
    static constexpr uint8_t badCommand = 0x8A;
    // Return code for any selector but 2.
    static constexpr int unsupportedSelector = -1;

    EmulatedSMC() = default;
    EmulatedSMC(const EmulatedSMC&) = delete;
    EmulatedSMC& operator=(const EmulatedSMC&) = delete;

    // Loads a key-table file; a malformed table gives a text naming the file and the key.
    static std::expected<std::shared_ptr<EmulatedSMC>, std::string> load(const std::filesystem::path& file);
    // The same from the table's text; `source` names it in failure texts.
    static std::expected<std::shared_ptr<EmulatedSMC>, std::string> parse(std::string_view text,
                                                                           const std::string& source);

    int call(uint32_t selector, const std::array<uint8_t, 80>& input, std::array<uint8_t, 80>& output) override;

    // Direct access to the table, for tests and tools. Keys list in ascending code order;
    // "#KEY" answers with the number of keys unless the table holds one of its own.
    void setKey(uint32_t code, Key key);
    void setKey(std::string_view name, Key key);
    bool removeKey(std::string_view name);
    std::optional<Key> key(std::string_view name) const;

    // A name of up to four bytes as a code (first byte most significant).
    static uint32_t code(std::string_view name);
    // A number in the bytes of a type: "flt ", "ui8 ", "flag", "ui16", "ui32", "fpe2", "sp78".
    // Absent when the type has no number form or the number does not fit it exactly.
    static std::optional<std::vector<uint8_t>> encode(std::string_view type, double value);
    // The number that bytes of those types hold; absent for other types or short values.
    static std::optional<double> decode(uint32_t type, const std::vector<uint8_t>& bytes);

private:
    std::optional<Key> lookup(uint32_t code) const;  // lock held
    std::vector<uint32_t> index() const;             // lock held

    mutable std::mutex lock_;
    std::map<uint32_t, Key> keys_;
};

}  // namespace norvo
