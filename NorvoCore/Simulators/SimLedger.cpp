/*
 * Keeps a file of the booted simulators that separates those AI agents booted from the owner's
 * own. Every write goes through one locked read, edit and store step: claims announce that an
 * agent will use or boot a device, and reconciliation rebuilds the device map from a process
 * sample, the claims and the running jobs. Slot counting and the search for a job's devices give
 * nothing for a stale ledger, so both depend on regular reconciliation. The process listing at the
 * end finds booted devices without the ledger.
 */
#include "NorvoCore/Simulators/SimLedger.hpp"

#include "NorvoCore/Foundation/LockedFile.hpp"
#include "NorvoCore/Foundation/Pattern.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Measure/Processes.hpp"
#include "NorvoCore/Simulators/QueueTicket.hpp"
#include "NorvoCore/Simulators/SimulatorUse.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <algorithm>
#include <string_view>

namespace norvo {
namespace {

constexpr double claimLife = 900;         // a claim older than this is dropped
constexpr double ownerLife = 600;         // an owners entry not refreshed for longer is dropped
constexpr double unwatched = 60;          // a ledger older than this missed the devices' boots
constexpr double attributionWindow = 20;  // a boot is given to an agent only this soon
constexpr double claimBefore = 90;        // a boot claim counts this long before the boot was seen
constexpr double claimAfter = 5;          // … and this long after it
constexpr double processListingDeadline = 10;
constexpr double shutdownLimit = 15;

void pruneClaims(std::vector<SimLedger::Claim>& claims, Date now) {
    std::erase_if(claims, [&](const SimLedger::Claim& claim) { return now.since(claim.at) > claimLife; });
}

}  // namespace

// A ticket that does not say whether it runs a command counts as turn-only. Reconciliation then
// links it to devices through its agent and not through the holder's process tree.
SimLedger::Job::Job(const QueueTicket& ticket)
    : holder(ticket.holder), agent(ticket.agent), turnOnly(!ticket.runsCommand.value_or(false)) {}

std::filesystem::path SimLedger::fileURL(const std::filesystem::path& store) { return store / "simulators.json"; }
std::filesystem::path SimLedger::lockURL(const std::filesystem::path& store) { return store / "simulators.lock"; }

std::optional<SimLedger> SimLedger::load(const std::filesystem::path& store) {
    const auto bytes = readFileItself(fileURL(store));
    if (!bytes) return std::nullopt;
    return NorvoStore::epochDecoder().decode<SimLedger>(*bytes);
}

std::optional<SimLedger> SimLedger::current(Date now, const std::filesystem::path& store) {
    auto ledger = load(store);
    // Written so that an age that is not a number counts as too old.
    if (!ledger || !(now.since(ledger->updated) <= 60)) return std::nullopt;
    return ledger;
}

std::vector<SimLedger::Device> SimLedger::outside() const {
    std::vector<Device> found;
    for (const auto& [udid, device] : devices)
        if (device.outside()) found.push_back(device);
    // The stable sort leaves devices with equal names in UDID order, the order of the map, so the
    // list does not change between calls.
    std::stable_sort(found.begin(), found.end(),
                     [](const Device& a, const Device& b) { return compareCanonically(a.name, b.name) < 0; });
    return found;
}

int64_t SimLedger::takenSlots(std::optional<int32_t> agent, Date now) const {
    // An old ledger may list devices long gone, so it takes no slots rather than blocking work.
    if (!(now.since(updated) <= stale)) return 0;
    int64_t count = 0;
    // With an agent given, its own devices are left out, while a device of unknown agent counts
    // against everyone. For devices of agents 7, 8 and none, agent 7 sees two taken slots, and a
    // call without an agent sees three.
    for (const auto& [udid, device] : devices)
        if (device.outside() && (!agent || !device.agent || *device.agent != *agent)) ++count;
    return count;
}

std::vector<SimLedger::Device> SimLedger::idle(Date now) const {
    std::vector<Device> found = outside();
    // Written so that an age that is not a number keeps the device off the list, and so from being
    // shut down.
    std::erase_if(found, [&](const Device& device) { return !(now.since(device.lastNamed) >= idleAfter); });
    return found;
}

// ---- The locked change ----------------------------------------------------------------------

std::optional<SimLedger> SimLedger::change(const std::function<void(SimLedger&)>& body,
                                           const std::filesystem::path& store) {
    const LockedFile where{.file = fileURL(store), .lockFile = lockURL(store)};
    // A ledger that does not decode is replaced by a new one rather than kept aside: every
    // field of it is rebuilt from the running processes at the next reconciliation.
    const auto decode = [](std::string_view bytes) {
        return std::optional<SimLedger>(NorvoStore::epochDecoder().decode<SimLedger>(bytes).value_or(SimLedger{}));
    };
    const auto encode = [](const SimLedger& ledger) { return NorvoStore::epochEncoder().encode(ledger); };
    return updateLocked<SimLedger>(where, decode, encode, [&](SimLedger& ledger) {
        body(ledger);
        return ledger;
    });
}

bool SimLedger::claim(const std::vector<std::string>& keys, std::optional<int32_t> agent, bool boots, Date now,
                      const std::filesystem::path& store) {
    return change(
               [&](SimLedger& ledger) {
                   pruneClaims(ledger.claims, now);
                   std::vector<std::string> chosen = keys;
                   // An empty key stands for a boot whose device is not known yet. Without keys
                   // and without a boot there is nothing to claim, and only the pruning is stored.
                   if (chosen.empty() && boots) chosen.emplace_back();
                   // Only a claim that is not for booting stores the boots field; update reads a
                   // missing value as true.
                   for (const auto& key : chosen)
                       ledger.claims.push_back({.key = key,
                                                .agent = agent,
                                                .at = now,
                                                .boots = boots ? std::nullopt : std::optional<bool>(false)});
               },
               store)
        .has_value();
}

// ---- Reconciliation -------------------------------------------------------------------------

void SimLedger::update(const std::vector<ProcessSample>& all, const std::map<std::string, std::string>& names,
                       const std::vector<Job>& jobs, Date now) {
    // Booted devices: upper-case UDID → the device's launchd_sim pid.
    std::map<std::string, int32_t> booted;
    // Upper case is the form used for every UDID key below, so that sources that differ in case
    // still meet.
    for (const auto& sample : all)
        if (const auto udid = SimulatorUse::deviceUDID(sample)) booted[asciiUpper(*udid)] = sample.pid;

    std::map<std::string, std::string> upperNames;
    for (const auto& [udid, name] : names) upperNames.insert_or_assign(asciiUpper(udid), name);
    // A name shared by two devices cannot tell which one a claim means, so such claims match by
    // UDID alone.
    const std::set<std::string> uniqueNames = SimulatorUse::unique(upperNames);

    std::map<int32_t, uint64_t> memory;  // the first sample of a pid counts
    for (const auto& sample : all) memory.emplace(sample.pid, sample.memoryBytes);

    std::set<int32_t> jobProcesses;
    for (const auto& job : jobs)
        if (!job.turnOnly) jobProcesses.merge(Processes::tree({job.holder}, all));

    // Which booted devices the command lines of AI tasks and job processes mention.
    static const Pattern bootOrTest(R"(\bsimctl\s+boot\b|\bxcodebuild\b.*\btest(-without-building)?\b)");
    std::set<std::string> named;
    std::map<std::string, std::optional<int32_t>> mentions;  // UDID → agent of the last process naming it
    std::set<std::string> jobDevices;
    for (const auto& sample : all) {
        const bool inJob = jobProcesses.contains(sample.pid);
        if (sample.category != ProcessCategory::aiTask && !inJob) continue;
        // A device's own launchd_sim carries its UDID on the command line and would otherwise name
        // its device in every sample.
        if (sample.arguments.empty() || sample.name == SimulatorUse::deviceProcessName) continue;
        const auto mentioned = SimulatorUse::devices({sample.arguments}, upperNames);
        if (mentioned.empty()) continue;
        const std::string upperArguments = asciiUpper(sample.arguments);
        std::optional<bool> bootsOrTests;  // the pattern runs only for a command that mentions a booted device
        for (const auto& [udid, name] : mentioned) {
            if (!booted.contains(udid)) continue;
            if (upperArguments.find(udid) != std::string::npos) {
                named.insert(udid);
            } else {
                // A device name without the UDID is weak evidence, so it counts as named only
                // beside a boot or test command: "xcodebuild … test" does, "simctl list" does not.
                // The mention itself is recorded either way.
                if (!bootsOrTests) bootsOrTests = bootOrTest.found(sample.arguments);
                if (*bootsOrTests) named.insert(udid);
            }
            mentions.insert_or_assign(udid, sample.agentPid);
            if (inJob) jobDevices.insert(udid);
        }
    }

    std::map<std::string, Date> ownersNow = owners.value_or(std::map<std::string, Date>{});
    std::erase_if(ownersNow, [&](const auto& entry) { return now.since(entry.second) > ownerLife; });
    // Must run before updated is set at the end, as it measures the gap since the previous
    // reconciliation. Devices already known as AI ones keep that mark across the gap.
    if (!(now.since(updated) <= unwatched)) {
        // Devices that booted while nobody watched are taken to be the owner's.
        for (const auto& [udid, pid] : booted) {
            const auto known = devices.find(udid);
            if (known == devices.end() || !known->second.ai) ownersNow[udid] = now;
        }
    }
    // Counts the devices that are new in this sample, after the owner's have been set aside. An
    // empty-key claim is considered only when this is exactly one, since with two new devices it
    // could mean either.
    const auto fresh = std::ranges::count_if(
        booted, [&](const auto& entry) { return !devices.contains(entry.first) && !ownersNow.contains(entry.first); });

    // Built beside the old map, which the loop still reads; a device that is no longer booted is
    // simply not carried over.
    std::map<std::string, Device> nextDevices;
    for (const auto& [udid, launchd] : booted) {
        const auto namedAs = upperNames.find(udid);
        const std::string name = namedAs == upperNames.end() ? "Simulator" : namedAs->second;
        const bool nameIsUnique = uniqueNames.contains(name);

        std::vector<const Claim*> matching;
        for (const auto& claim : claims) {
            if (claim.key.empty() || now.since(claim.at) > claimLife) continue;
            if (asciiUpper(claim.key) == udid || (nameIsUnique && claim.key == name)) matching.push_back(&claim);
        }

        const auto known = devices.find(udid);
        // Another launchd_sim pid means the device was booted again, so its agent, first sighting
        // and idle time start over. A stored entry without a pid is taken to be the same boot.
        Device device = known != devices.end() && (!known->second.root || *known->second.root == launchd)
                            ? known->second
                            : Device{.udid = udid, .name = name, .firstSeen = now, .lastNamed = now};
        device.root = launchd;
        device.name = name;

        std::vector<const Claim*> bootClaims;
        const auto considerForBoot = [&](const Claim& claim) {
            // Positive when the claim came before the device was first seen. For a device first
            // seen at 150, a claim at 100 gives 50 and counts, one at 156 gives -6 and does not,
            // and one at 50 gives 100 and is too early.
            const double before = device.firstSeen.since(claim.at);
            if (claim.boots.value_or(true) && before >= -claimAfter && before <= claimBefore)
                bootClaims.push_back(&claim);
        };
        for (const Claim* claim : matching) considerForBoot(*claim);
        if (fresh == 1)
            for (const auto& claim : claims)
                if (claim.key.empty()) considerForBoot(claim);

        const double age = now.since(device.firstSeen);
        if (!device.ai) {
            // A device becomes an AI one only in its first 20 seconds, and never while it is
            // listed as the owner's. Once set, the mark lasts for the rest of this boot.
            if (!ownersNow.contains(udid) && age <= attributionWindow && (named.contains(udid) || !bootClaims.empty())) {
                device.ai = true;
                device.agent = bootClaims.empty() ? std::nullopt : bootClaims.back()->agent;
            } else if (age > attributionWindow) {
                // Refreshed at every reconciliation while the device runs, so the entry outlives a
                // shutdown by up to 600 seconds and a quick restart is still the owner's.
                ownersNow[udid] = now;
            }
        }
        const auto mention = mentions.find(udid);
        if (device.ai) {
            // A running process that names the device is better evidence than a claim, so its
            // agent wins; otherwise the last matching claim decides, if it has an agent.
            if (mention != mentions.end() && mention->second) device.agent = mention->second;
            else if (!matching.empty() && matching.back()->agent) device.agent = matching.back()->agent;
        }

        // A job with a command holds the devices its processes mention. A turn-only job has no
        // such processes, so it holds those that belong to its agent or that its agent claimed.
        device.inJob = jobDevices.contains(udid) || std::ranges::any_of(jobs, [&](const Job& job) {
                           if (!job.turnOnly || !job.agent) return false;
                           return device.agent == job.agent || std::ranges::any_of(matching, [&](const Claim* claim) {
                                      return claim->agent == job.agent;
                                  });
                       });

        // Mentions and jobs keep the idle time at zero. A claim only moves lastNamed forward to
        // its own time, so an old claim cannot make a device look idle for longer.
        if (mention != mentions.end() || device.inJob) {
            device.lastNamed = now;
        } else {
            for (const Claim* claim : matching) device.lastNamed = std::max(device.lastNamed, claim->at);
        }

        // Reset first, because a carried-over entry still holds the sum of the last sample.
        device.bytes = 0;
        for (const int32_t pid : Processes::tree({launchd}, all))
            if (const auto found = memory.find(pid); found != memory.end()) device.bytes += found->second;

        nextDevices.insert_or_assign(udid, std::move(device));
    }

    devices = std::move(nextDevices);
    owners = ownersNow.empty() ? std::nullopt : std::optional(std::move(ownersNow));
    pruneClaims(claims, now);
    updated = now;
}

std::vector<std::string> SimLedger::bootedByJob(const std::set<std::string>& before, const std::set<std::string>& after,
                                                const std::set<std::string>& named,
                                                const std::optional<SimLedger>& ledger,
                                                const std::set<std::string>& others, std::optional<int32_t> agent,
                                                Date now) {
    if (!ledger || now.since(ledger->updated) > stale) return {};
    // With neither named devices nor an agent, nothing could tie a new device to this job.
    if (named.empty() && !agent) return {};
    std::vector<std::string> found;  // ascending: taken from a sorted set
    for (const auto& udid : after) {
        if (before.contains(udid) || others.contains(udid)) continue;
        const auto device = ledger->devices.find(udid);
        if (device == ledger->devices.end() || !device->second.ai) continue;
        // Named devices take precedence: if any are given, the agent is not looked at. The
        // comparison is exact, so the names must be upper-case UDIDs like the ledger's keys.
        if (named.empty() ? device->second.agent == agent : named.contains(udid)) found.push_back(udid);
    }
    return found;
}

// ---- The two commands -----------------------------------------------------------------------

std::optional<std::set<std::string>> SimLedger::bootedNow() {
    return bootedNow([](const std::vector<std::string>& arguments, double timeout) {
        return Processes::ps(arguments, timeout);
    });
}

std::optional<std::set<std::string>> SimLedger::bootedNow(const Listing& ps) {
    // The equals signs give the columns empty headings, so ps prints no header line.
    const auto output = ps({"-axo", "comm=,args="}, processListingDeadline);
    // Nothing means the listing failed, which differs from an empty set, where no simulator is
    // booted.
    if (!output) return std::nullopt;
    const std::string text = decodingUTF8(std::string_view(reinterpret_cast<const char*>(output->data()), output->size()));
    static constexpr std::string_view marker = "/Devices/";
    std::set<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (!line.starts_with("launchd_sim") && line.find("/launchd_sim ") == std::string_view::npos) continue;
        const auto at = line.find(marker);
        if (at == std::string_view::npos) continue;
        // A UDID has 32 hex digits and 4 hyphens, 36 characters in all. The check below accepts
        // the piece only if it is one UDID from end to end.
        const std::string udid = asciiUpper(characterPrefix(line.substr(at + marker.size()), 36));
        const auto pieces = SimulatorUse::udids(udid);
        if (!pieces.empty() && pieces.front() == udid) found.insert(udid);
    }
    return found;
}

bool SimLedger::shutDown(const std::string& udid, SimulatorControl& control) {
    const auto result = control.run({"shutdown", udid}, shutdownLimit);
    // A timeout and a non-zero exit both count as not shut down, so the caller cannot tell them
    // apart.
    return !result.timedOut && result.status == 0;
}

}  // namespace norvo
