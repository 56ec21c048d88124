/*
 * Finds the watts a UPS delivers and keeps a recent figure ready for callers that must not wait on
 * the device. A read opens the power devices, collects a few HID values from one device after
 * another and judges their plausibility; the first device that yields a figure ends the search.
 * The poller runs this on its serial queue: asking for the latest value may queue a read, whose
 * result a later call hands out. Its mutex guards the state shared by callers and queue, and is
 * not held while the device is read.
 */
#include "NorvoCore/Measure/UPSMeter.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

namespace norvo::UPSMeter {
namespace {

constexpr int64_t requestTimeout = 1'000'000;  // microseconds per HID request

constexpr int64_t highestPercent = 150;
constexpr int64_t lowestRated = 50;
constexpr int64_t highestRated = 20000;
constexpr double ratedMargin = 1.2;
constexpr double highestUnrated = 24000;
constexpr double apparentMargin = 1.05;
constexpr double smallestLoaded = 0.5;

std::mutex& readLock() {
    static std::mutex lock;
    return lock;
}

// A missing or non-integer location counts as 0, which sorts ahead of positive ones.
int64_t locationOf(PowerDevices::Device& device) {
    const auto location = device.property("LocationID");
    if (!location || !location->is_number_integer()) return 0;
    return location->get<int64_t>();
}

std::vector<Field> fieldsOf(PowerDevices::Device& device) {
    std::vector<Field> fields;
    device.setProperty("RequestTimeout", requestTimeout);
    const auto elements = device.elements();
    if (!elements) return fields;
    std::vector<const PowerDevices::Element*> ordered;
    // Feature elements go first, so for the same usage and collection an input element is read
    // only when no feature element gave a value.
    for (const auto type : {PowerDevices::ElementType::feature, PowerDevices::ElementType::inputMisc})
        for (const auto& element : *elements)
            if (element.type == type) ordered.push_back(&element);
    std::set<std::pair<uint32_t, uint32_t>> taken;
    for (const auto* element : ordered) {
        if (element->usagePage != Usage::page) continue;
        const uint32_t usage = element->usage;
        if (usage != Usage::apparentPower && usage != Usage::activePower && usage != Usage::percentLoad &&
            usage != Usage::configActivePower)
            continue;
        const uint32_t collection = element->parentUsage.value_or(0);
        if (taken.contains({usage, collection})) continue;
        const auto value = device.value(*element);
        if (!value) continue;
        // Marked after a successful read, so a failed element leaves its pair open to a later one.
        taken.insert({usage, collection});
        fields.push_back({usage, collection, *value, element->unitExponent});
    }
    return fields;
}

std::optional<Field> firstUnder(uint32_t usage, uint32_t collection, const std::vector<Field>& fields) {
    for (const auto& candidate : fields)
        if (candidate.usage == usage && candidate.collection == collection) return candidate;
    return std::nullopt;
}

}  // namespace

double scaled(const Field& field) {
    const int nibble = static_cast<int>(field.exponent & 0xF);
    // The nibble 0 to 15 stands for -8 to 7: exponent 7 leaves raw unchanged, while 6 gives power
    // -1 and turns 4500 into 450.
    const int power = (nibble >= 8 ? nibble - 16 : nibble) - 7;
    const double raw = static_cast<double>(field.raw);
    // Dividing by an exact power of ten keeps 4500 × 10^-1 at 450 exactly.
    return power >= 0 ? raw * std::pow(10.0, power) : raw / std::pow(10.0, -power);
}

std::optional<Field> field(uint32_t usage, const std::vector<uint32_t>& preferring, const std::vector<Field>& fields) {
    for (const auto collection : preferring)
        if (auto found = firstUnder(usage, collection, fields)) return found;
    for (const auto& candidate : fields)
        if (candidate.usage == usage) return candidate;
    return std::nullopt;
}

std::optional<Reading> makeReading(const std::vector<Field>& fields) {
    std::optional<int64_t> percent;
    if (const auto load = field(Usage::percentLoad, {Usage::powerSummary, Usage::output}, fields);
        load && load->raw >= 0 && load->raw <= highestPercent)
        percent = load->raw;

    std::optional<int64_t> rated;
    if (const auto config = field(Usage::configActivePower, {Usage::flow, Usage::output, Usage::powerSummary}, fields)) {
        const int64_t watts = roundToInt64(scaled(*config));
        if (watts >= lowestRated && watts <= highestRated) rated = watts;
    }

    // No fallback to other collections here: active power found elsewhere must not pass for the
    // output's.
    if (const auto active = firstUnder(Usage::activePower, Usage::output, fields)) {
        const double watts = scaled(*active);
        const auto apparent = firstUnder(Usage::apparentPower, Usage::output, fields);
        const std::optional<double> voltAmperes = apparent ? std::optional(scaled(*apparent)) : std::nullopt;
        bool accepted = watts >= 0;
        // A load above zero percent contradicts almost no watts, so such a value gives way to the
        // estimate.
        if (percent && *percent > 0 && watts < smallestLoaded) accepted = false;
        // Rated at 1000 W, anything over 1200 W is refused; without a rating the fixed ceiling
        // applies.
        if (rated ? watts > ratedMargin * static_cast<double>(*rated) : watts > highestUnrated) accepted = false;
        // Active power cannot exceed apparent power; the 5 percent allows for rounding. A zero or
        // absent apparent value proves nothing and is skipped.
        if (voltAmperes && *voltAmperes > 0 && watts > apparentMargin * *voltAmperes) accepted = false;
        if (accepted) return Reading{watts, true, percent, rated};
    }

    // Rated 900 W at 40 percent gives 360 W. Both factors were range-checked above, so the integer
    // product stays at or below 3000000.
    if (percent && rated) return Reading{static_cast<double>(*rated * *percent) / 100, false, percent, rated};
    return std::nullopt;
}

std::optional<Reading> read(PowerDevices& devices) {
    std::lock_guard guard(readLock());
    if (!devices.open(Usage::page)) return std::nullopt;
    auto list = devices.devices();
    if (!list) {
        devices.close();
        return std::nullopt;
    }
    std::vector<std::pair<int64_t, std::shared_ptr<PowerDevices::Device>>> ordered;
    for (auto& device : *list)
        if (device) ordered.emplace_back(locationOf(*device), device);
    // Stable, so devices sharing a location keep the order in which they were listed.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [location, device] : ordered) {
        if (auto reading = makeReading(fieldsOf(*device))) {
            devices.close();
            return reading;
        }
    }
    devices.close();
    return std::nullopt;
}

std::optional<Reading> read() { return read(PowerDevices::live()); }

// The qualified name is needed: a plain read() here would find the member that returns the
// function.
Poller::Poller(const Clock& clock) : clock_(clock), read_([] { return UPSMeter::read(); }) {}

std::optional<Reading> Poller::latest(bool upsPresent, double uptime) {
    std::lock_guard guard(lock_);
    if (!upsPresent) {
        // Outdates a read still in flight, so its result cannot reappear after the UPS has gone.
        if (seenSince_) ++generation_;
        seenSince_.reset();
        value_.reset();
        failures_ = 0;
        return std::nullopt;
    }
    if (!seenSince_) seenSince_ = uptime;
    // Fewer than three failures keep the 10 s interval; 3, 4 and 5 or more pick 30, 120 and 600 s.
    const double wait =
        failures_ < 3 ? interval : backoff[static_cast<std::size_t>(std::min<int64_t>(failures_, 5) - 3)];
    // The first request waits just for the presence time, as asked_ starts at minus infinity. An
    // asked_ ahead of uptime means the uptime went back, and must not block reads until it catches
    // up.
    if (!busy_ && uptime - *seenSince_ >= presenceBeforeRead && (asked_ > uptime || uptime - asked_ >= wait)) {
        busy_ = true;
        asked_ = uptime;
        queue_.async([this, generation = generation_] { readNow(generation); });
    }
    // A hung read makes the old value stale. busy_ stays set, so no further reads pile up behind
    // it.
    if (busy_ && uptime - asked_ > hungRead) value_.reset();
    return value_;
}

void Poller::readNow(int64_t generation) {
    Read run;
    {
        // Copied under the lock but run outside it, so latest() and setRead() are not held up by
        // the device.
        std::lock_guard guard(lock_);
        run = read_;
    }
    const double started = clock_.uptime();
    auto result = run ? run() : std::nullopt;
    const double ended = clock_.uptime();
    std::lock_guard guard(lock_);
    if (generation == generation_) {
        // A slow read counts as a failure even when it brought a value, which lengthens the wait
        // after repeated ones.
        const bool slow = ended - started > slowRead;
        value_ = slow ? std::nullopt : result;
        failures_ = !result || slow ? failures_ + 1 : 0;
    }
    // Cleared for an outdated generation too, or no read would ever start again.
    busy_ = false;
}

Poller::Read Poller::read() const {
    std::lock_guard guard(lock_);
    return read_;
}

void Poller::setRead(Read read) {
    std::lock_guard guard(lock_);
    read_ = std::move(read);
}

void Poller::waitForReads() {
    queue_.sync([] {});
}

}  // namespace norvo::UPSMeter
