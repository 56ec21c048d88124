// The library's only door to the system management controller: keys of four characters
// holding fan speeds, temperatures and power readings. Every operation is one or a few
// exchanges of the 80-byte parameter record with the driver; nothing is cached, and every
// failure is an absent value, an empty list or false. Not locked: callers serialise use.
#pragma once
#include "NorvoCore/Fans/FanInfo.hpp"
#include "NorvoCore/Platform/SMCDriver.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

class SMC final {
public:
    // One raw value as read.
    struct Value {
        std::string type;            // the four-character data type, trailing blanks kept ("ui8 ")
        std::vector<uint8_t> bytes;  // exactly the key's data size

        // The number the bytes hold by their type ("flt ", "ui8 ", "flag", "ui16", "ui32",
        // "fpe2", "sp78"); absent for other types and for values shorter than the type needs.
        std::optional<double> number() const;
        bool operator==(const Value&) const = default;
    };

    struct KeyInfo {
        uint32_t dataSize = 0;      // bytes of the key's value
        uint32_t dataType = 0;      // four-character type code
        uint8_t dataAttributes = 0;
    };

    // The driver's parameter record: 80 bytes in host byte order, used for input and output.
    struct Param {
        struct Version {
            uint8_t major = 0, minor = 0, build = 0, reserved = 0;
            uint16_t release = 0;
        };
        struct PowerLimit {
            uint16_t version = 0, length = 0;
            uint32_t processorLimit = 0, graphicsLimit = 0, memoryLimit = 0;
        };
        uint32_t key = 0;          // offset 0: four-character code, first character most significant
        Version version;           // offset 4
        PowerLimit powerLimit;     // offset 12
        uint32_t dataSize = 0;     // offset 28
        uint32_t dataType = 0;     // offset 32
        uint8_t dataAttributes = 0;  // offset 36
        uint8_t result = 0;        // offset 40: non-zero means the controller refused
        uint8_t status = 0;        // offset 41
        uint8_t command = 0;       // offset 42: 5 read, 6 write, 8 key at index, 9 key info
        uint32_t dataWord = 0;     // offset 44: the index of the key-at-index command
        std::array<uint8_t, 32> bytes{};  // offset 48

        std::array<uint8_t, 80> encoded() const;
        static Param decoded(const std::array<uint8_t, 80>& record);
    };

    explicit SMC(std::shared_ptr<SMCDriver> driver);
    SMC(const SMC&) = delete;
    SMC& operator=(const SMC&) = delete;

    // The machine's controller, or nothing when there is none; `openSMCDriver` tells why.
    static std::shared_ptr<SMC> open();

    std::optional<Value> read(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    // Raw bytes; refused without a driver call unless their count is the key's data size.
    bool write(std::string_view key, const std::vector<uint8_t>& bytes) const;
    // Braced bytes ({0x13, 0x4A}) land here rather than on the number overload.
    bool write(std::string_view key, std::initializer_list<uint8_t> bytes) const;
    // A number encoded by the key's current type ("flt ", "fpe2", "ui8 ", "flag").
    bool write(std::string_view key, double value) const;
    // Every key name in index order.
    std::vector<std::string> allKeys() const;

    // The steps the operations above are made of.
    std::optional<Param> call(const Param& input) const;  // fails on a driver error or a refusal
    std::optional<KeyInfo> keyInfo(std::string_view key) const;
    std::optional<std::string> keyAtIndex(uint32_t index) const;
    std::optional<FanInfo> fan(int64_t index) const;
    // Up to the first four bytes of the name, the first ending most significant.
    static uint32_t packKey(std::string_view key);
    // The code's four bytes as ASCII text, most significant first; "????" when not ASCII.
    static std::string typeName(uint32_t code);
    // The bytes that writing `value` to a key of `type` sends; absent for other types.
    static std::optional<std::vector<uint8_t>> encode(std::string_view type, double value);

private:
    std::shared_ptr<SMCDriver> driver_;
};

}  // namespace norvo
