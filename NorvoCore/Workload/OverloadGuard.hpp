// The overload guard's memory between two steps, kept as "guard.json" in the store folder
// while the guard is not idle; the orders of one step and how they are carried out on the
// processes; the owner's settings; the memory-ceiling log "ceiling.log"; the note for AI
// agents; and the process trees and simulator devices the guard acts on.
//
// Operations on files take the store folder (and a clock) last, defaulting to
// `NorvoStore::root()` and the system clock.
#pragma once
#include "NorvoCore/Advice/Assessment.hpp"
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Foundation/Date.hpp"
#include "NorvoCore/Measure/ProcessSample.hpp"
#include "NorvoCore/Platform/ProcessActions.hpp"
#include "NorvoCore/Platform/UserDefaults.hpp"
#include "NorvoCore/Simulators/SimulatorUse.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace norvo {

class FanHelperClient;

struct OverloadGuard {
    // A process tree the guard holds stopped. Identity: root.
    struct Paused {
        int32_t root = 0;
        std::string name;
        std::vector<int32_t> pids;  // the pids stopped with the tree, ascending: the ones to continue
        uint64_t bytes = 0;         // the tree's memory when it was stopped
        Date since;

        Paused() = default;
        Paused(int32_t root, std::string name, std::vector<int32_t> pids, uint64_t bytes, Date since)
            : root(root), name(std::move(name)), pids(std::move(pids)), bytes(bytes), since(since) {}

        int32_t id() const { return root; }
        friend bool operator==(const Paused&, const Paused&) = default;

        NORVO_CODING(Paused, root, name, pids, bytes, since)
    };

    // A process that was given a memory ceiling.
    struct Limited {
        std::string name;
        uint64_t bytes = 0;                  // its memory at the last step that saw it
        std::optional<bool> confirmed;       // the helper's answer: set (true) or refused (false)
        std::optional<bool> ceilingKill;     // once it exited: whether it was ended at its ceiling
        std::optional<int64_t> megabytes;    // the ceiling asked for it; none: the record's `ceilingMB`
        std::optional<int32_t> guest;        // the guest job whose tree holds it

        Limited() = default;
        Limited(std::string name, uint64_t bytes) : name(std::move(name)), bytes(bytes) {}

        friend bool operator==(const Limited&, const Limited&) = default;

        NORVO_CODING(Limited, name, bytes, confirmed, ceilingKill, megabytes, guest)
    };

    // What a step did, for the front end to show or announce. Never stored.
    struct Event {
        struct Slowed {
            int64_t count = 0;  // processes put at background priority
            friend bool operator==(const Slowed&, const Slowed&) = default;
        };
        struct Restored {
            int64_t count = 0;  // processes returned to normal priority
            friend bool operator==(const Restored&, const Restored&) = default;
        };
        struct PausedTree {
            Paused tree;
            friend bool operator==(const PausedTree&, const PausedTree&) = default;
        };
        struct Resumed {
            Paused tree;
            bool byTime = false;  // the pause reached its time limit
            friend bool operator==(const Resumed&, const Resumed&) = default;
        };
        struct CeilingHit {
            std::string name;
            uint64_t bytes = 0;
            friend bool operator==(const CeilingHit&, const CeilingHit&) = default;
        };
        struct GuestCeilingHit {
            std::string name;
            uint64_t bytes = 0;
            int32_t guest = 0;
            friend bool operator==(const GuestCeilingHit&, const GuestCeilingHit&) = default;
        };

        std::variant<Slowed, Restored, PausedTree, Resumed, CeilingHit, GuestCeilingHit> kind;

        static Event slowed(int64_t count) { return {Slowed{count}}; }
        static Event restored(int64_t count) { return {Restored{count}}; }
        static Event paused(Paused tree) { return {PausedTree{std::move(tree)}}; }
        static Event resumed(Paused tree, bool byTime) { return {Resumed{std::move(tree), byTime}}; }
        static Event ceilingHit(std::string name, uint64_t bytes) { return {CeilingHit{std::move(name), bytes}}; }
        static Event guestCeilingHit(std::string name, uint64_t bytes, int32_t guest) {
            return {GuestCeilingHit{std::move(name), bytes, guest}};
        }

        friend bool operator==(const Event&, const Event&) = default;
    };

    // The orders of one step. Never stored.
    struct Step {
        std::vector<int32_t> demote;   // to background priority
        std::vector<int32_t> restore;  // to normal priority
        std::vector<int32_t> pause;    // to stop
        std::vector<int32_t> resume;   // to continue
        std::vector<Event> events;
        std::vector<int32_t> limit;    // to get the ceiling `ceilingMB` (from the helper)
        std::vector<int32_t> unlimit;  // whose ceiling the helper lifts
        int64_t ceilingMB = 0;
        std::vector<int32_t> guestLimit;  // to get the ceiling `guestCeilingMB`
        int64_t guestCeilingMB = 0;
        // Pids of `restore` and `resume` that the record kept → the time it holds for each
        // (`demotedSince`, a tree's `since`): `apply` acts only on a process that started
        // by then, never on a later one that took the pid over.
        std::map<int32_t, Date> startedBy;

        // No local order (events and ceilings aside).
        bool isEmpty() const { return demote.empty() && restore.empty() && pause.empty() && resume.empty(); }
        // Carries orders for the privileged helper.
        bool touchesHelper() const { return !limit.empty() || !unlimit.empty() || !guestLimit.empty(); }
        // Adds the tree's pids to `resume`, each with the tree's `since` unless it has a time.
        void resumeTree(const Paused& tree) {
            resume.insert(resume.end(), tree.pids.begin(), tree.pids.end());
            for (const int32_t pid : tree.pids) startedBy.try_emplace(pid, tree.since);
        }

        // The same orders, events and ceilings; `startedBy` only narrows how they are carried out.
        friend bool operator==(const Step& a, const Step& b) {
            return a.demote == b.demote && a.restore == b.restore && a.pause == b.pause && a.resume == b.resume &&
                   a.events == b.events && a.limit == b.limit && a.unlimit == b.unlimit &&
                   a.ceilingMB == b.ceilingMB && a.guestLimit == b.guestLimit && a.guestCeilingMB == b.guestCeilingMB;
        }
    };

    bool slowing = false;                             // AI processes held at background priority
    std::optional<Date> slowingSince;
    std::optional<Date> releasingSince;               // a slowing being given back batch by batch
    std::optional<Date> lastRelease;
    std::optional<int64_t> releasedCount;
    std::optional<std::map<int32_t, Date>> demotedAt;
    std::optional<Date> holdOffUntil;                 // no new slowing before this
    std::set<int32_t> demoted;
    std::vector<Paused> paused;                       // oldest first
    std::optional<Date> hotSince;
    std::optional<Date> calmSince;
    std::optional<Date> deadlySince;
    std::optional<Date> safeSince;
    std::optional<Date> lastPause;
    std::map<int32_t, Date> cooldowns;                // root → not stopped again before this
    std::optional<std::set<int32_t>> boosted;
    int64_t ceilingMB = 0;                            // for AI processes; 0: none
    std::optional<int64_t> guestCeilingMB;
    std::map<int32_t, Limited> limited;
    std::set<std::string> aiDevices;                  // simulator devices used by AI
    std::optional<std::map<int32_t, std::vector<std::string>>> turnUDIDs;  // running job → its devices
    std::optional<std::map<int32_t, std::vector<int32_t>>> turnDevices;    // running job → device processes
    std::optional<std::map<int32_t, Date>> takenOverAt;  // child of a demoted process → when the guard took it over

    friend bool operator==(const OverloadGuard&, const OverloadGuard&) = default;

    NORVO_CODING(OverloadGuard, slowing, slowingSince, releasingSince, lastRelease, releasedCount, demotedAt,
                 holdOffUntil, demoted, paused, hotSince, calmSince, deadlySince, safeSince, lastPause, cooldowns,
                 boosted, ceilingMB, guestCeilingMB, limited, aiDevices, turnUDIDs, turnDevices, takenOverAt)

    // The time the record holds for a demoted pid, by which its process had started: when
    // the guard took it over, else when it was demoted, else when the slowing began.
    std::optional<Date> demotedSince(int32_t pid) const;

    // ---- Settings ---------------------------------------------------------------------

    // Keys of the monitor app's user defaults; the front ends read the two switches.
    static constexpr std::string_view enabledKey = "overloadGuard";
    static constexpr std::string_view ceilingKey = "overloadGuardCeilingMB";
    static constexpr std::string_view simulatorsKey = "overloadGuardSimulators";
    static constexpr int64_t defaultCeilingMB = 12288;
    static constexpr std::array<int64_t, 5> ceilingChoices{0, 4096, 6144, 8192, 12288};  // 0: no ceiling
    static constexpr double longestPause = 600;  // seconds a tree stays stopped at most

    // The ceiling stored under `ceilingKey` when it is a whole number (0 included), else
    // `defaultCeilingMB`. Without an argument, from the monitor app's suite.
    static int64_t ceilingMBSetting(const std::optional<UserDefaults>& defaults);
    static int64_t ceilingMBSetting();
    // The menu: the five choices, and the current value among them when it is above 0
    // and not one of them.
    static std::vector<int64_t> ceilingChoicesWith(int64_t current);

    // ---- The record ---------------------------------------------------------------------

    // Dates as seconds since 2001, compact text.
    static const Coder& coder();
    static std::filesystem::path url(const std::filesystem::path& store = NorvoStore::root());
    static std::filesystem::path lockURL(const std::filesystem::path& store = NorvoStore::root());

    // Not slowing, nothing paused, no ceiling in force or remembered, no devices of
    // running jobs. An idle guard is not stored.
    bool isIdle() const;
    // Slowing, or holding a tree stopped.
    bool isActing() const { return slowing || !paused.empty(); }

    // The one locked read-modify-write of "guard.json": an exclusive flock on "guard.lock"
    // is held from reading the file to saving or removing it. The change gets the stored
    // guard (none when it is missing or undecodable; an undecodable file is set aside) and
    // may change or replace it; an idle or absent guard removes the file. True when the
    // result was stored. Not re-entrant: the change must not update the guard itself.
    static bool update(const std::function<void(std::optional<OverloadGuard>&)>& change,
                       const std::filesystem::path& store = NorvoStore::root(),
                       const Clock& clock = SystemClock::shared());

    // "guard.json" as stored, without the lock (for viewers); none when it is missing,
    // unreadable or undecodable.
    static std::optional<OverloadGuard> load(const std::filesystem::path& store = NorvoStore::root());
    // Writes "guard.json" atomically, or removes it when the guard is idle. Failures are
    // silent. Without the lock: changes go through `update`.
    void save(const std::filesystem::path& store = NorvoStore::root()) const;

    // The helper's answer to a ceiling request, for a pid in `limited`.
    void helperAnswered(int32_t pid, bool ok);
    // A pid in `limited` exited with this exit word.
    void exited(int32_t pid, int64_t detail);
    // Whether the exit word's low 32 bits mark a process ended for passing its own memory
    // limit: the memory-status bit without the page-shortage or thrashing bits.
    static bool isCeilingKill(int64_t detail);

    // Appends one line to "ceiling.log", keeping the last 500. Control characters of the
    // name and the reason become spaces, so a line stays one line. Failures are silent;
    // the store folder is not created here.
    static void logCeiling(int32_t pid, std::string_view name, int64_t megabytes, bool ok, std::string_view why,
                           Date now, const std::filesystem::path& store = NorvoStore::root());
    static constexpr std::size_t ceilingLogLines = 500;

    // The guest ceiling in MB that a live monitor has in force: the stored guard's, while
    // the status file is at most 60 seconds old; else 0.
    static int64_t guestCeilingInForce(const std::filesystem::path& store = NorvoStore::root(),
                                       const Clock& clock = SystemClock::shared());

    // The note for AI agents on what the guard does to them; none when it does nothing.
    std::optional<std::string> agentAdvice() const;

    // ---- Carrying out orders ----------------------------------------------------------

    // Demotes, restores, stops and continues, in that order, each list in its order, pid
    // by pid (never a process group), each only a process of this user and, for a pid in
    // `startedBy`, one that started by that time (`ProcessActions`). Failures and refusals
    // are passed over; the ceiling orders are the helper's and are not touched.
    static void apply(const Step& step, ProcessActions& actions = ProcessActions::system());

    // Restores every demoted pid, ascending, then continues every paused tree, and drops
    // the record, all in one update: what the stored record holds by then is undone too.
    // A pid is acted on only while it names a process of this user that started by the
    // record's time for it (`demotedSince`, the tree's `since`); any other is left alone.
    // Processes still under a memory ceiling keep a record of only `limited`, `ceilingMB`
    // and `guestCeilingMB`, so that the next step lifts their ceilings. Nothing at all
    // without a guard.
    static void undoAll(const std::optional<OverloadGuard>& guard, ProcessActions& actions = ProcessActions::system(),
                        const std::filesystem::path& store = NorvoStore::root(),
                        const Clock& clock = SystemClock::shared());

    // The owner continues the first paused tree with this root before its time; that tree
    // is not stopped again for `longestPause`. An empty Step when it is not paused.
    Step resumeByOwner(int32_t root, Date now);

    // ---- The step ---------------------------------------------------------------------

    // One guard step: works out the AI processes (with the simulator devices AI and running
    // jobs use), keeps the memory ceilings up to date, demotes AI processes while the
    // machine runs hot and gives them back group by group afterwards, stops the largest AI
    // tree while memory runs out and continues it when memory recovers or at the latest
    // after `longestPause`, and keeps the processes of running queued jobs at normal
    // priority. Changes this record and returns the orders; runs no command and touches no
    // process itself.
    //
    // `tasks` must be every process of the last sample (`Sampler::lastSamples()`), not the
    // snapshot's `processes`, which holds only the leaders: a stopped child that is no
    // leader would drop out of the record and never be continued.
    // `pressure` and `swapOuts` are the snapshot metrics' `memory.pressure` and
    // `memory.swapOutsPerSecond`. `guests` none reads `GuestJobs::pids()` from `store`.
    // `readyThreads` none counts each sample's own `readyThreads`.
    Step step(LoadLevel level, std::string_view pressure, double swapOuts, const std::vector<ProcessSample>& tasks,
              bool enabled, int64_t ceilingMB, int64_t guestCeilingMB, bool simulators,
              const std::map<std::string, std::string>& deviceNames, const std::set<int32_t>& running,
              const std::optional<std::set<int32_t>>& guests, Date now,
              const std::function<int64_t(int32_t)>& readyThreads = {},
              const std::filesystem::path& store = NorvoStore::root());

    static constexpr double heatSpell = 6;          // seconds of overload before a slowing starts
    static constexpr double calmSpell = 60;         // seconds of calm before a release starts
    static constexpr double longestSlowing = 900;   // seconds of slowing before a release starts anyway
    static constexpr double releaseHoldOff = 600;   // no new slowing this long after such a release
    static constexpr double releaseInterval = 30;   // seconds between two groups given back
    static constexpr double dangerSpell = 15;       // seconds of memory danger before a tree is stopped
    static constexpr double pauseInterval = 30;     // seconds between two trees stopped
    static constexpr double safeSpell = 30;         // seconds of safe swapping before a tree runs again
    static constexpr double pauseCooldown = 600;    // a tree continued by time is not stopped again this long
    static constexpr double dangerousSwapOuts = 1000;  // per second, above
    static constexpr double safeSwapOuts = 200;        // per second, below
    static constexpr int64_t busyReadyThreads = 2;     // ready threads of demoted processes that end calm

    // Sends the step's ceiling orders through the helper: `limit` with `ceilingMB`,
    // `guestLimit` with `guestCeilingMB`, `unlimit` with 0. Each answer goes to
    // `helperAnswered`; an order that cannot be delivered (no helper: a null `helper`)
    // counts as refused. Every `limit` and `guestLimit` answer is logged in "ceiling.log"
    // under the name `limited` holds. The caller stores the record (through `update`).
    void sendCeilingOrders(const Step& step, FanHelperClient* helper, Date now,
                           const std::filesystem::path& store = NorvoStore::root());

    // ---- Process trees and simulator devices ------------------------------------------

    // A tree as the guard would stop it.
    struct Tree {
        int32_t root = 0;
        std::string name;           // its largest member's
        std::vector<int32_t> pids;  // ascending
        uint64_t bytes = 0;
        friend bool operator==(const Tree&, const Tree&) = default;
    };

    // What command lines say about the running simulator devices.
    struct Destinations {
        std::set<std::string> udids;                // the devices found
        std::vector<ProcessSample> samples;         // their device processes with descendants
        std::map<int32_t, std::string> deviceNames; // device process → device name
    };

    // What the simulator stage of a step yields.
    struct SimulatorStage {
        std::set<int32_t> turnPids;                  // processes of devices that running jobs use
        std::set<int32_t> turnDevicePids;            // those devices' own processes
        std::map<int32_t, std::string> deviceNames;  // device process of AI → device name
        std::vector<ProcessSample> aiTasks;          // with the processes of devices AI uses
    };

    static constexpr std::string_view deviceProcessName = SimulatorUse::deviceProcessName;

    // "kstnorvo", or a process of the monitor's app bundles.
    static bool isOwnProcess(const ProcessSample& sample);
    // The samples that are not this program's own processes, in order.
    static std::vector<ProcessSample> withoutOwnProcesses(const std::vector<ProcessSample>& samples);
    // The roots present in the samples with all their descendants (`Processes::tree`).
    static std::set<int32_t> processTree(const std::set<int32_t>& roots, const std::vector<ProcessSample>& samples);
    // The topmost ancestor of the pid that is still in the map; a loop stops at its first repeat.
    static int32_t treeRoot(int32_t pid, const std::map<int32_t, ProcessSample>& byPid);
    // Each process in a guest job's tree → that guest; the lower guest pid wins.
    static std::map<int32_t, int32_t> guestOwners(const std::set<int32_t>& guests,
                                                  const std::vector<ProcessSample>& samples);
    // The largest tree of AI tasks (own processes left out) whose root is not excluded,
    // when it holds at least 1 GiB.
    static std::optional<Tree> biggestTree(const std::vector<ProcessSample>& aiTasks,
                                           const std::set<int32_t>& excluded);
    static constexpr uint64_t smallestPausedTree = 1ull << 30;
    // The demoted pids of the tree demoted last: given back first.
    static std::set<int32_t> releaseGroup(const std::vector<ProcessSample>& aiTasks, const std::set<int32_t>& demoted,
                                          const std::map<int32_t, Date>& demotedAt);
    // The UDID of the simulator device a device process serves (`SimulatorUse::deviceUDID`).
    static std::optional<std::string> deviceUDID(const ProcessSample& sample);
    // UDID → name from each device folder's "device.plist" in the Devices folder
    // (`SimulatorUse::simulatorNames`).
    static std::map<std::string, std::string> simulatorNames(const std::filesystem::path& in);
    // The running devices that the scope's command lines name (by UDID, or by a name only
    // one device bears), together with the known ones still running.
    static Destinations destinationNames(const std::vector<ProcessSample>& samples,
                                         const std::vector<ProcessSample>& scope,
                                         const std::set<std::string>& known,
                                         const std::map<std::string, std::string>& names);

    // The simulator stage of a step: records the devices of running jobs and of AI, and
    // adds the processes of the devices AI uses to the AI tasks.
    SimulatorStage simulatorStage(bool enabled, bool simulators, const std::vector<ProcessSample>& tasks,
                                  std::vector<ProcessSample> aiTasks, const std::set<int32_t>& hostJobs,
                                  const std::map<std::string, std::string>& names);
};

}  // namespace norvo
