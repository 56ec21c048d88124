// The power a UPS delivers, read from its HID power-device values: measured when the UPS
// reports its output's active power plausibly, else estimated from its rated power and
// load. The poller keeps the sampling path off the device: it reads on a serial queue of
// its own at a paced interval, backs off after failures, and hands out the latest value
// without ever waiting for the device.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Dispatch.hpp"
#include "NorvoCore/Platform/PowerDevices.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace norvo::UPSMeter {

struct Reading {
    double watts = 0;    // power delivered by the UPS output
    bool measured = false;  // false: estimated from ratedWatts × percentLoad / 100
    std::optional<int64_t> percentLoad = std::nullopt;  // only when plausible
    std::optional<int64_t> ratedWatts = std::nullopt;   // only when plausible

    bool operator==(const Reading&) const = default;
};

// One HID value collected from a device.
struct Field {
    uint32_t usage = 0;       // on the power-device page
    uint32_t collection = 0;  // usage of the parent collection; 0 without one
    int64_t raw = 0;
    uint32_t exponent = 0;    // the unit exponent as HID gives it

    bool operator==(const Field&) const = default;
};

// Usages and collections of the power-device page that the meter reads.
namespace Usage {
inline constexpr uint32_t page = 0x84;
inline constexpr uint32_t apparentPower = 0x33;
inline constexpr uint32_t activePower = 0x34;
inline constexpr uint32_t percentLoad = 0x35;
inline constexpr uint32_t configActivePower = 0x44;
inline constexpr uint32_t output = 0x1C;
inline constexpr uint32_t flow = 0x1E;
inline constexpr uint32_t powerSummary = 0x24;
}  // namespace Usage

// Reads the power devices, lowest "LocationID" first, until one gives a reading. Only
// one read runs in the process at a time. Blocks up to about a second per value.
std::optional<Reading> read();
std::optional<Reading> read(PowerDevices& devices);

std::optional<Reading> makeReading(const std::vector<Field>& fields);

// The first field of `usage` under each preferred collection in turn, else the first of
// that usage under any collection.
std::optional<Field> field(uint32_t usage, const std::vector<uint32_t>& preferring, const std::vector<Field>& fields);

// A power value in watts (or volt-amperes): raw × 10^(e − 7), e the exponent's low
// nibble read as signed.
double scaled(const Field& field);

class Poller final {
public:
    using Read = std::function<std::optional<Reading>()>;

    static constexpr double presenceBeforeRead = 10;
    static constexpr double interval = 10;
    static constexpr std::array<double, 3> backoff = {30, 120, 600};  // after 3, 4, 5+ failures
    static constexpr double hungRead = 30;
    static constexpr double slowRead = 3;

    // `clock` gives the uptime read around each read.
    explicit Poller(const Clock& clock = SystemClock::shared());
    ~Poller() = default;  // waits for a read in flight
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // The latest good reading; never waits for the device, may start a read.
    std::optional<Reading> latest(bool upsPresent, double uptime);

    Read read() const;
    void setRead(Read read);

    // Waits until the reads already started have ended.
    void waitForReads();

private:
    void readNow(int64_t generation);

    const Clock& clock_;
    mutable std::mutex lock_;
    std::optional<Reading> value_ = std::nullopt;
    double asked_ = -std::numeric_limits<double>::infinity();
    std::optional<double> seenSince_ = std::nullopt;
    int64_t failures_ = 0;
    bool busy_ = false;
    int64_t generation_ = 0;
    Read read_;
    SerialQueue queue_{"norvo.ups.meter"};  // last: its thread ends before the fields go
};

}  // namespace norvo::UPSMeter
