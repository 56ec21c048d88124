// The machine's temperature sensors, one entry per name with the mean of its readings.
#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Measure/Sensors.hpp"

#include <numeric>

namespace norvo::Sensors {
namespace {

constexpr double lowestCelsius = 0;
constexpr double highestCelsius = 150;

}  // namespace

std::vector<SensorReport::Temperature> meanByName(const std::map<std::string, std::vector<double>>& readings) {
    // Text keys in byte order are UTF-8 in Unicode scalar order: "B" before "a".
    std::vector<SensorReport::Temperature> list;
    for (const auto& [name, values] : readings) {
        if (values.empty()) continue;
        const double sum = std::accumulate(values.begin(), values.end(), 0.0);
        list.push_back({name, roundOneDecimalHalfAway(sum / static_cast<double>(values.size()))});
    }
    return list;
}

std::vector<SensorReport::Temperature> hidTemperatures(SensorHost& host) {
    const auto sensors = host.temperatureSensors();
    if (!sensors) return {};
    std::map<std::string, std::vector<double>> readings;
    for (const auto& sensor : *sensors) {
        if (!sensor.product || !sensor.celsius) continue;
        if (*sensor.celsius > lowestCelsius && *sensor.celsius < highestCelsius)
            readings[*sensor.product].push_back(*sensor.celsius);
    }
    return meanByName(readings);
}

std::vector<SensorReport::Temperature> hidTemperatures() { return hidTemperatures(SensorHost::live()); }

}  // namespace norvo::Sensors
