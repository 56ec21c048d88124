// A kernel for memory-ceiling tests: keeps one record per process and records every call.
#pragma once
#include "NorvoCore/Platform/MemoryStatus.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace norvo::testing {

class FakeMemoryStatusKernel final : public MemoryStatusKernel {
public:
    struct Call {
        uint32_t command = 0;
        int32_t pid = 0;
        uint32_t flags = 0;
        std::array<uint8_t, 16> record{};  // as passed in
    };

    int control(uint32_t command, int32_t pid, uint32_t flags, std::array<uint8_t, 16>& record) override {
        calls.push_back({command, pid, flags, record});
        if (error != 0) return error;
        if (command == setMemoryLimitProperties) records[pid] = record;
        else if (command == getMemoryLimitProperties) record = records[pid];
        return 0;
    }

    int error = 0;  // every call fails with this error number while it is non-zero
    std::map<int32_t, std::array<uint8_t, 16>> records;
    std::vector<Call> calls;
};

}  // namespace norvo::testing
