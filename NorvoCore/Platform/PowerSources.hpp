// The machine's power sources as the system describes them: one key dictionary per
// battery or UPS ("Type", "Is Present", "Current Capacity", "Max Capacity", "Name",
// "Power Source State", "Is Charging", "Time to Empty"), and the property table of the
// internal battery's own entry ("CycleCount", "NominalChargeCapacity", "DesignCapacity",
// "Temperature", "AdapterDetails", "PowerTelemetryData", "ExternalConnected"). The seam
// hands the dictionaries over as they are; every rule that reads them is the library's.
#pragma once
#include "NorvoCore/Foundation/Json.hpp"
#include "NorvoCore/Platform/ReadingPass.hpp"

#include <optional>
#include <vector>

namespace norvo {

class PowerSources : public PassHost {
public:
    // Every power-source description in the system's order; absent when the system
    // gives no power-source information. An element that is not an object is passed on as
    // it is, for the readers to skip. Within a pass, one reading serves each question.
    virtual std::optional<std::vector<Json>> descriptions() = 0;
    // The properties of the internal battery's entry (an object); absent when the
    // machine has no such entry.
    virtual std::optional<Json> batteryEntry() = 0;

    // This machine.
    static PowerSources& live();
};

}  // namespace norvo
