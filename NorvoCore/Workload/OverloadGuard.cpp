/*
 * Keeps the stored record of AI processes that are slowed, paused or held to a memory ceiling, and
 * carries out the orders that change them. Changes go through `update`, a locked read, change and
 * write that removes the file once the record is idle. The times in the record travel in a Step to
 * `apply`, which uses them to tell the meant process from a later one with the same pid. The rest
 * turns process samples into trees, picks the tree to pause or release, and finds the simulator
 * devices that jobs use.
 */
#include "NorvoCore/Workload/OverloadGuard.hpp"

#include "NorvoCore/Advice/NorvoSnapshot.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/LockedFile.hpp"
#include "NorvoCore/Foundation/Pattern.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Measure/Processes.hpp"
#include "NorvoCore/Simulators/SimulatorUse.hpp"
#include "NorvoCore/Workload/QueueGuardSettings.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace norvo {
namespace {

constexpr uint32_t memoryStatusKill = 0x00020000;
constexpr uint32_t systemWideKill = 0xC0000000;  // page shortage (0x80000000) or thrashing (0x40000000)

// Parent pid → its children's pids, in list order.
std::unordered_map<int32_t, std::vector<int32_t>> childrenOf(const std::vector<ProcessSample>& samples) {
    std::unordered_map<int32_t, std::vector<int32_t>> children;
    children.reserve(samples.size());
    // A parent gets an entry even when it is not in the list itself.
    for (const auto& sample : samples) children[sample.ppid].push_back(sample.pid);
    return children;
}

// The list decides where a walk upwards ends: built from the AI tasks alone, it makes the topmost
// AI process the root, not the shell or app above it.
std::unordered_map<int32_t, int32_t> parentsOf(const std::vector<ProcessSample>& samples) {
    std::unordered_map<int32_t, int32_t> parents;
    parents.reserve(samples.size());
    for (const auto& sample : samples) parents.emplace(sample.pid, sample.ppid);
    return parents;
}

// The two overloads let `rootIn` walk both a map of samples and a plain map of parents.
int32_t parentIn(const std::map<int32_t, ProcessSample>::const_iterator& at) { return at->second.ppid; }
int32_t parentIn(const std::unordered_map<int32_t, int32_t>::const_iterator& at) { return at->second; }

// The topmost ancestor of `pid` that the map holds; a loop of parent links stops at its
// first repeat.
template <class Map>
int32_t rootIn(int32_t pid, const Map& map) {
    std::unordered_set<int32_t> visited{pid};
    int32_t current = pid;
    for (;;) {
        const auto at = map.find(current);
        if (at == map.end()) return current;
        const int32_t parent = parentIn(at);
        // With links 30 to 20 to 10, and the parent of 10 not in the map, the root of 30 is 10. A
        // pid that the map lacks is its own root.
        if (!map.contains(parent) || !visited.insert(parent).second) return current;
        current = parent;
    }
}

// Control characters (C0, DEL and C1) become spaces, so that a text stays on one line of
// a log.
std::string oneLine(std::string_view text) {
    // Decoding first makes the text valid UTF-8, so the test for two-byte control characters below
    // can rely on whole sequences.
    const std::string valid = decodingUTF8(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto byte = static_cast<unsigned char>(valid[i]);
        if (byte < 0x20 || byte == 0x7f) {
            // Line breaks and tabs fall in this range too.
            out += ' ';
        } else if (byte == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
            // The pair C2 85 becomes a single space, while C2 A0, a no-break space, is kept.
            out += ' ';  // U+0080 to U+009F
            ++i;
        } else {
            out += valid[i];
        }
    }
    return out;
}

}  // namespace

// ---- Settings ---------------------------------------------------------------------------

int64_t OverloadGuard::ceilingMBSetting(const std::optional<UserDefaults>& defaults) {
    // Missing defaults and a missing key both give the default ceiling.
    if (!defaults) return defaultCeilingMB;
    return defaults->integer(ceilingKey).value_or(defaultCeilingMB);
}

int64_t OverloadGuard::ceilingMBSetting() { return ceilingMBSetting(UserDefaults::suite(QueueGuardSettings::suite)); }

// A ceiling set to a value outside the fixed choices is added in its sorted place, so the current
// setting can always be shown. Zero or less means no ceiling and is not added.
std::vector<int64_t> OverloadGuard::ceilingChoicesWith(int64_t current) {
    std::vector<int64_t> choices(ceilingChoices.begin(), ceilingChoices.end());
    if (current > 0 && std::ranges::find(choices, current) == choices.end()) {
        choices.push_back(current);
        std::ranges::sort(choices);
    }
    return choices;
}

// ---- The record ---------------------------------------------------------------------------

const Coder& OverloadGuard::coder() {
    // The record is written and read with this one coder, so stored dates come back as the same
    // instants.
    static const Coder coder{DateForm::secondsSince2001, {}};
    return coder;
}

std::filesystem::path OverloadGuard::url(const std::filesystem::path& store) { return store / "guard.json"; }
// A file of its own, because `guard.json` is removed when the record is idle and a lock on it
// would go with it.
std::filesystem::path OverloadGuard::lockURL(const std::filesystem::path& store) { return store / "guard.lock"; }

// True when the record holds nothing worth storing; `update` and `save` then remove the file.
// Entries in `limited` keep it alive even with both ceilings at 0, since those limits still have
// to be lifted.
bool OverloadGuard::isIdle() const {
    return !slowing && paused.empty() && ceilingMB <= 0 && (!guestCeilingMB || *guestCeilingMB < 1) &&
           limited.empty() && !turnDevices;
}

// Reads without the lock. A missing record and one that can't be decoded both give an empty
// result.
std::optional<OverloadGuard> OverloadGuard::load(const std::filesystem::path& store) {
    const auto bytes = readFileItself(url(store));
    if (!bytes) return std::nullopt;
    return coder().decode<OverloadGuard>(*bytes);
}

// `change` receives the stored record, or an empty optional when there is none or it can't be
// decoded. Emptying it, or leaving it idle, removes the file.
bool OverloadGuard::update(const std::function<void(std::optional<OverloadGuard>&)>& change,
                           const std::filesystem::path& store, const Clock& clock) {
    const LockedFile where{url(store), lockURL(store)};
    detail::LockedRead read(where, clock);
    // Here `change` has not been called at all, which `undoAll` relies on to tell this case from a
    // failed write.
    if (!read.mayChange()) return false;
    std::optional<OverloadGuard> guard;
    if (read.bytes()) {
        guard = coder().decode<OverloadGuard>(*read.bytes());
        if (!guard) read.markDamaged();
    }
    change(guard);
    if (!guard || guard->isIdle()) return read.remove();
    // A record that cannot be stored leaves the stored one, never no record at all.
    errno = 0;
    return read.store(coder().encode(*guard));
}

// Takes no lock and doesn't read the stored record first, so it replaces whatever is there. Use
// `update` to change a record that others may be changing.
void OverloadGuard::save(const std::filesystem::path& store) const {
    makeFolders(store);
    if (!isIdle()) {
        if (const auto bytes = coder().encode(*this)) {
            writeFileAtomically(url(store), *bytes);
            return;
        }
    }
    removeFileItself(url(store));
}

// An answer for a pid that has left `limited` is ignored; no entry is created for it.
void OverloadGuard::helperAnswered(int32_t pid, bool ok) {
    if (const auto entry = limited.find(pid); entry != limited.end()) entry->second.confirmed = ok;
}

void OverloadGuard::exited(int32_t pid, int64_t detail) {
    if (const auto entry = limited.find(pid); entry != limited.end()) entry->second.ceilingKill = isCeilingKill(detail);
}

bool OverloadGuard::isCeilingKill(int64_t detail) {
    // Only the low 32 bits count, so a negative value, widened from 32 bits with its sign, is
    // judged by the same bits.
    const auto low = static_cast<uint32_t>(static_cast<uint64_t>(detail));
    // One comparison makes two tests: the memory kill bit must be set and both system-wide bits
    // clear. So 0x00020000 is a ceiling kill, while 0x80020000 and 0 are not.
    return (low & (systemWideKill | memoryStatusKill)) == memoryStatusKill;
}

// Adds a line by rewriting the whole log, cut to its newest `ceilingLogLines` lines. The name and
// the reason pass through `oneLine`, because a line break in them would be counted as another
// entry.
void OverloadGuard::logCeiling(int32_t pid, std::string_view name, int64_t megabytes, bool ok, std::string_view why,
                               Date now, const std::filesystem::path& store) {
    std::string line = now.iso8601() + " pid " + std::to_string(pid) + " " + oneLine(name) + " " +
                       std::to_string(megabytes) + " MB " + (ok ? std::string("set") : "refused: " + oneLine(why));

    const auto file = store / "ceiling.log";
    const std::string text = decodingUTF8(readFileItself(file).value_or(""));
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        // Without a further line break the line ends with the text. From "a", a blank line and "b"
        // come two lines, as empty ones are skipped.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (end > start) lines.emplace_back(text.data() + start, end - start);
        start = end + 1;
    }
    // The entries are views into `text` and `line`, so both must stay unchanged until `out` is
    // built.
    lines.emplace_back(line);
    // With three lines too many, the first three, the oldest, are left out.
    const std::size_t first = lines.size() > ceilingLogLines ? lines.size() - ceilingLogLines : 0;
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
        out += lines[i];
        out += '\n';
    }
    writeFileAtomically(file, out);
}

// The recorded ceiling counts only while a status can be loaded; a record left behind without one
// is not in force. Without a status, a record or a guest ceiling the result is 0, which means
// none.
int64_t OverloadGuard::guestCeilingInForce(const std::filesystem::path& store, const Clock& clock) {
    if (!NorvoStore::loadStatus(60, clock, store)) return 0;
    const auto guard = load(store);
    if (!guard) return 0;
    return guard->guestCeilingMB.value_or(0);
}

// Builds one note for agents from the ceiling, the slowing and each paused tree, in that order.
// The result is empty when none of them applies.
std::optional<std::string> OverloadGuard::agentAdvice() const {
    std::vector<std::string> parts;
    // The figure is in whole gigabytes, with the remainder dropped: 12800 MB reads as 12 GB.
    if (ceilingMB >= 1)
        parts.push_back("every process started by AI has a memory ceiling of " + std::to_string(ceilingMB / 1024) +
                        " GB set by the owner in Kestu Velsar: macOS ends a process over it (killed, SIGKILL); keep "
                        "jobs smaller or ask the owner to raise it");
    if (slowing)
        parts.push_back("Kestu Velsar runs AI processes at background priority while the Mac is overloaded (" +
                        std::to_string(demoted.size()) + " now)");
    for (const auto& tree : paused)
        parts.push_back("paused " + tree.name + " (pid " + std::to_string(tree.root) + " and its children, " +
                        std::to_string(tree.bytes / 1048576) + " MB) until memory recovers, at most 10 min");
    if (parts.empty()) return std::nullopt;

    std::string note;
    for (const auto& part : parts) {
        if (!note.empty()) note += "; ";
        note += part;
    }
    // The parts begin in lower case so that they can be joined; only the first letter of the
    // finished note is raised. The list is not empty here, so there is a first letter.
    if (note.front() >= 'a' && note.front() <= 'z') note.front() = static_cast<char>(note.front() - 'a' + 'A');
    note += '.';
    if (isActing()) note += " Start nothing heavy.";
    if (!paused.empty()) note += " A paused command is not hung: it continues by itself.";
    return note;
}

// ---- Carrying out orders ------------------------------------------------------------------

std::optional<Date> OverloadGuard::demotedSince(int32_t pid) const {
    // A time in `takenOverAt` wins over one in `demotedAt`. A pid in neither falls back to the
    // start of the slowing, which may itself be missing.
    for (const auto* times : {&takenOverAt, &demotedAt})
        if (*times)
            if (const auto at = (*times)->find(pid); at != (*times)->end()) return at->second;
    return slowingSince;
}

// Carries out a step in a fixed order: slow, restore, stop, continue. A pid listed under both
// pause and resume therefore ends up running.
void OverloadGuard::apply(const Step& step, ProcessActions& actions) {
    const auto seen = [&](int32_t pid) {
        // The time is the latest at which the meant process can have started; a process that began
        // after it only has the same pid. A pid without a time is passed with no such condition.
        const auto by = step.startedBy.find(pid);
        return by == step.startedBy.end() ? ProcessActions::Seen{}
                                          : ProcessActions::Seen::startedNoLaterThan(by->second);
    };
    // For the POSIX calls, 0 and negative numbers can mean the caller or whole process groups, so
    // only positive pids go through.
    for (const int32_t pid : step.demote)
        if (pid > 0) actions.setPriority(pid, ProcessActions::Priority::background, seen(pid));
    for (const int32_t pid : step.restore)
        if (pid > 0) actions.setPriority(pid, ProcessActions::Priority::normal, seen(pid));
    for (const int32_t pid : step.pause)
        if (pid > 0) actions.signal(pid, ProcessActions::Signal::stop, seen(pid));
    for (const int32_t pid : step.resume)
        if (pid > 0) actions.signal(pid, ProcessActions::Signal::resume, seen(pid));
}

// Gives back the processes in the caller's copy and in the stored record, then clears the record
// except for the memory ceilings, which a later step lifts.
void OverloadGuard::undoAll(const std::optional<OverloadGuard>& guard, ProcessActions& actions,
                            const std::filesystem::path& store, const Clock& clock) {
    if (!guard) return;
    // Every demoted pid restored, ascending, then every stopped pid continued, trees in
    // list order, each pid once.
    const auto undo = [&](const std::optional<OverloadGuard>& stored) {
        Step step;
        std::set<int32_t> restore;
        const auto demoted = [&](const OverloadGuard& record) {
            for (const int32_t pid : record.demoted) {
                restore.insert(pid);
                // `try_emplace` keeps the first time entered, so the stored record's time wins
                // over the caller's.
                if (const auto by = record.demotedSince(pid)) step.startedBy.try_emplace(pid, *by);
            }
        };
        if (stored) demoted(*stored);  // the newer record's times first
        demoted(*guard);
        step.restore.assign(restore.begin(), restore.end());
        std::unordered_set<int32_t> resumed;
        const auto resume = [&](const OverloadGuard& record) {
            for (const auto& tree : record.paused)
                for (const int32_t pid : tree.pids)
                    if (resumed.insert(pid).second) {
                        step.resume.push_back(pid);
                        // A pid that was also demoted keeps the time entered for its demotion.
                        step.startedBy.try_emplace(pid, tree.since);
                    }
        };
        resume(*guard);
        if (stored) resume(*stored);
        apply(step, actions);
    };
    // Tells whether the change ran. The result of `update` would not do: it is also false when the
    // write fails after the processes were given back, and they would then be handled twice.
    bool undone = false;
    update(
        [&](std::optional<OverloadGuard>& stored) {
            undone = true;
            undo(stored);  // the stored record may be newer than the caller's copy
            const OverloadGuard& current = stored ? *stored : *guard;
            if (current.limited.empty()) {
                stored.reset();
                return;
            }
            // `current` may refer to the stored record itself, so the new one is built in full
            // before it replaces it. Fields that are not copied here start afresh.
            OverloadGuard ceilings;  // for the next step to lift
            ceilings.limited = current.limited;
            ceilings.ceilingMB = current.ceilingMB;
            ceilings.guestCeilingMB = current.guestCeilingMB;
            stored = std::move(ceilings);
        },
        store, clock);
    // Without the lock the processes are still given back; the file is left to the next step.
    if (!undone) undo(std::nullopt);
}

// Takes the tree off the paused list and returns the orders to continue it; the caller has to
// apply them and store the record. An unknown root gives an empty step.
OverloadGuard::Step OverloadGuard::resumeByOwner(int32_t root, Date now) {
    const auto entry = std::ranges::find(paused, root, &Paused::root);
    if (entry == paused.end()) return {};
    // Copied because erasing the entry ends its life, and the step and the event still need it.
    Paused tree = *entry;
    paused.erase(entry);
    Step step;
    step.resumeTree(tree);
    step.events.push_back(Event::resumed(tree, false));
    // The owner's choice leaves a cooldown for this root, counted from now and replacing an
    // earlier one.
    cooldowns.insert_or_assign(root, now.adding(longestPause));
    return step;
}

// ---- Process trees and simulator devices ----------------------------------------------------

bool OverloadGuard::isOwnProcess(const ProcessSample& sample) {
    // The slashes around the bundle names make sure that only files inside the app match.
    return sample.name == "kstnorvo" || sample.path.contains("/Kestu Velsar.app/") ||
           sample.path.contains("/Kestu Norvo.app/");
}

// Used by `biggestTree`, so that the program's own processes never become members of a tree to
// pause.
std::vector<ProcessSample> OverloadGuard::withoutOwnProcesses(const std::vector<ProcessSample>& samples) {
    std::vector<ProcessSample> others;
    others.reserve(samples.size());
    for (const auto& sample : samples)
        if (!isOwnProcess(sample)) others.push_back(sample);
    return others;
}

std::set<int32_t> OverloadGuard::processTree(const std::set<int32_t>& roots, const std::vector<ProcessSample>& samples) {
    return Processes::tree(roots, samples);
}

int32_t OverloadGuard::treeRoot(int32_t pid, const std::map<int32_t, ProcessSample>& byPid) {
    return rootIn(pid, byPid);
}

// Maps each process in a guest's tree to that guest. If guest 200 is a child of guest 100, its
// whole tree counts for 100; if 200 is the parent, 100 keeps its own tree and 200 gets the rest.
std::map<int32_t, int32_t> OverloadGuard::guestOwners(const std::set<int32_t>& guests,
                                                      const std::vector<ProcessSample>& samples) {
    std::map<int32_t, int32_t> owners;
    if (guests.empty()) return owners;
    const auto children = childrenOf(samples);
    const auto parents = parentsOf(samples);
    for (const int32_t guest : guests) {  // ascending: a process in two trees goes to the lower guest
        // A guest that has ended has no tree in this sample.
        if (!parents.contains(guest)) continue;
        std::vector<int32_t> stack{guest};
        while (!stack.empty()) {
            const int32_t pid = stack.back();
            stack.pop_back();
            if (!owners.emplace(pid, guest).second) continue;  // owned already, with its subtree
            if (const auto found = children.find(pid); found != children.end())
                stack.insert(stack.end(), found->second.begin(), found->second.end());
        }
    }
    return owners;
}

// Groups the AI tasks by their topmost ancestor and returns the group with the most memory, unless
// it is smaller than `smallestPausedTree`. Groups whose root is in `excluded` are passed over.
std::optional<OverloadGuard::Tree> OverloadGuard::biggestTree(const std::vector<ProcessSample>& aiTasks,
                                                              const std::set<int32_t>& excluded) {
    // Built from all tasks, the program's own included, so that a tree below one of them stays
    // together. The root may therefore be a pid that is not among the tree's pids.
    const auto parents = parentsOf(aiTasks);
    struct Group {
        int32_t root = 0;
        std::vector<const ProcessSample*> members;
        uint64_t bytes = 0;
    };
    std::vector<Group> groups;
    std::unordered_map<int32_t, std::size_t> groupOfRoot;
    const auto candidates = withoutOwnProcesses(aiTasks);
    for (const auto& sample : candidates) {
        const int32_t root = rootIn(sample.pid, parents);
        if (excluded.contains(root)) continue;
        // The map holds positions and not pointers, because `groups` may move its elements as it
        // grows.
        const auto [at, added] = groupOfRoot.emplace(root, groups.size());
        if (added) groups.push_back({root, {}, 0});
        Group& group = groups[at->second];
        group.members.push_back(&sample);
        group.bytes += sample.memoryBytes;
    }
    const Group* largest = nullptr;
    // On equal totals the group met first in the list wins.
    for (const auto& group : groups)
        if (!largest || group.bytes > largest->bytes) largest = &group;
    if (!largest || largest->bytes < smallestPausedTree) return std::nullopt;

    Tree tree{largest->root, {}, {}, largest->bytes};
    const ProcessSample* biggest = nullptr;
    for (const ProcessSample* member : largest->members) {
        // The tree is named after its biggest member, not its root: a 5 MB shell with a 900 MB
        // compiler below it carries the compiler's name.
        if (!biggest || member->memoryBytes > biggest->memoryBytes) biggest = member;
        tree.pids.push_back(member->pid);
    }
    tree.name = biggest->name;
    std::ranges::sort(tree.pids);
    return tree;
}

// Picks the demoted pids to release next: one whole tree, the one slowed last, so that trees come
// back in the reverse of the order they were slowed.
std::set<int32_t> OverloadGuard::releaseGroup(const std::vector<ProcessSample>& aiTasks,
                                              const std::set<int32_t>& demoted,
                                              const std::map<int32_t, Date>& demotedAt) {
    const auto parents = parentsOf(aiTasks);
    std::map<int32_t, std::set<int32_t>> groups;  // root → its demoted pids
    for (const int32_t pid : demoted) groups[rootIn(pid, parents)].insert(pid);

    std::optional<std::pair<Date, int32_t>> latest;  // key instant, root
    for (const auto& [root, pids] : groups) {
        std::optional<Date> earliest;
        // The earliest time of its pids stands for the tree, so a child demoted later doesn't make
        // it look new. A tree with times 10 and 50 counts as 10, and one with 20 is released
        // before it.
        for (const int32_t pid : pids)
            if (const auto at = demotedAt.find(pid); at != demotedAt.end())
                earliest = earliest ? std::min(*earliest, at->second) : at->second;
        // A tree without any time sorts as the oldest and is released last. Equal times are
        // settled by the higher root pid.
        const std::pair<Date, int32_t> key{earliest.value_or(Date::distantPast()), root};
        if (!latest || key > *latest) latest = key;
    }
    if (!latest) return {};
    return groups[latest->second];
}

std::optional<std::string> OverloadGuard::deviceUDID(const ProcessSample& sample) {
    return SimulatorUse::deviceUDID(sample);
}

std::map<std::string, std::string> OverloadGuard::simulatorNames(const std::filesystem::path& in) {
    return SimulatorUse::simulatorNames(in);
}

// Finds the running simulator devices that the commands in `scope` name, and collects their
// process trees from `samples`. Devices in `known` count without being named again, as the command
// that named them may have ended.
OverloadGuard::Destinations OverloadGuard::destinationNames(const std::vector<ProcessSample>& samples,
                                                            const std::vector<ProcessSample>& scope,
                                                            const std::set<std::string>& known,
                                                            const std::map<std::string, std::string>& names) {
    std::map<std::string, int32_t> running;  // UDID → device process
    for (const auto& sample : samples)
        if (auto udid = deviceUDID(sample)) running.insert_or_assign(std::move(*udid), sample.pid);

    Destinations found;
    // A known device that no longer runs is forgotten here.
    for (const auto& udid : known)
        if (running.contains(udid)) found.udids.insert(udid);

    // A name shared by several devices can't tell which one is meant, so only unique names are
    // searched for; a UDID works in any case.
    const std::set<std::string> unique = SimulatorUse::unique(names);
    // "name=" and the name, then the end, a comma, a quote of either kind, or a blank and
    // a hyphen: so "name=iPhone 16 Pro" does not name "iPhone 16".
    std::map<std::string, std::unique_ptr<Pattern>> patterns;
    // Each pattern is built on first use and then kept, because every command line is tested
    // against every device not yet found.
    const auto byDestination = [&](const std::string& name) -> const Pattern& {
        auto& pattern = patterns[name];
        if (!pattern) pattern = std::make_unique<Pattern>("name=" + Pattern::escaped(name) + R"((?:$|,|"|'|[ \t]-))");
        return *pattern;
    };
    const auto nameOf = [&](const std::string& udid) -> std::string {
        const auto at = names.find(udid);
        return at == names.end() ? std::string() : at->second;
    };

    for (const auto& sample : scope) {
        if (sample.arguments.empty()) continue;
        for (const auto& [udid, pid] : running) {
            if (found.udids.contains(udid)) continue;
            const std::string name = nameOf(udid);
            // A command names a device by its UDID anywhere in the arguments, by a destination
            // such as "name=iPhone 16", or by the name in double quotes.
            const bool named = sample.arguments.contains(udid) ||
                               (unique.contains(name) && (byDestination(name).found(sample.arguments) ||
                                                          sample.arguments.contains('"' + name + '"')));
            if (named) found.udids.insert(udid);
        }
    }

    const auto children = childrenOf(samples);
    std::unordered_map<int32_t, const ProcessSample*> byPid;
    for (const auto& sample : samples) byPid.emplace(sample.pid, &sample);
    // Shared by all devices, so each process is collected once, and a loop of parent links ends.
    std::unordered_set<int32_t> taken;
    for (const auto& udid : found.udids) {
        const int32_t device = running.at(udid);
        const auto at = names.find(udid);
        found.deviceNames[device] = at == names.end() ? std::string("Simulator") : at->second;
        std::vector<int32_t> stack{device};
        while (!stack.empty()) {
            const int32_t pid = stack.back();
            stack.pop_back();
            if (!taken.insert(pid).second) continue;
            if (const auto sample = byPid.find(pid); sample != byPid.end()) found.samples.push_back(*sample->second);
            if (const auto kids = children.find(pid); kids != children.end())
                stack.insert(stack.end(), kids->second.rbegin(), kids->second.rend());  // first child next
        }
    }
    return found;
}

// Works out which devices belong to the host jobs and which to the AI tasks, then returns the AI
// tasks with the processes of their devices added. It also updates the devices remembered from one
// call to the next.
OverloadGuard::SimulatorStage OverloadGuard::simulatorStage(bool enabled, bool simulators,
                                                            const std::vector<ProcessSample>& tasks,
                                                            std::vector<ProcessSample> aiTasks,
                                                            const std::set<int32_t>& hostJobs,
                                                            const std::map<std::string, std::string>& names) {
    SimulatorStage stage;
    // Switched off, the stage forgets all devices, so none is carried over when it is switched on
    // again. The AI tasks pass through unchanged.
    if (!enabled || !simulators) {
        turnUDIDs.reset();
        turnDevices.reset();
        aiDevices.clear();
        stage.aiTasks = std::move(aiTasks);
        return stage;
    }

    std::map<int32_t, std::vector<std::string>> jobUDIDs;
    std::map<int32_t, std::vector<int32_t>> jobDevices;
    if (!hostJobs.empty()) {
        std::set<std::string> running;
        for (const auto& sample : tasks)
            if (auto udid = deviceUDID(sample)) running.insert(std::move(*udid));
        for (const int32_t job : hostJobs) {
            // Only command lines in the job's own tree count, while the devices are looked up
            // among all tasks, as a device need not run below the job.
            const auto tree = processTree({job}, tasks);
            std::vector<ProcessSample> scope;
            for (const auto& sample : tasks)
                if (tree.contains(sample.pid)) scope.push_back(sample);
            std::set<std::string> known;
            // A device this job used before stays with it while it runs, even if no command names
            // it any more.
            if (turnUDIDs)
                if (const auto before = turnUDIDs->find(job); before != turnUDIDs->end())
                    for (const auto& udid : before->second)
                        if (running.contains(udid)) known.insert(udid);
            const Destinations used = destinationNames(tasks, scope, known, names);
            if (used.udids.empty()) continue;
            jobUDIDs[job] = std::vector<std::string>(used.udids.begin(), used.udids.end());
            auto& devices = jobDevices[job];
            for (const auto& [device, name] : used.deviceNames) {
                devices.push_back(device);
                // Holds the device processes alone, while `turnPids` below takes everything that
                // runs inside them.
                stage.turnDevicePids.insert(device);
            }
            for (const auto& sample : used.samples) stage.turnPids.insert(sample.pid);
        }
    }
    // An empty map is stored as no value, because `isIdle` tests only whether `turnDevices` is
    // present; an empty map would keep the record file alive.
    turnUDIDs = jobUDIDs.empty() ? std::nullopt : std::optional(std::move(jobUDIDs));
    turnDevices = jobDevices.empty() ? std::nullopt : std::optional(std::move(jobDevices));

    // The devices found last time go in as known, and the result replaces them for the next call.
    const Destinations used = destinationNames(tasks, aiTasks, aiDevices, names);
    aiDevices = used.udids;
    stage.deviceNames = used.deviceNames;
    std::unordered_set<int32_t> ai;
    for (const auto& sample : aiTasks) ai.insert(sample.pid);
    // A device process that is already an AI task is not added again, so its memory is counted
    // once.
    for (const auto& sample : used.samples)
        if (ai.insert(sample.pid).second) aiTasks.push_back(sample);
    stage.aiTasks = std::move(aiTasks);
    return stage;
}

}  // namespace norvo
