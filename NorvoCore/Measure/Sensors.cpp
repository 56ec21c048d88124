/*
 * Turns two moments of cumulative counters, plus values read on the spot, into one sensor report.
 * The counters are taken first; the report then divides their differences by the time between
 * them, so a first report without earlier counters has no disk rates. Controller figures come
 * through a shared client whose lock covers the whole exchange and the cached list of temperature
 * keys. Temperatures from the controller win over those of the other sensors, which serve as
 * fallback. Overloads without hosts pass the live ones to those that do the work.
 */
#include "NorvoCore/Measure/Sensors.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Measure/SystemMetrics.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace norvo {
namespace {

// Lower bound in seconds for the divisor of the rates: two counter readings at the same instant
// would otherwise divide by zero.
constexpr double shortestWindow = 0.001;
// Both temperature bounds are exclusive: a controller reading of exactly 5 or 130 is dropped.
constexpr double lowestSMCCelsius = 5;
constexpr double highestSMCCelsius = 130;
constexpr double lowestWatts = 0;
constexpr double highestWatts = 1000;

// Needs at least one value, since an empty list would divide 0 by 0; callers test for that first.
double mean(const std::vector<double>& values) {
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

// The largest HID reading whose name passes the test.
std::optional<double> hottest(const std::vector<SensorReport::Temperature>& temperatures, const auto& test) {
    std::optional<double> best;
    for (const auto& temperature : temperatures)
        if (test(temperature.name) && (!best || temperature.celsius > *best)) best = temperature.celsius;
    return best;
}

std::optional<double> powerValue(SMC& smc) {
    // None both when the key cannot be read and when its value has no numeric form.
    const auto value = smc.read("PSTR");
    return value ? value->number() : std::nullopt;
}

std::optional<double> withinWatts(std::optional<double> watts) {
    if (watts && *watts > lowestWatts && *watts < highestWatts) return watts;
    return std::nullopt;
}

// What the controller contributes to one report.
struct SMCFigures {
    std::vector<FanInfo> fans;
    std::optional<double> power;
    std::vector<double> processor;
    std::vector<double> graphics;
};

// Runs entirely under the client's lock, so `keys` can be filled and then read without another
// thread between. Without a controller it returns empty figures and leaves `keys` unset.
SMCFigures readSMC(Sensors::SMCClient& client) {
    return client.use([](SMC* smc, std::optional<std::vector<std::string>>& keys) {
        SMCFigures figures;
        if (!smc) return figures;
        figures.fans = FanInfo::read(*smc);
        figures.power = powerValue(*smc);
        if (!keys) {
            // Listing every key and reading each candidate's type is costly: once per process.
            std::vector<std::string> list;
            for (const auto& key : smc->allKeys()) {
                if (!key.starts_with("Tp") && !key.starts_with("Tg")) continue;
                const auto value = smc->read(key);
                // Type codes are four characters long, so the trailing space is part of the
                // comparison.
                if (value && value->type == "flt ") list.push_back(key);
            }
            // Set even when the list is empty, so a controller without such keys is not listed
            // again at the next report.
            keys = std::move(list);
        }
        // The key names are cached, the values are not: each report reads them again.
        for (const auto& key : *keys) {
            const auto value = smc->read(key);
            const auto number = value ? value->number() : std::nullopt;
            // Written as a negated range so that NaN, which fails both comparisons, is dropped as
            // well.
            if (!number || !(*number > lowestSMCCelsius && *number < highestSMCCelsius)) continue;
            (key.starts_with("Tp") ? figures.processor : figures.graphics).push_back(*number);
        }
        return figures;
    });
}

}  // namespace

// ---- Counters --------------------------------------------------------------------------

SensorCounters SensorCounters::now(SensorHost& sensors, SystemHost& system, NetworkHost& network) {
    SensorCounters counters;
    std::tie(counters.diskRead, counters.diskWrite) = Sensors::diskCounters(sensors);
    counters.time = system.uptime();
    counters.interfaces = Network::counters(network);
    return counters;
}

SensorCounters SensorCounters::now() { return now(SensorHost::live(), SystemHost::live(), NetworkHost::live()); }

namespace Sensors {

// ---- Process-wide state ----------------------------------------------------------------

SMCClient& SMCClient::shared() {
    // Creating the client does not open the controller; the opener runs at the first `use`.
    static SMCClient client([] { return SMC::open(); });
    return client;
}

Machine Machine::live() {
    return {SystemHost::live(), SensorHost::live(),  PowerSources::live(),
            Network::Context::live(), SMCClient::shared(), [] { return UPSShutdown::current(); }};
}

// ---- The report ------------------------------------------------------------------------

SensorReport read(const std::optional<SensorCounters>& since, const SensorCounters& now, Machine& machine) {
    std::optional<double> window;
    // Uptimes 100.0 and 102.5 give a window of 2.5 seconds; equal uptimes, or a step backwards,
    // give 0.001.
    if (since) window = std::max(now.time - since->time, shortestWindow);
    const std::optional<Network::Counters> before =
        since ? std::optional<Network::Counters>(since->interfaces) : std::nullopt;

    SensorReport report;
    std::tie(report.networkInBytesPerSec, report.networkOutBytesPerSec) =
        Network::totals(before, now.interfaces, window);
    report.temperatures = hidTemperatures(machine.sensors);
    auto smc = readSMC(machine.smc);
    report.fans = std::move(smc.fans);

    report.model = SystemMetrics::sysctlString(machine.system, "hw.model").value_or("Mac");
    report.chip = SystemMetrics::sysctlString(machine.system, "machdep.cpu.brand_string").value_or("");
    report.osVersion = machine.sensors.operatingSystemVersion();
    report.uptimeSeconds = uptimeSeconds(machine.system, machine.network.clock);

    const auto& hid = report.temperatures;
    // Controller readings of 50 and 61 degrees give 55.5. The fallback takes the hottest matching
    // sensor instead of a mean, and needs no rounding because `meanByName` has already rounded.
    if (!smc.processor.empty()) report.cpuCelsius = roundOneDecimalHalfAway(mean(smc.processor));
    else report.cpuCelsius = hottest(hid, [](std::string_view n) { return n.contains("ACC") || n.contains("tdie"); });
    // No fallback here: without controller readings the maximum stays empty, even when
    // `cpuCelsius` came from the other sensors.
    if (!smc.processor.empty())
        report.cpuMaxCelsius = roundOneDecimalHalfAway(*std::max_element(smc.processor.begin(), smc.processor.end()));
    if (!smc.graphics.empty()) report.gpuCelsius = roundOneDecimalHalfAway(mean(smc.graphics));
    else report.gpuCelsius = hottest(hid, [](std::string_view n) { return n.contains("GPU"); });
    // Battery sensors are left out, so a warm battery does not pass for the chip's maximum.
    report.socMaxCelsius = hottest(hid, [](std::string_view n) {
        return !lowercased(n).contains("battery") && !n.contains("gas gauge");
    });
    report.systemWatts = withinWatts(smc.power);

    report.hasFans = !report.fans.empty();
    report.gpuPercent = gpuPercent(machine.sensors);
    report.battery = battery(machine.power);
    // A power reading of another kind leaves `ups` empty.
    if (auto power = PowerReading::current(machine.power, machine.upsShutdown);
        power && power->kind == PowerReading::Kind::ups)
        report.ups = std::move(power);
    report.connections = Network::connections(before, now.interfaces, window, machine.network);

    if (since) {
        // A counter that went backwards gives 0; the unsigned subtraction would wrap to a huge
        // rate. From 1000 to 5000 bytes over 2 seconds gives 2000 per second. `window` is set
        // whenever `since` is, so it can be dereferenced here.
        const auto rate = [&](uint64_t earlier, uint64_t later) {
            return later < earlier ? 0.0 : static_cast<double>(later - earlier) / *window;
        };
        report.diskReadBytesPerSec = rate(since->diskRead, now.diskRead);
        report.diskWriteBytesPerSec = rate(since->diskWrite, now.diskWrite);
    }
    return report;
}

SensorReport read(const std::optional<SensorCounters>& since, const SensorCounters& now) {
    auto machine = Machine::live();
    return read(since, now, machine);
}

// ---- Single readings -------------------------------------------------------------------

std::optional<double> systemWatts(SMCClient& client) {
    // The lock is held for the reading alone; the range is checked after its release.
    const auto watts = client.use([](SMC* smc, auto&) { return smc ? powerValue(*smc) : std::nullopt; });
    return withinWatts(watts);
}

std::optional<double> systemWatts() { return systemWatts(SMCClient::shared()); }

std::pair<uint64_t, uint64_t> diskCounters(SensorHost& host) {
    const auto drivers = host.blockStorage();
    if (!drivers) return {0, 0};
    // The sums wrap like the unsigned counters they add up; a rate over a wrap is then 0.
    uint64_t read = 0, written = 0;
    for (const auto& statistics : *drivers) {
        // A driver without statistics adds nothing; one that lacks a single figure still
        // contributes the other.
        if (!statistics) continue;
        read += statistics->bytesRead.value_or(0);
        written += statistics->bytesWritten.value_or(0);
    }
    return {read, written};
}

std::pair<uint64_t, uint64_t> diskCounters() { return diskCounters(SensorHost::live()); }

std::optional<int64_t> gpuPercent(SensorHost& host) {
    const auto accelerators = host.acceleratorUtilization();
    if (!accelerators) return std::nullopt;
    // Stays empty until an accelerator reports a figure, which keeps "no information" apart from a
    // use of 0.
    std::optional<int64_t> result;
    for (const auto& utilization : *accelerators)
        if (utilization) result = std::max(result.value_or(0), *utilization);
    return result;
}

std::optional<int64_t> gpuPercent() { return gpuPercent(SensorHost::live()); }

double uptimeSeconds(SystemHost& host, const Clock& clock) {
    const auto record = host.namedValue("kern.boottime");
    // A record that is missing, empty or larger than the 16-byte buffer falls back to the system
    // uptime.
    if (!record || record->empty() || record->size() > 16) return host.uptime();
    uint8_t bytes[16] = {};
    std::memcpy(bytes, record->data(), record->size());
    int64_t bootSeconds = 0;
    // The first 8 bytes hold the whole seconds of the boot time; the fraction behind them is
    // ignored. With the clock at 1000500.25 and a boot at 1000000 the result is 500.25.
    std::memcpy(&bootSeconds, bytes, sizeof bootSeconds);
    return clock.now().secondsSince1970 - static_cast<double>(bootSeconds);
}

double uptimeSeconds() { return uptimeSeconds(SystemHost::live(), SystemClock::shared()); }

}  // namespace Sensors

std::optional<NetworkConnection> Network::primary(const std::optional<SensorReport>& report) {
    if (!report || !report->connections || report->connections->empty()) return std::nullopt;
    const auto& list = *report->connections;
    // If no connection is marked primary, the first one stands in; the list is known not to be
    // empty by now.
    const auto found = std::find_if(list.begin(), list.end(), [](const NetworkConnection& c) { return c.primary; });
    return found != list.end() ? *found : list.front();
}

}  // namespace norvo
