// A machine whose every answer is set by the test.
#pragma once
#include "NorvoCore/Platform/SystemHost.hpp"

#include <cstring>
#include <map>
#include <string>

namespace norvo::testing {

// Overrides hand back public fields, or look a key up in `named` or `single` and give nullopt when
// it is absent. The setters at the end encode values into the raw bytes that `namedValue` returns,
// so a reader has to decode them as it would real ones.
class FakeSystemHost final : public SystemHost {
public:
    // Starts as nullopt, as does `vm`, so these queries fail until a test sets them; `volumes`
    // starts as an empty list that succeeds.
    std::optional<std::vector<ProcessorTicks>> ticks;
    std::optional<VMCounts> vm;
    // The transparent comparator lets `find` take a string_view without building a string.
    std::map<std::string, std::vector<uint8_t>, std::less<>> named;
    std::array<double, 3> loads{0, 0, 0};
    int64_t processors = 8;
    uint64_t memory = 16ull << 30;
    double now = 100;
    int64_t thermal = 0;
    bool lowPower = false;
    std::optional<std::vector<VolumeEntry>> volumes = std::vector<VolumeEntry>{};
    std::map<std::string, VolumeValues> single;  // answers of volumeValues
    int volumeValuesCalls = 0;

    std::optional<std::vector<ProcessorTicks>> processorTicks() override { return ticks; }
    std::optional<VMCounts> vmStatistics() override { return vm; }
    std::optional<std::vector<uint8_t>> namedValue(std::string_view name) override {
        const auto found = named.find(name);
        if (found == named.end()) return std::nullopt;
        return found->second;
    }
    std::array<double, 3> loadAverages() override { return loads; }
    int64_t activeProcessorCount() override { return processors; }
    uint64_t physicalMemory() override { return memory; }
    double uptime() override { return now; }
    int64_t thermalState() override { return thermal; }
    bool lowPowerMode() override { return lowPower; }
    std::optional<std::vector<VolumeEntry>> mountedVolumes() override { return volumes; }
    std::optional<VolumeValues> volumeValues(const std::string& path) override {
        // Counts lookups that find nothing too.
        ++volumeValuesCalls;
        const auto found = single.find(path);
        if (found == single.end()) return std::nullopt;
        return found->second;
    }

    template <class Int>
    void setInteger(const std::string& name, Int value) {
        // The argument's type decides the length: an int32_t stores 4 bytes, an int64_t 8, in the
        // machine's own byte order.
        std::vector<uint8_t> bytes(sizeof value);
        std::memcpy(bytes.data(), &value, sizeof value);
        named[name] = bytes;
    }
    void setText(const std::string& name, std::string_view text, bool terminated = true) {
        std::vector<uint8_t> bytes(text.begin(), text.end());
        // "abc" is stored as 4 bytes with the closing zero, or as 3 without it.
        if (terminated) bytes.push_back(0);
        named[name] = bytes;
    }
    void setSwap(uint64_t total, uint64_t used) {
        std::vector<uint8_t> record(32, 0);
        // Expects `used` to be at most `total`, as the subtraction is unsigned. A total of 100
        // with 30 used gives 70 available, stored at offset 8 between the other two; the last 8 of
        // the 32 bytes stay zero.
        const uint64_t available = total - used;
        std::memcpy(record.data(), &total, 8);
        std::memcpy(record.data() + 8, &available, 8);
        std::memcpy(record.data() + 16, &used, 8);
        named["vm.swapusage"] = record;
    }
};

}  // namespace norvo::testing
