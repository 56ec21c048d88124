// The monitor's sensor reading: model, chip, system version and uptime; processor,
// graphics and chip temperatures from the system management controller and the
// machine's temperature sensors; fans; system power draw; graphics use; the internal
// battery; a UPS when one is the main power source; network and disk rates. Like the
// system metrics it works from two moments: `SensorCounters::now` takes cheap cumulative
// counters, and `Sensors::read` turns the previous and the current ones into a report,
// reading every instantaneous value at that moment.
#pragma once
#include "NorvoCore/Fans/FanInfo.hpp"
#include "NorvoCore/Fans/SMC.hpp"
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Measure/Network.hpp"
#include "NorvoCore/Measure/PowerReading.hpp"
#include "NorvoCore/Platform/NetworkHost.hpp"
#include "NorvoCore/Platform/PowerSources.hpp"
#include "NorvoCore/Platform/SensorHost.hpp"
#include "NorvoCore/Platform/SystemHost.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvo {

// One raw reading of cumulative counters; kept in memory by its caller.
struct SensorCounters {
    double time = 0;               // system uptime in seconds
    Network::Counters interfaces;  // bytes per interface
    uint64_t diskRead = 0;         // bytes, all block-storage drivers
    uint64_t diskWrite = 0;

    static SensorCounters now();
    static SensorCounters now(SensorHost& sensors, SystemHost& system, NetworkHost& network);

    bool operator==(const SensorCounters&) const = default;
};

struct SensorReport {
    struct Temperature {
        std::string name;  // the sensor's product name
        double celsius = 0;

        bool operator==(const Temperature&) const = default;
        NORVO_CODING(Temperature, name, celsius)
    };

    struct Battery {
        int64_t percent = 0;  // of the current full capacity
        bool charging = false;
        bool onAC = false;
        std::optional<int64_t> minutesLeft;    // at least 1
        std::optional<int64_t> cycleCount;
        std::optional<int64_t> healthPercent;  // full-charge of design capacity, at most 100
        std::optional<double> celsius;
        std::optional<int64_t> adapterWatts;   // at least 1

        bool operator==(const Battery&) const = default;
        NORVO_CODING(Battery, percent, charging, onAC, minutesLeft, cycleCount, healthPercent, celsius, adapterWatts)
    };

    std::string model;
    std::string chip;
    std::string osVersion;
    double uptimeSeconds = 0;
    std::optional<double> cpuCelsius;
    std::optional<double> cpuMaxCelsius;
    std::optional<double> gpuCelsius;
    std::optional<double> socMaxCelsius;
    std::vector<Temperature> temperatures;  // one per name, sorted by name
    std::vector<FanInfo> fans;
    bool hasFans = false;
    std::optional<double> systemWatts;
    std::optional<int64_t> gpuPercent;
    std::optional<Battery> battery;
    std::optional<PowerReading> ups;
    double networkInBytesPerSec = 0;
    double networkOutBytesPerSec = 0;
    std::optional<std::vector<NetworkConnection>> connections;  // primary first
    double diskReadBytesPerSec = 0;
    double diskWriteBytesPerSec = 0;

    bool operator==(const SensorReport&) const = default;
    NORVO_CODING(SensorReport, model, chip, osVersion, uptimeSeconds, cpuCelsius, cpuMaxCelsius, gpuCelsius,
                 socMaxCelsius, temperatures, fans, hasFans, systemWatts, gpuPercent, battery, ups,
                 networkInBytesPerSec, networkOutBytesPerSec, connections, diskReadBytesPerSec, diskWriteBytesPerSec)
};

namespace Sensors {

// The sensors' own client of the management controller, apart from the fan helper's:
// opened on first use, once, and never reopened; absent for good when opening fails.
// Every exchange with it, and every use of the cached temperature keys, happens under
// its lock.
class SMCClient final {
public:
    using Opener = std::function<std::shared_ptr<SMC>()>;

    explicit SMCClient(Opener opener) : opener_(std::move(opener)) {}
    SMCClient(const SMCClient&) = delete;
    SMCClient& operator=(const SMCClient&) = delete;

    // The process's client: the emulated controller when "KSTNORVO_SMC" names a key
    // table, none otherwise.
    static SMCClient& shared();

    // Runs `body(smc, temperatureKeys)` with the lock held; `smc` is null without a
    // controller.
    template <class Body>
    auto use(Body&& body) {
        std::lock_guard guard(lock_);
        if (!opened_) {
            smc_ = opener_ ? opener_() : nullptr;
            opened_ = true;
        }
        return body(smc_.get(), temperatureKeys_);
    }

private:
    std::mutex lock_;
    Opener opener_;
    bool opened_ = false;
    std::shared_ptr<SMC> smc_;
    std::optional<std::vector<std::string>> temperatureKeys_;
};

// Every source one reading draws on.
struct Machine {
    SystemHost& system;
    SensorHost& sensors;
    PowerSources& power;
    Network::Context network;
    SMCClient& smc;
    std::function<std::optional<UPSShutdown>()> upsShutdown;

    static Machine live();
};

SensorReport read(const std::optional<SensorCounters>& since, const SensorCounters& now);
SensorReport read(const std::optional<SensorCounters>& since, const SensorCounters& now, Machine& machine);

// The controller's system power draw in watts, strictly between 0 and 1000.
std::optional<double> systemWatts();
std::optional<double> systemWatts(SMCClient& smc);

// Cumulative (read, written) bytes over all block-storage drivers.
std::pair<uint64_t, uint64_t> diskCounters();
std::pair<uint64_t, uint64_t> diskCounters(SensorHost& host);

// The highest utilisation any graphics accelerator reports.
std::optional<int64_t> gpuPercent();
std::optional<int64_t> gpuPercent(SensorHost& host);

// Seconds since boot: the wall clock less the boot time, else the system uptime.
double uptimeSeconds();
double uptimeSeconds(SystemHost& host, const Clock& clock);

// One entry per sensor name with the mean of its readings, sorted by name.
std::vector<SensorReport::Temperature> hidTemperatures();
std::vector<SensorReport::Temperature> hidTemperatures(SensorHost& host);
std::vector<SensorReport::Temperature> meanByName(const std::map<std::string, std::vector<double>>& readings);

// The internal battery; absent without one or without power-source information.
std::optional<SensorReport::Battery> battery();
std::optional<SensorReport::Battery> battery(PowerSources& sources);

// Watts flowing into the system from the charger; 0 while no charger is connected.
std::optional<double> chargerWatts();
std::optional<double> chargerWatts(PowerSources& sources);

// A battery figure from the "BatteryData" dictionary, else from the entry itself.
std::optional<int64_t> batteryInt(std::string_view name, const Json& data, const Json& entry);

}  // namespace Sensors

namespace Network {
// The connection to show: the first primary one of the report, else its first.
std::optional<NetworkConnection> primary(const std::optional<SensorReport>& report);
}  // namespace Network

}  // namespace norvo
