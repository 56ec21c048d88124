// SCSI devices held in memory: units, their neighbours and identity, and canned answers
// to commands, with a record of what was sent and of exclusive access held.
#pragma once
#include "NorvoCore/Platform/SCSIDevices.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace norvo::testing {

// Each answer comes from a public table keyed by a device's handle, filled by the test and read
// back through the overridden calls. A handle with no entry gives nullopt, which differs from an
// entry that holds an empty list. Exclusive access hands out a session that logs its commands in
// `sent` and takes its answers from this object's tables, so the object has to outlive its
// sessions.
class FakeSCSIDevices final : public SCSIDevices {
public:
    struct Sent {
        std::string handle;
        std::array<uint8_t, 6> command;
        std::size_t allocation;
        uint32_t timeoutMilliseconds;
    };

    std::optional<std::vector<Device>> unitList = std::vector<Device>{};
    std::map<std::string, std::vector<Device>> children;  // by handle: the units beside it
    std::map<std::string, Statistics> stats;
    std::map<std::string, std::string> serials;
    std::map<std::string, uint64_t> locations;
    std::map<std::string, std::map<uint8_t, TaskResult>> answers;  // by handle, then page code
    std::set<std::string> busy;                                     // refuse exclusive access
    std::vector<Sent> sent;
    // Falls again when a session is destroyed, while `sessionsOpened` only grows: 0 here with 1
    // there shows a session that was opened and released.
    int sessionsOpen = 0;
    int sessionsOpened = 0;

    // An answer of GOOD status carrying `bytes` in a buffer of `allocation` bytes.
    static TaskResult good(const std::vector<uint8_t>& bytes, std::size_t allocation) {
        TaskResult result{true, 0, bytes.size(), bytes};
        // With 4 bytes and an allocation of 252 the buffer is 252 long, zero after the fourth,
        // while the count given above stays 4. Bytes longer than the allocation are kept whole,
        // not cut.
        result.buffer.resize(std::max(allocation, bytes.size()), 0);
        return result;
    }

    std::optional<std::vector<Device>> units() override { return unitList; }

    std::optional<std::vector<Device>> siblings(const Device& device) override {
        const auto found = children.find(device.handle);
        if (found == children.end()) return std::nullopt;
        return found->second;
    }

    std::optional<Statistics> statistics(const Device& device) override { return lookup(stats, device); }
    std::optional<std::string> usbSerialNumber(const Device& device) override { return lookup(serials, device); }
    std::optional<uint64_t> locationID(const Device& device) override { return lookup(locations, device); }

    std::unique_ptr<Session> openExclusive(const Device& device) override {
        // Refused before either counter moves, so a failed attempt leaves no trace in them.
        if (busy.count(device.handle) != 0) return nullptr;
        ++sessionsOpened;
        ++sessionsOpen;
        return std::make_unique<FakeSession>(*this, device.handle);
    }

private:
    class FakeSession final : public Session {
    public:
        FakeSession(FakeSCSIDevices& owner, std::string handle) : owner_(owner), handle_(std::move(handle)) {}
        ~FakeSession() override { --owner_.sessionsOpen; }
        TaskResult execute(const std::array<uint8_t, 6>& command, std::size_t allocation,
                           uint32_t timeoutMilliseconds) override {
            // Recorded ahead of the lookup, so a command without a scripted answer still shows up
            // in `sent`.
            owner_.sent.push_back({handle_, command, allocation, timeoutMilliseconds});
            const auto device = owner_.answers.find(handle_);
            if (device == owner_.answers.end()) return {};
            // Only the third command byte picks the answer; commands that differ elsewhere, or in
            // allocation, get the same one.
            const auto page = device->second.find(command[2]);
            if (page == device->second.end()) return {};
            return page->second;
        }

    private:
        FakeSCSIDevices& owner_;
        std::string handle_;
    };

    template <class T>
    static std::optional<T> lookup(const std::map<std::string, T>& table, const Device& device) {
        const auto found = table.find(device.handle);
        if (found == table.end()) return std::nullopt;
        return found->second;
    }
};

}  // namespace norvo::testing
