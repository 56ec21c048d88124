/*
 * Passes each driver call on to the emulated controller, unless a forced error or a pending
 * refusal answers it first. call() appends every exchange to one list, and writes() and commands()
 * are worked out from that list when asked. In the 80-byte record the key code is read at byte 0,
 * the data length at 28, the command at 42 and the data from 48.
 */
#include "tests/support/RecordingSMCDriver.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"

#include <cstring>
#include <stdexcept>

namespace norvo::testing {
namespace {

// Copied rather than cast, as the bytes need not be aligned for a uint32_t.
uint32_t word(const std::array<uint8_t, 80>& record, std::size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, record.data() + at, sizeof value);
    return value;
}

}  // namespace

RecordingSMCDriver::RecordingSMCDriver(std::shared_ptr<EmulatedSMC> controller) : controller_(std::move(controller)) {}

int RecordingSMCDriver::call(uint32_t selector, const std::array<uint8_t, 80>& input,
                             std::array<uint8_t, 80>& output) {
    Call record{selector, input, {}, 0};
    // Checked first, so a failing call uses up no refusal and leaves the output as the caller
    // passed it.
    if (kernelError != 0) {
        record.returned = kernelError;
    } else if (auto refusal = refusals_.find(word(input, 0));
               input[42] == 6 && refusal != refusals_.end() && refusal->second > 0) {
        // The controller never sees a refused write, and the call still returns 0: only result
        // byte 40 tells. After a count of 2, the third write goes through.
        --refusal->second;
        output.fill(0);
        output[40] = EmulatedSMC::notWritable;
    } else {
        record.returned = controller_->call(selector, input, output);
    }
    record.output = output;
    calls.push_back(record);
    return record.returned;
}

void RecordingSMCDriver::set(const std::string& name, const std::string& type, double value, bool writable,
                             bool needsFtst) {
    const auto bytes = EmulatedSMC::encode(type, value);
    if (!bytes) throw std::invalid_argument(name + ": value does not fit " + type);
    controller_->setKey(name, {EmulatedSMC::code(type), *bytes, writable, needsFtst});
}

void RecordingSMCDriver::set(const std::string& name, const std::string& type, std::vector<uint8_t> bytes,
                             bool writable) {
    controller_->setKey(name, {EmulatedSMC::code(type), std::move(bytes), writable, false});
}

// Replaces what is left of an earlier count instead of adding to it.
void RecordingSMCDriver::refuseWrites(const std::string& key, int count) { refusals_[EmulatedSMC::code(key)] = count; }

std::vector<std::string> RecordingSMCDriver::writes() const {
    std::vector<std::string> list;
    for (const auto& call : calls) {
        if (call.input[42] != 6) continue;
        const std::string name = keyName(word(call.input, 0));
        // The type is the one the key has now, not at the time of the write; an unknown key shows
        // as "?".
        const auto key = controller_->key(name);
        const std::vector<uint8_t> bytes(call.input.begin() + 48, call.input.begin() + 48 + word(call.input, 28));
        const auto number = key ? EmulatedSMC::decode(key->type, bytes) : std::nullopt;
        list.push_back(name + "=" + (number ? shortestText(*number) : "?"));
    }
    return list;
}

std::vector<int> RecordingSMCDriver::commands() const {
    std::vector<int> list;
    for (const auto& call : calls) list.push_back(call.input[42]);
    return list;
}

std::string RecordingSMCDriver::keyName(uint32_t code) {
    std::string name;
    // Highest byte first: 0x54433050 gives "TC0P".
    for (int shift = 24; shift >= 0; shift -= 8) name.push_back(static_cast<char>(code >> shift));
    return name;
}

}  // namespace norvo::testing
