/*
 * Finds out whether simctl and individual simulator devices answer, and folds each result into a
 * record kept in the store folder. A check returns the stored record when it is young enough;
 * otherwise it takes the probe lock, reads the record again, probes the service and then the
 * requested devices that are booted. Each run becomes an outcome, from which a changed copy of the
 * record is made. A child that outlives its kill is remembered by pid and start time, so a later
 * unforced check counts a miss instead of starting another. Every path that changed the record
 * saves it while holding the lock.
 */
#include "NorvoCore/Simulators/SimHealth.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Json.hpp"
#include "NorvoCore/Foundation/LockedFile.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Measure/Processes.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <algorithm>

namespace norvo {
namespace {

// Bounds how much of simctl's error output ends up in the stored detail text.
constexpr std::size_t failureBytes = 300;
// Repeats the 15 seconds of SimHealth::timeout as text, so the two have to change together.
constexpr std::string_view noAnswerText = "simctl list gave no answer in 15 s";

// The length of the white-space or line-end character that starts at `at` in valid UTF-8
// (ASCII blanks and line ends, NEL, no-break and the other Unicode spaces, line and
// paragraph separators), or 0.
std::size_t whiteAt(std::string_view text, std::size_t at) {
    // The cast matters where char is signed: a byte such as 0xC2 would be negative there and match
    // none of the comparisons below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const std::size_t left = text.size() - at;
    if (left >= 1 && (byte(0) == ' ' || (byte(0) >= '\t' && byte(0) <= '\r'))) return 1;
    if (left >= 2 && byte(0) == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
    if (left < 3) return 0;
    // Joins the payload bits of a three-byte sequence: E3 80 80 gives 3 << 12, which is 0x3000,
    // the ideographic space. The value means something only if the lead byte has the form 0xE?,
    // which the next check makes sure of.
    const uint32_t point = (byte(0) & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
    if ((byte(0) & 0xF0u) != 0xE0u) return 0;
    const bool white = point == 0x1680 || (point >= 0x2000 && point <= 0x200A) || point == 0x2028 ||
                       point == 0x2029 || point == 0x202F || point == 0x205F || point == 0x3000;
    return white ? 3 : 0;
}

std::string trimmedWhiteAndLineEnds(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = whiteAt(text, 0);
        if (length == 0) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        // Steps back over continuation bytes (binary 10xxxxxx) to the start of the last character,
        // because whiteAt can only judge a character from its first byte.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u) --start;
        if (whiteAt(text, start) != text.size() - start) break;
        text.remove_suffix(text.size() - start);
    }
    return std::string(text);
}

// The stored record, or a fresh one when there is none that can be read.
SimHealth storedOrFresh(const std::filesystem::path& store) { return SimHealth::load(store).value_or(SimHealth{}); }

// The stored service check, and every requested device's, are younger than `reuse`.
bool fresh(const SimHealth& stored, const std::map<std::string, std::string>& devices, const Clock& clock) {
    // A record that was never checked holds the distant past here, so it is too old and leads to a
    // probe.
    if (clock.now().since(stored.checked) >= SimHealth::reuse) return false;
    for (const auto& [udid, name] : devices) {
        const auto entry = stored.devices.find(udid);
        // A device without an entry was never probed or was dropped as not booted, so the stored
        // record cannot speak for it.
        if (entry == stored.devices.end() || clock.now().since(entry->second.checked) >= SimHealth::reuse) return false;
    }
    return true;
}

}  // namespace

std::filesystem::path SimHealth::fileURL(const std::filesystem::path& store) { return store / "sim-health.json"; }

std::filesystem::path SimHealth::lockURL(const std::filesystem::path& store) { return store / "sim-probe.lock"; }

std::optional<SimHealth> SimHealth::load(const std::filesystem::path& store) {
    const auto bytes = readFileItself(fileURL(store));
    if (!bytes) return std::nullopt;
    return NorvoStore::epochDecoder().decode<SimHealth>(*bytes);
}

void SimHealth::save(const std::filesystem::path& store) const {
    const auto bytes = NorvoStore::epochEncoder().encode(*this);
    // When encoding fails, the file from the last save stays as it was.
    if (!bytes) return;
    makeFolders(store);
    writeFileAtomically(fileURL(store), *bytes);
}

std::optional<SimHealth::Device> SimHealth::deviceDown(std::string_view udid) const {
    const auto found = devices.find(std::string(udid));
    if (found == devices.end() || !found->second.down) return std::nullopt;
    return found->second;
}

SimHealth SimHealth::after(const Outcome& outcome, Date now) const {
    SimHealth next = *this;
    next.checked = now;
    switch (outcome.kind) {
    case Outcome::Kind::answered:
        next.state = State::ok;
        next.since.reset();
        next.misses = 0;
        next.detail.reset();
        break;
    case Outcome::Kind::noAnswer:
        // One miss alone leaves the state as it is. From ok, the first miss gives misses 1 and
        // still ok, the second gives notResponding with since set to now, and a third raises only
        // the count, so since keeps marking the start of the outage.
        next.misses += 1;
        if (next.misses >= 2 && next.state != State::notResponding) {
            next.state = State::notResponding;
            next.since = now;
        }
        next.detail = std::string(noAnswerText);
        break;
    case Outcome::Kind::failed:
        // Has to come before the state is overwritten: since moves only on the change into
        // unavailable, not on repeated failures.
        if (next.state != State::unavailable) next.since = now;
        next.state = State::unavailable;
        // A failure is still a reply, so it ends the run of misses; the next timeout counts as the
        // first again.
        next.misses = 0;
        next.detail = outcome.text;
        break;
    }
    return next;
}

SimHealth SimHealth::after(std::string_view device, std::string_view name, const Outcome& outcome, Date now) const {
    SimHealth next = *this;
    const std::string udid(device);
    Device entry;
    // Starting from the existing entry carries over its miss count, its since and any remembered
    // probe child; a device seen for the first time starts at zero.
    if (const auto found = next.devices.find(udid); found != next.devices.end()) entry = found->second;
    entry.checked = now;
    entry.name = std::string(name);
    if (outcome.kind == Outcome::Kind::noAnswer) {
        entry.misses += 1;
        if (entry.misses >= 2 && !entry.down) {
            entry.down = true;
            entry.since = now;
        }
    } else {
        entry.misses = 0;
        entry.down = false;
        entry.since.reset();
    }
    next.devices[udid] = std::move(entry);
    return next;
}

SimHealth::Run SimHealth::simctl(SimulatorControl& control, const std::vector<std::string>& arguments, double timeout) {
    Bounded::Result result = control.run(arguments, timeout);
    Run run;
    // The timeout is tested first, so the exit status and output of a killed run are never taken
    // for an answer.
    if (result.timedOut) {
        run.outcome = Outcome::noAnswer();
        if (result.stuck) run.stuckPID = result.pid;
        return run;
    }
    run.output = std::move(result.output);
    if (result.status == 0) return run;
    // Bytes, not characters: a cut inside a character decodes as a replacement character.
    const std::size_t kept = std::min(result.errors.size(), failureBytes);
    // Decoding comes before trimming because whiteAt relies on valid UTF-8, which raw error bytes
    // need not be.
    std::string text =
        trimmedWhiteAndLineEnds(decodingUTF8(std::string_view(reinterpret_cast<const char*>(result.errors.data()), kept)));
    if (text.empty()) text = "simctl exit " + std::to_string(result.status);
    run.outcome = Outcome::failed(std::move(text));
    return run;
}

std::set<std::string> SimHealth::bootedUDIDs(std::string_view output) {
    std::set<std::string> udids;
    const auto json = parseJson(output);
    if (!json || !json->is_object()) return {};
    const auto runtimes = json->find("devices");
    if (runtimes == json->end() || !runtimes->is_object()) return {};
    for (const auto& [runtime, list] : runtimes->items()) {
        // A wrong shape anywhere discards the devices already collected too, so the result is
        // never a partial list. A device that merely lacks a text "udid" is skipped.
        if (!list.is_array()) return {};
        for (const Json& device : list) {
            if (!device.is_object()) return {};
            if (const auto udid = device.find("udid"); udid != device.end() && udid->is_string())
                udids.insert(udid->get<std::string>());
        }
    }
    return udids;
}

bool SimHealth::probeAlive(std::optional<int32_t> pid, std::optional<uint64_t> start, Date now) {
    if (!pid || !start || *start == 0) return false;
    // The system reuses pids, so the number alone could belong to an unrelated process; the start
    // time tells them apart.
    if (Processes::startTime(*pid) != *start) return false;
    // The start is in microseconds and the clock in seconds: a start of 1,000,000,000 is second
    // 1000, so the child counts as alive until just before second 1600.
    return now.secondsSince1970 - static_cast<double>(*start) / 1'000'000 < stale;
}

SimHealth SimHealth::check(const std::map<std::string, std::string>& devices, bool force, const Clock& clock,
                           const std::filesystem::path& store, SimulatorControl& control) {
    const SimHealth stored = storedOrFresh(store);
    // A young verdict costs one file read: no lock file is even created for it.
    if (!force && fresh(stored, devices, clock)) return stored;

    makeFolders(store);
    const FileLock lock(lockURL(store), force ? FileLock::Wait::untilFree : FileLock::Wait::never);
    if (!lock.held()) return stored;

    // Built on whatever a probe that finished while this one waited left behind.
    SimHealth working = storedOrFresh(store);
    if (!force && probeAlive(working.probePID, working.probeStart, clock.now())) {
        // The last probe's child still hangs: another one would hang beside it.
        working = working.after(Outcome::noAnswer(), clock.now());
        working.save(store);
        return working;
    }

    // Forgets the earlier child before the new run, so the record names one only if this run
    // leaves it behind.
    working.probePID.reset();
    working.probeStart.reset();
    const Run list = simctl(control, {"list", "-j", "devices", "booted"}, timeout);
    working = working.after(list.outcome, clock.now());
    if (list.stuckPID) {
        working.probePID = list.stuckPID;
        working.probeStart = Processes::startTime(*list.stuckPID);
    }
    // With no working service a device probe would say nothing about the device, so the device
    // entries stay as they were.
    if (list.outcome.kind != Outcome::Kind::answered) {
        working.save(store);
        return working;
    }

    const std::set<std::string> booted =
        bootedUDIDs(std::string_view(reinterpret_cast<const char*>(list.output.data()), list.output.size()));
    for (const auto& [udid, name] : devices) {
        if (!booted.contains(udid)) continue;
        if (!force) {
            const auto entry = working.devices.find(udid);
            if (entry != working.devices.end() &&
                probeAlive(entry->second.probePID, entry->second.probeStart, clock.now())) {
                // The entry keeps its probe pid and start through this call, so the next check can
                // recognise the same child again.
                working = working.after(udid, name, Outcome::noAnswer(), clock.now());
                continue;
            }
        }
        // The value of HOME is not used; what counts is whether the device replies before the
        // deadline.
        const Run probe = simctl(control, {"getenv", udid, "HOME"}, timeout);
        working = working.after(udid, name, probe.outcome, clock.now());
        // Taken only after the assignment above, which replaces the whole map and would leave an
        // earlier reference dangling.
        Device& entry = working.devices[udid];
        entry.probePID = probe.stuckPID;
        entry.probeStart = probe.stuckPID ? std::optional<uint64_t>(Processes::startTime(*probe.stuckPID)) : std::nullopt;
        // One unkillable child per check is enough.
        if (probe.stuckPID) break;
    }
    // A device that is no longer booted loses its misses and down mark, and starts clean when it
    // is booted again. Booted devices that were not requested keep their entries.
    std::erase_if(working.devices, [&](const auto& entry) { return !booted.contains(entry.first); });
    working.save(store);
    return working;
}

}  // namespace norvo
