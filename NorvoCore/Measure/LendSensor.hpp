// Signs of whether the owner is using the machine right now, for the rule that decides
// when it may run other machines' jobs: idle time, screen lock and for how long, external
// power, the lid, display-awake assertions and the thermal level as a word. Stateless
// but for the remembered lock state from which the time since locking is counted.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Foundation/Date.hpp"
#include "NorvoCore/Platform/PowerSources.hpp"
#include "NorvoCore/Platform/PresenceHost.hpp"
#include "NorvoCore/Platform/SystemHost.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace norvo::LendSensor {

struct Readings {
    double idleSeconds = 0;
    bool screenLocked = false;
    std::optional<double> secondsSinceLock = std::nullopt;  // from the first reading that saw the lock
    bool onAC = true;                        // true without a battery
    bool lidOpen = true;                     // true without a lid
    bool displayAssertion = false;
    std::string thermal = "nominal";         // "nominal", "fair", "serious" or "critical"

    bool operator==(const Readings&) const = default;
    NORVO_CODING(Readings, idleSeconds, screenLocked, secondsSinceLock, onAC, lidOpen, displayAssertion, thermal)
};

// The process-wide memory of the sensor: the lock state last seen and since when.
struct Memory {
    std::mutex lock;
    std::optional<std::pair<bool, Date>> lockState = std::nullopt;

    static Memory& shared();
};

// Every source one reading draws on.
struct Sources {
    PresenceHost& presence;
    PowerSources& power;
    SystemHost& system;

    static Sources live();
};

Readings read(Date now);
Readings read(Date now, Sources& sources, Memory& memory);

bool screenLocked();
bool screenLocked(PresenceHost& presence);

// Seconds since the console session last saw input; 0 when unknown.
double idleSeconds();
double idleSeconds(PresenceHost& presence, SystemHost& system);

bool lidOpen();
bool lidOpen(PresenceHost& presence);

bool displayAssertion();
bool displayAssertion(PresenceHost& presence);
// The same, ignoring the assertions of the given processes.
bool displayAssertion(const std::set<int32_t>& excluding);
bool displayAssertion(PresenceHost& presence, const std::set<int32_t>& excluding);

// The system's thermal-pressure level (0 nominal to 3 critical); absent when unknown.
std::optional<uint64_t> thermalPressure();
std::optional<uint64_t> thermalPressure(SystemHost& system);
std::string thermalWord(uint64_t pressure);
std::string thermal();
std::string thermal(SystemHost& system);

// Updates the remembered lock state; the caller holds `memory.lock`.
std::optional<double> secondsSinceLock(Memory& memory, bool locked, Date now);

}  // namespace norvo::LendSensor
