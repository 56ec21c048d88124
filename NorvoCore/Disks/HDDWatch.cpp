/*
 * Keeps the last try, activity counter and reading of each unit, keyed by unit id, and renews all
 * three in update(). Ask busy() before update() in a step: update() stores the current counter,
 * after which the same unit compares equal and no longer looks busy.
 */
#include "NorvoCore/Disks/HDDWatch.hpp"

namespace norvo {

bool HDDWatch::due(const HDDHealth::Unit& unit, Date now) const {
    const auto tried = lastTry_.find(unit.id);
    // A unit with no recorded try is due at once.
    return tried == lastTry_.end() || now.since(tried->second) >= interval;
}

bool HDDWatch::busy(const HDDHealth::Unit& unit) const {
    if (!unit.activity) return false;
    const auto before = lastActivity_.find(unit.id);
    return before != lastActivity_.end() && before->second != *unit.activity;
}

HDDWatch::Update HDDWatch::update(const std::vector<HDDHealth::Unit>& units, std::vector<HDDHealth> readings,
                                  const std::set<std::string>& tried, Date now) {
    std::set<std::string> attached;
    for (const auto& unit : units) attached.insert(unit.id);
    // A disk that is detached for one update and then returns starts afresh: due immediately, with
    // no earlier counters to compare.
    const auto forgetDetached = [&](auto& map) { std::erase_if(map, [&](const auto& entry) { return !attached.contains(entry.first); }); };
    forgetDetached(readings_);
    forgetDetached(lastTry_);
    forgetDetached(lastActivity_);

    for (const auto& unit : units) {
        if (tried.contains(unit.id)) lastTry_[unit.id] = now;
        if (unit.activity) lastActivity_[unit.id] = *unit.activity;
    }
    for (auto& reading : readings) {
        // The old counters must be copied before insert_or_assign below overwrites the reading
        // that holds them.
        if (const auto held = readings_.find(reading.id); held != readings_.end()) {
            reading.reallocatedBefore = held->second.reallocated;
            reading.crcErrorsBefore = held->second.crcErrors;
        }
        readings_.insert_or_assign(reading.id, std::move(reading));
    }

    Update result;
    for (const auto& unit : units) {
        if (const auto held = readings_.find(unit.id); held != readings_.end()) result.readings.push_back(held->second);
        else result.waiting.push_back(unit.name);
    }
    return result;
}

}  // namespace norvo
