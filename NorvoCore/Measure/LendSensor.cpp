/*
 * Turns the host layer's answers about the console session, power, lid, display assertions and
 * heat into one set of readings. The sensors take their source as an argument, with short forms
 * that pass the live one, and read calls them in turn. Memory is the only state kept between
 * readings: it holds when the lock state last changed, and read guards it with its mutex. Where
 * the session, lid, assertion or thermal source gives no answer, the machine counts as unlocked,
 * active, open and cool.
 */
#include "NorvoCore/Measure/LendSensor.hpp"

#include "NorvoCore/Measure/Sensors.hpp"

#include <array>
#include <charconv>
#include <string_view>

namespace norvo::LendSensor {
namespace {

// Assertion types that keep the display from sleeping, in the order they are asked.
constexpr std::array<std::string_view, 2> displayTypes = {"PreventUserIdleDisplaySleep", "NoDisplaySleepAssertion"};

bool isDisplayType(std::string_view type) {
    for (const auto counted : displayTypes)
        if (type == counted) return true;
    return false;
}

// An absent property gives nullopt, which equals no string, so callers can compare the result
// directly.
std::optional<std::string> property(const std::map<std::string, std::string>& session, const std::string& name) {
    const auto found = session.find(name);
    if (found == session.end()) return std::nullopt;
    return found->second;
}

// The whole text must be digits: an empty string, "12ms", a sign or a value beyond 64 bits gives
// nothing, never a partial number.
std::optional<uint64_t> unsignedNumber(std::string_view text) {
    uint64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc{} || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

Memory& Memory::shared() {
    static Memory memory;
    return memory;
}

Sources Sources::live() { return {PresenceHost::live(), PowerSources::live(), SystemHost::live()}; }

Readings read(Date now, Sources& sources, Memory& memory) {
    Readings readings;
    readings.screenLocked = screenLocked(sources.presence);
    {
        // Held for the update alone, so slow sources do not keep other readers waiting.
        std::lock_guard guard(memory.lock);
        readings.secondsSinceLock = secondsSinceLock(memory, readings.screenLocked, now);
    }
    readings.idleSeconds = idleSeconds(sources.presence, sources.system);
    const auto battery = Sensors::battery(sources.power);
    readings.onAC = battery ? battery->onAC : true;
    readings.lidOpen = lidOpen(sources.presence);
    readings.displayAssertion = displayAssertion(sources.presence);
    readings.thermal = thermal(sources.system);
    return readings;
}

Readings read(Date now) {
    auto sources = Sources::live();
    return read(now, sources, Memory::shared());
}

// Has to be called for unlocked readings too, since those reset the start. Unlocked at 100, locked
// at 160 and still locked at 190 gives nothing, 0 and 30; after an unlock the next lock starts
// from 0 again.
std::optional<double> secondsSinceLock(Memory& memory, bool locked, Date now) {
    if (!memory.lockState || memory.lockState->first != locked) memory.lockState = std::pair{locked, now};
    if (!locked) return std::nullopt;
    return now.since(memory.lockState->second);
}

bool screenLocked(PresenceHost& presence) {
    const auto session = presence.consoleSession();
    if (!session) return false;
    return property(*session, "LockedHint") == "yes";
}

bool screenLocked() { return screenLocked(PresenceHost::live()); }

// The idle start is in microseconds on the monotonic clock and is subtracted from the uptime in
// seconds: uptime 5000 with a start of 4,700,000,000 gives 5000 - 4700 = 300.
double idleSeconds(PresenceHost& presence, SystemHost& system) {
    const auto session = presence.consoleSession();
    if (!session || property(*session, "IdleHint") != "yes") return 0;
    const auto since = property(*session, "IdleSinceHintMonotonic");
    const auto microseconds = since ? unsignedNumber(*since) : std::nullopt;
    // A start of 0 would otherwise count the whole uptime as idle.
    if (!microseconds || *microseconds == 0) return 0;
    const double idle = system.uptime() - static_cast<double>(*microseconds) / 1e6;
    return idle > 0 ? idle : 0;
}

double idleSeconds() { return idleSeconds(PresenceHost::live(), SystemHost::live()); }

bool lidOpen(PresenceHost& presence) {
    const auto closed = presence.clamshellClosed();
    return !closed || !*closed;
}

bool lidOpen() { return lidOpen(PresenceHost::live()); }

// Levels are read as a map from assertion type to a number; one listed type above 0 is enough, and
// values that are not integers are passed over.
bool displayAssertion(PresenceHost& presence) {
    const auto levels = presence.assertionLevels();
    if (!levels || !levels->is_object()) return false;
    for (const auto type : displayTypes) {
        const auto found = levels->find(type);
        if (found != levels->end() && found->is_number_integer() && found->get<int64_t>() > 0) return true;
    }
    return false;
}

bool displayAssertion() { return displayAssertion(PresenceHost::live()); }

// Totals by type cannot tell processes apart, so they serve only when nothing is excluded or the
// per-process list is unusable; in the latter case excluded processes count as well.
bool displayAssertion(PresenceHost& presence, const std::set<int32_t>& excluding) {
    if (excluding.empty()) return displayAssertion(presence);
    const auto byProcess = presence.assertionsByProcess();
    if (!byProcess || !byProcess->is_object()) return displayAssertion(presence);
    for (const auto& [key, assertions] : byProcess->items()) {
        int64_t number = 0;
        const auto result = std::from_chars(key.data(), key.data() + key.size(), number);
        if (result.ec != std::errc{} || result.ptr != key.data() + key.size()) continue;
        if (excluding.contains(static_cast<int32_t>(number)) || !assertions.is_array()) continue;
        for (const auto& assertion : assertions) {
            if (!assertion.is_object()) continue;
            const auto type = assertion.find("AssertType");
            if (type == assertion.end() || !type->is_string() || !isDisplayType(type->get<std::string>())) continue;
            const auto level = assertion.find("AssertLevel");
            // Only an explicit integer 0 means released; an assertion without a level counts as
            // held.
            if (level != assertion.end() && level->is_number_integer() && level->get<int64_t>() == 0) continue;
            return true;
        }
    }
    return false;
}

bool displayAssertion(const std::set<int32_t>& excluding) { return displayAssertion(PresenceHost::live(), excluding); }

std::optional<uint64_t> thermalPressure(SystemHost& system) {
    const int64_t state = system.thermalState();
    // The check comes before the cast, which would turn -1 into a huge value that thermalWord
    // calls "critical".
    if (state < 0 || state > 3) return std::nullopt;
    return static_cast<uint64_t>(state);
}

std::optional<uint64_t> thermalPressure() { return thermalPressure(SystemHost::live()); }

std::string thermalWord(uint64_t pressure) {
    switch (pressure) {
        case 0: return "nominal";
        case 1: return "fair";
        case 2: return "serious";
        default: return "critical";
    }
}

std::string thermal(SystemHost& system) {
    // The thermal zones are the only thermal source here; a machine whose zones cannot
    // be read is not known to be hot.
    const auto pressure = thermalPressure(system);
    return pressure ? thermalWord(*pressure) : "nominal";
}

std::string thermal() { return thermal(SystemHost::live()); }

}  // namespace norvo::LendSensor
