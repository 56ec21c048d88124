#include "NorvoCore/Platform/MemoryStatus.hpp"

#include "NorvoCore/Platform/ProcFS.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace norvo {
namespace {

constexpr uint64_t bytesPerLimitMegabyte = 1048576;
constexpr uint32_t fatalLimitBit = 1;
constexpr std::string_view leafPrefix = "norvo-ceiling-";
constexpr std::string_view scopeSuffix = ".scope";
// A limit is written again only when what the process holds outside has changed by this
// much: smaller changes come and go with every page, and the kernel rounds to pages anyway.
constexpr uint64_t followStep = bytesPerLimitMegabyte;
// Rounds of moving a leaf's processes out; each round takes those that a fork added
// during the last one.
constexpr int emptyingRounds = 16;
constexpr std::string_view originNote = "norvo.origin";
constexpr std::string_view ceilingNote = "norvo.ceiling";

int32_t loadInt32(const std::array<uint8_t, 16>& record, std::size_t at) {
    int32_t value = 0;
    std::memcpy(&value, record.data() + at, sizeof value);
    return value;
}

uint32_t loadUInt32(const std::array<uint8_t, 16>& record, std::size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, record.data() + at, sizeof value);
    return value;
}

void storeLimit(std::array<uint8_t, 16>& record, int32_t limit, uint32_t attributes) {
    for (const std::size_t at : {std::size_t{0}, std::size_t{8}}) {
        std::memcpy(record.data() + at, &limit, sizeof limit);
        std::memcpy(record.data() + at + 4, &attributes, sizeof attributes);
    }
}

// The words of a text separated by blanks or line ends.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> list;
    for (std::size_t at = 0;;) {
        at = text.find_first_not_of(" \t\n", at);
        if (at == std::string_view::npos) return list;
        const auto end = std::min(text.find_first_of(" \t\n", at), text.size());
        list.push_back(text.substr(at, end - at));
        at = end;
    }
}

bool listsWord(const std::optional<std::string>& text, std::string_view word) {
    if (!text) return false;
    const auto list = words(*text);
    return std::ranges::find(list, word) != list.end();
}

template <class Number>
std::optional<Number> wholeNumber(std::string_view text) {
    Number value{};
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc{} || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// A "memory.max" text: bytes, or "max" for none.
std::optional<uint64_t> limitIn(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto list = words(*text);
    if (list.size() != 1) return std::nullopt;
    if (list[0] == "max") return UnitManager::infinity;
    return wholeNumber<uint64_t>(list[0]);
}

// A figure of a "memory.stat" text: bytes of one kind charged to a cgroup and those below it.
uint64_t statValue(const std::optional<std::string>& stat, std::string_view kind) {
    if (!stat) return 0;
    const auto list = words(*stat);
    for (std::size_t at = 0; at + 1 < list.size(); at += 2)
        if (list[at] == kind) return wholeNumber<uint64_t>(list[at + 1]).value_or(0);
    return 0;
}

// What a process holds of its own, from its "smaps_rollup" (fields "Name: <n> kB"). Its
// resident size counts in full every page it maps, also those it still shares with the
// parent that forked it (charged to the parent, and the parent's until written); the
// pages it alone maps and has written are its own, and of what is swapped out, its share.
struct OwnMemory {
    uint64_t bytes = 0;
    uint64_t sharedMapped = 0;  // its share of the shared memory it maps
};

std::optional<OwnMemory> ownMemory(const Cgroups::Process& process) {
    const auto text = process.read("smaps_rollup");
    if (!text) return std::nullopt;
    const auto list = words(*text);
    const auto field = [&](std::string_view name) -> uint64_t {
        for (std::size_t at = 0; at + 1 < list.size(); ++at)
            if (list[at] == name) return wholeNumber<uint64_t>(list[at + 1]).value_or(0) * 1024;
        return 0;
    };
    return OwnMemory{field("Private_Dirty:") + field("SwapPss:"), field("Pss_Shmem:")};
}

std::string parentOf(const std::string& cgroup) {
    const auto slash = cgroup.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : cgroup.substr(0, slash);
}

std::optional<std::string> cgroupNow(const Cgroups::Process& process) {
    const auto text = process.read("cgroup");
    return text ? Cgroups::cgroupLine(*text) : std::nullopt;
}

}  // namespace

// ---- What both kinds of place share ------------------------------------------------------

MemoryStatusKernel& MemoryStatusKernel::system() {
    static MemoryStatusKernel& kernel = []() -> MemoryStatusKernel& {
        if (auto* units = UnitManager::system()) {
            static ScopeMemoryStatus scopes(*units);
            return scopes;
        }
        static CgroupMemoryStatus tree;
        return tree;
    }();
    return kernel;
}

CeilingMemoryStatus::CeilingMemoryStatus(Cgroups& cgroups) : cgroups_(cgroups) {}

std::string CeilingMemoryStatus::leafName(int32_t pid, uint64_t startTicks) {
    return std::string(leafPrefix) + std::to_string(pid) + "-" + std::to_string(startTicks);
}

std::optional<MemoryStatusKernel::Holder> CeilingMemoryStatus::leafOwner(std::string_view name) {
    if (!name.starts_with(leafPrefix)) return std::nullopt;
    name.remove_prefix(leafPrefix.size());
    if (name.ends_with(scopeSuffix)) name.remove_suffix(scopeSuffix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto pid = wholeNumber<int32_t>(name.substr(0, dash));
    const auto start = wholeNumber<uint64_t>(name.substr(dash + 1));
    if (!pid || *pid <= 0 || !start) return std::nullopt;
    return Holder{*pid, *start};
}

uint64_t CeilingMemoryStatus::limitFor(int64_t megabytes, uint64_t outside) {
    const uint64_t ceiling = static_cast<uint64_t>(std::max<int64_t>(megabytes, 0)) * bytesPerLimitMegabyte;
    return outside >= ceiling ? 1 : ceiling - outside;
}

void CeilingMemoryStatus::tell(const std::string& line) const {
    if (log) log(line);
}

namespace {

// What an act needs of a held process. Absent when it is gone or the pid names a thread
// that does not lead its group: moving a thread's id moves the whole process it belongs to.
struct Look {
    uint64_t startTicks = 0;
    uint32_t uid = 0;
    std::string cgroup;
};

std::optional<Look> look(const Cgroups::Process& process, int32_t pid) {
    const auto statText = process.read("stat");
    const auto statusText = process.read("status");
    const auto stat = statText ? ProcFS::parseStat(pid, *statText) : std::nullopt;
    const auto status = statusText ? ProcFS::parseStatus(*statusText) : std::nullopt;
    if (!stat || !status || status->threadGroup != pid || !status->userIds) return std::nullopt;
    auto cgroup = cgroupNow(process);
    if (!cgroup) return std::nullopt;
    return Look{stat->startTicks, (*status->userIds)[0], std::move(*cgroup)};
}

}  // namespace

std::optional<CeilingMemoryStatus::Held> CeilingMemoryStatus::hold(int32_t pid) {
    auto process = pid > 0 ? cgroups_.hold(pid) : nullptr;
    auto seen = process ? look(*process, pid) : std::nullopt;
    if (!seen) return std::nullopt;
    const auto* held = process.get();
    return Held{std::move(process), Subject{pid, seen->startTicks, seen->uid, std::move(seen->cgroup), held}};
}

std::vector<int32_t> CeilingMemoryStatus::processesIn(const std::string& cgroup) {
    std::vector<int32_t> pids;
    if (const auto listed = cgroups_.read(cgroup, "cgroup.procs"))
        for (const auto each : words(*listed))
            if (const auto pid = wholeNumber<int32_t>(each)) pids.push_back(*pid);
    return pids;
}

int CeilingMemoryStatus::control(uint32_t command, int32_t pid, uint32_t flags, std::array<uint8_t, 16>& record) {
    return controlWithReason(command, pid, flags, record).error;
}

MemoryStatusKernel::Answer CeilingMemoryStatus::controlWithReason(uint32_t command, int32_t pid, uint32_t,
                                                                  std::array<uint8_t, 16>& record) {
    if (command != setMemoryLimitProperties && command != getMemoryLimitProperties) return {EINVAL, ""};
    const std::lock_guard guard(lock_);
    reason_.clear();
    const int error = act(command, pid, record);
    return {error, error != 0 ? reason_ : ""};
}

int CeilingMemoryStatus::refuse(int error, std::string reason) {
    reason_ = std::move(reason);
    return error;
}

int CeilingMemoryStatus::answered(const Answer& answer) { return refuse(answer.error, answer.reason); }

int CeilingMemoryStatus::limitedBetween(const std::string& cgroup, const std::string& top) {
    for (auto at = cgroup; at != top && at != "/"; at = parentOf(at)) {
        if (ours(at)) continue;
        for (const std::string_view file : {"memory.max", "memory.high", "memory.swap.max"}) {
            const auto limit = limitIn(cgroups_.read(at, file));
            if (limit && *limit != UnitManager::infinity)
                return refuse(EPERM, "the process is under a memory limit that a ceiling would take it out from under: " +
                                         std::string(file) + " " + std::to_string(*limit) + " of " + at);
        }
    }
    return 0;
}

int CeilingMemoryStatus::act(uint32_t command, int32_t pid, std::array<uint8_t, 16>& record) {
    const auto held = hold(pid);
    if (!held) return ESRCH;
    const auto& subject = held->subject;

    if (command == getMemoryLimitProperties) {
        storeLimit(record, -1, 0);
        const auto place = placeOf(subject.cgroup);
        if (place && place->ceiling && place->limit != UnitManager::infinity) {
            const auto megabytes = std::min<int64_t>(*place->ceiling, std::numeric_limits<int32_t>::max());
            storeLimit(record, static_cast<int32_t>(megabytes), fatalLimitBit);
        }
        return 0;
    }

    const int32_t limit = loadInt32(record, 0);
    if (limit >= 0 && (loadUInt32(record, 4) & fatalLimitBit) == 0) return EINVAL;  // a ceiling here always ends the process
    sweep();
    if (limit < 0) return lift(subject);
    if (const int error = ready()) return error;
    return set(subject, limit);
}

int CeilingMemoryStatus::set(const Subject& subject, int64_t megabytes) {
    const auto name = placeName(subject.pid, subject.startTicks);
    if (const auto place = placeOf(subject.cgroup); place && place->name == name)
        return change(*place, megabytes, limitFor(megabytes, heldOutside(subject, place->cgroup)));
    if (const int error = mayLeave(subject)) return error;
    if (const int error = make(name, subject, megabytes, limitFor(megabytes, heldOutside(subject, "")))) return error;
    return settled(subject, name);
}

// The held process's files read only while it lives, and its pid names no other until it
// has been reaped: when it still reads as being in its place, the process moved was it.
int CeilingMemoryStatus::settled(const Subject& subject, const std::string& name) {
    const auto now = subject.process->read("stat") ? cgroupNow(*subject.process) : std::nullopt;
    const auto place = now ? placeOf(*now) : std::nullopt;
    if (place && place->name == name) return 0;
    const auto taken = abandon(name);
    tell("memory ceiling for pid " + std::to_string(subject.pid) + ": the process ended while it moved; " + name +
         " keeps no ceiling, and " + taken);
    return ESRCH;
}

int CeilingMemoryStatus::lift(const Subject& subject) {
    const auto place = placeOf(subject.cgroup);
    if (!place || !place->ceiling) return 0;  // under no ceiling of ours
    int error = place->name == placeName(subject.pid, subject.startTicks) ? release(*place) : setFree(*place, subject);
    if (error != 0) return error;
    // Said done only when no ceiling of ours is left on the process.
    const auto now = cgroupNow(*subject.process);
    const auto after = now ? placeOf(*now) : std::nullopt;
    if (after && after->ceiling && after->limit != UnitManager::infinity) return EBUSY;
    return 0;
}

uint64_t CeilingMemoryStatus::heldOutside(const Subject& subject, const std::string& place) {
    const auto own = ownMemory(*subject.process);
    if (!own) return 0;
    if (place.empty() || subject.cgroup != place) return own->bytes;
    // What the place holds of what counts as the process's own: anonymous memory, and
    // shared memory as far as the process maps it (what it writes to a file in /dev/shm
    // is charged there and counts there alone).
    const auto stat = cgroups_.read(place, "memory.stat");
    const uint64_t inside = statValue(stat, "anon") + std::min(statValue(stat, "shmem"), own->sharedMapped);
    return own->bytes > inside ? own->bytes - inside : 0;
}

std::vector<MemoryStatusKernel::Holder> CeilingMemoryStatus::holders() {
    const std::lock_guard guard(lock_);
    std::vector<Holder> list;
    for (const auto& place : places())
        if (const auto owner = leafOwner(place.name); owner && place.ceiling) list.push_back(*owner);
    return list;
}

std::size_t CeilingMemoryStatus::liftAll() {
    const std::lock_guard guard(lock_);
    std::size_t lifted = 0;
    for (const auto& place : places())
        if (place.ceiling && release(place) == 0) ++lifted;
    return lifted;
}

void CeilingMemoryStatus::follow() {
    const std::lock_guard guard(lock_);
    for (const auto& place : places()) {
        if (!place.ceiling) continue;
        // The process the place is named for, while it lives there; its children hold
        // nothing outside, having been born inside.
        uint64_t outside = 0;
        if (const auto owner = leafOwner(place.name))
            if (const auto held = hold(owner->pid);
                held && held->subject.startTicks == owner->startTicks && held->subject.cgroup == place.cgroup)
                outside = heldOutside(held->subject, place.cgroup);
        const uint64_t limit = limitFor(*place.ceiling, outside);
        const uint64_t apart = limit > place.limit ? limit - place.limit : place.limit - limit;
        if (apart >= followStep) change(place, *place.ceiling, limit);
    }
}

// ---- Leaves of our own tree ----------------------------------------------------------------

CgroupMemoryStatus::CgroupMemoryStatus(Cgroups& cgroups) : CeilingMemoryStatus(cgroups) {}

std::string CgroupMemoryStatus::placeName(int32_t pid, uint64_t startTicks) const { return leafName(pid, startTicks); }

int CgroupMemoryStatus::mayLeave(const Subject& subject) { return limitedBetween(subject.cgroup, "/"); }

bool CgroupMemoryStatus::ours(const std::string& cgroup) const {
    return cgroup == tree || cgroup.starts_with(std::string(tree) + "/");
}

// The tree sits at the top, where nothing of the helper's own ever is: the helper starts,
// and starts again, wherever it is put, and the tree is the same one each time.
int CgroupMemoryStatus::ready() {
    if (ready_) return 0;
    const std::string top = "/", ours(tree);
    if (!listsWord(cgroups_.read(top, "cgroup.controllers"), "memory")) return ENOTSUP;
    for (const auto& folder : {top, ours}) {
        if (folder == ours)
            if (const int error = cgroups_.makeFolder(ours); error != 0 && error != EEXIST) return error;
        if (listsWord(cgroups_.read(folder, "cgroup.subtree_control"), "memory")) continue;
        if (const int error = cgroups_.write(folder, "cgroup.subtree_control", "+memory")) return error;
    }
    ready_ = true;
    return 0;
}

std::optional<CgroupMemoryStatus::Place> CgroupMemoryStatus::placeOf(const std::string& cgroup) {
    const std::string parent = std::string(tree) + "/";
    if (!cgroup.starts_with(parent)) return std::nullopt;
    const std::string name = cgroup.substr(parent.size());
    if (name.find('/') != std::string::npos || name.ends_with(scopeSuffix) || !leafOwner(name)) return std::nullopt;
    const auto limit = limitIn(cgroups_.read(cgroup, "memory.max"));
    if (!limit) return std::nullopt;
    const auto noted = cgroups_.note(cgroup, ceilingNote);
    const auto ceiling = noted ? wholeNumber<int64_t>(*noted) : std::nullopt;
    return Place{name, cgroup, *limit == UnitManager::infinity ? std::nullopt : ceiling, *limit};
}

std::vector<CgroupMemoryStatus::Place> CgroupMemoryStatus::places() {
    std::vector<Place> list;
    if (const auto names = cgroups_.folders(std::string(tree)))
        for (const auto& name : *names)
            if (auto place = placeOf(Cgroups::below(std::string(tree), name))) list.push_back(std::move(*place));
    return list;
}

// The ceiling goes first, so nothing runs in the leaf without it; the note last, so a
// ceiling is noted only once the kernel holds it.
int CgroupMemoryStatus::writeLimit(const std::string& leaf, std::optional<int64_t> ceiling, uint64_t limit) {
    if (cgroups_.read(leaf, "memory.swap.max"))
        if (const int error = cgroups_.write(leaf, "memory.swap.max", ceiling ? "0" : "max")) return error;
    if (const int error = cgroups_.write(leaf, "memory.max", ceiling ? std::to_string(limit) : "max")) return error;
    return cgroups_.setNote(leaf, ceilingNote, ceiling ? std::to_string(*ceiling) : "");
}

std::optional<std::string> CgroupMemoryStatus::origin(const std::string& leaf) {
    auto from = cgroups_.note(leaf, originNote);
    if (!from || from->empty() || !cgroups_.read(*from, "cgroup.procs")) return std::nullopt;
    return from;
}

int CgroupMemoryStatus::make(const std::string& name, const Subject& subject, std::optional<int64_t> ceiling,
                             uint64_t limit) {
    const auto leaf = Cgroups::below(std::string(tree), name);
    int error = cgroups_.makeFolder(leaf);
    if (error == EEXIST) {
        // Left from before with the process gone from it: only an empty one makes way.
        if (cgroups_.removeFolder(leaf) != 0) return EBUSY;
        error = cgroups_.makeFolder(leaf);
    }
    if (error != 0) return error;
    const auto undo = [&](int why) {
        cgroups_.removeFolder(leaf);
        return why;
    };
    // Where a lift sends the process back: the cgroup it is in, or, from under another
    // process's ceiling, where that one came from.
    auto from = subject.cgroup;
    if (const auto under = placeOf(subject.cgroup)) from = cgroups_.note(under->cgroup, originNote).value_or("");
    if (!from.empty())
        if ((error = cgroups_.setNote(leaf, originNote, from)) != 0) return undo(error);
    if ((error = writeLimit(leaf, ceiling, limit)) != 0) return undo(error);
    // While its files can still be read, the pid written next is its own.
    if (!subject.process->read("stat")) return undo(ESRCH);
    if ((error = cgroups_.write(leaf, "cgroup.procs", std::to_string(subject.pid))) != 0) return undo(error);
    return 0;
}

int CgroupMemoryStatus::change(const Place& place, int64_t ceiling, uint64_t limit) {
    return writeLimit(place.cgroup, ceiling, limit);
}

bool CgroupMemoryStatus::empty(const std::string& leaf, const std::string& to) {
    for (int round = 0; round < emptyingRounds; ++round) {
        const auto listed = cgroups_.read(leaf, "cgroup.procs");
        if (!listed) return false;
        const auto pids = words(*listed);
        if (pids.empty()) return true;
        for (const auto pid : pids) {
            const int error = cgroups_.write(to, "cgroup.procs", pid);
            if (error != 0 && error != ESRCH) return false;  // ESRCH: it ended meanwhile
        }
    }
    return false;
}

// The ceiling goes first, so nothing is ended while the processes move out; what cannot
// move stays in the leaf without a ceiling, and the leaf goes once empty.
int CgroupMemoryStatus::release(const Place& place) {
    if (const int error = writeLimit(place.cgroup, std::nullopt, UnitManager::infinity)) return error;
    if (cgroups_.removeFolder(place.cgroup) == 0) return 0;
    const auto to = origin(place.cgroup);
    if (to && empty(place.cgroup, *to) && cgroups_.removeFolder(place.cgroup) == 0) return 0;
    tell(place.cgroup + ": ceiling lifted; its processes stay there, " +
         (to ? "not all could go back to " + *to : std::string("the cgroup they came from is gone")));
    return 0;
}

int CgroupMemoryStatus::setFree(const Place& place, const Subject& subject) {
    if (const auto to = origin(place.cgroup)) {
        if (!subject.process->read("stat")) return ESRCH;
        return cgroups_.write(*to, "cgroup.procs", std::to_string(subject.pid));
    }
    return make(placeName(subject.pid, subject.startTicks), subject, std::nullopt, UnitManager::infinity);
}

// Nothing in it goes anywhere: it may not be the process asked for.
std::string CgroupMemoryStatus::abandon(const std::string& name) {
    const auto leaf = Cgroups::below(std::string(tree), name);
    writeLimit(leaf, std::nullopt, UnitManager::infinity);
    cgroups_.setNote(leaf, originNote, "");
    cgroups_.removeFolder(leaf);
    return "whatever took the pid stays where it is";
}

void CgroupMemoryStatus::tidy() {
    const std::lock_guard guard(lock_);
    sweep();
}

// The kernel refuses to remove a cgroup that holds processes, so trying is the check.
void CgroupMemoryStatus::sweep() {
    const auto names = cgroups_.folders(std::string(tree));
    if (!names) return;
    for (const auto& name : *names)
        if (leafOwner(name) && !name.ends_with(scopeSuffix)) cgroups_.removeFolder(Cgroups::below(std::string(tree), name));
}

}  // namespace norvo
