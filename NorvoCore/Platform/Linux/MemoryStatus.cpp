#include "NorvoCore/Platform/MemoryStatus.hpp"

#include "NorvoCore/Platform/ProcFS.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace norvo {
namespace {

constexpr int64_t bytesPerLimitMegabyte = 1048576;
constexpr uint32_t fatalLimitBit = 1;
constexpr std::string_view leafPrefix = "norvo-ceiling-";
constexpr std::string_view helperLeaf = "norvo-helper";
// Rounds of moving a leaf's processes out; each round takes those that a fork added
// during the last one.
constexpr int emptyingRounds = 16;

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
    for (const auto item : words(*text))
        if (item == word) return true;
    return false;
}

template <class Number>
std::optional<Number> ceilingNumber(std::string_view text) {
    Number value{};
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc{} || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// What the act needs of a held process: when it started and where it sits. Absent when
// it is gone or the pid names a thread that does not lead its group: writing a thread's
// id to "cgroup.procs" would move the whole process it belongs to.
struct Seen {
    uint64_t startTicks = 0;
    std::string cgroup;
};

std::optional<std::string> cgroupNow(const Cgroups::Process& process) {
    const auto text = process.read("cgroup");
    return text ? Cgroups::cgroupLine(*text) : std::nullopt;
}

std::optional<Seen> look(const Cgroups::Process& process, int32_t pid) {
    const auto statText = process.read("stat");
    const auto statusText = process.read("status");
    const auto stat = statText ? ProcFS::parseStat(pid, *statText) : std::nullopt;
    const auto status = statusText ? ProcFS::parseStatus(*statusText) : std::nullopt;
    if (!stat || !status || status->threadGroup != pid) return std::nullopt;
    auto cgroup = cgroupNow(process);
    if (!cgroup) return std::nullopt;
    return Seen{stat->startTicks, std::move(*cgroup)};
}

}  // namespace

MemoryStatusKernel& MemoryStatusKernel::system() {
    static CgroupMemoryStatus kernel;
    return kernel;
}

CgroupMemoryStatus::CgroupMemoryStatus(Cgroups& cgroups) : cgroups_(cgroups) {}

std::string CgroupMemoryStatus::leafName(int32_t pid, uint64_t startTicks) {
    return std::string(leafPrefix) + std::to_string(pid) + "-" + std::to_string(startTicks);
}

std::optional<CgroupMemoryStatus::LeafOwner> CgroupMemoryStatus::leafOwner(std::string_view name) {
    if (!name.starts_with(leafPrefix)) return std::nullopt;
    name.remove_prefix(leafPrefix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto pid = ceilingNumber<int32_t>(name.substr(0, dash));
    const auto start = ceilingNumber<uint64_t>(name.substr(dash + 1));
    if (!pid || *pid <= 0 || !start) return std::nullopt;
    return LeafOwner{*pid, *start};
}

std::optional<std::string> CgroupMemoryStatus::delegated() const {
    const std::lock_guard guard(lock_);
    return delegated_;
}

// The delegated folder is this process's cgroup at the first call and stays that folder
// for good, so that moving into a leaf of its own never makes the next call look one
// level further down.
int CgroupMemoryStatus::prepare() {
    if (handsOutMemory_) return 0;
    if (!delegated_) {
        const auto self = cgroups_.hold(cgroups_.self());
        auto own = self ? cgroupNow(*self) : std::nullopt;
        if (!own) return ENOTSUP;
        delegated_ = std::move(*own);
    }
    const std::string& folder = *delegated_;
    if (!listsWord(cgroups_.read(folder, "cgroup.controllers"), "memory")) return ENOTSUP;
    int error = 0;
    if (!listsWord(cgroups_.read(folder, "cgroup.subtree_control"), "memory")) {
        error = cgroups_.write(folder, "cgroup.subtree_control", "+memory");
        if (error == EBUSY) {
            // A cgroup with processes in it cannot hand controllers to its children: this
            // process moves into a leaf of its own first, as a delegated service does.
            const auto own = Cgroups::below(folder, helperLeaf);
            error = cgroups_.makeFolder(own);
            if (error != 0 && error != EEXIST) return error;
            if ((error = cgroups_.write(own, "cgroup.procs", std::to_string(cgroups_.self()))) != 0) return error;
            error = cgroups_.write(folder, "cgroup.subtree_control", "+memory");
        }
    }
    handsOutMemory_ = error == 0;
    return error;
}

void CgroupMemoryStatus::tidy() {
    const std::lock_guard guard(lock_);
    tidyLocked();
}

// The kernel refuses to remove a cgroup that holds processes, so trying is the check.
void CgroupMemoryStatus::tidyLocked() {
    if (!delegated_) return;
    const auto names = cgroups_.folders(*delegated_);
    if (!names) return;
    for (const auto& name : *names) {
        if (!leafOwner(name)) continue;
        const auto leaf = Cgroups::below(*delegated_, name);
        if (cgroups_.removeFolder(leaf) == 0) origins_.erase(leaf);
    }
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

// The ceiling goes first, so nothing is ended while the processes move out; a process
// that cannot move stays in the leaf without a ceiling, and the leaf is removed once empty.
int CgroupMemoryStatus::lift(const std::string& leaf) {
    if (!cgroups_.read(leaf, "cgroup.procs")) return 0;  // no leaf: nothing held
    if (cgroups_.read(leaf, "memory.swap.max"))
        if (const int error = cgroups_.write(leaf, "memory.swap.max", "max")) return error;
    if (const int error = cgroups_.write(leaf, "memory.max", "max")) return error;
    if (const auto origin = origins_.find(leaf);
        origin != origins_.end() && cgroups_.read(origin->second, "cgroup.procs"))
        empty(leaf, origin->second);
    if (cgroups_.removeFolder(leaf) == 0) origins_.erase(leaf);
    return 0;
}

int CgroupMemoryStatus::control(uint32_t command, int32_t pid, uint32_t, std::array<uint8_t, 16>& record) {
    if (command != setMemoryLimitProperties && command != getMemoryLimitProperties) return EINVAL;
    const std::lock_guard guard(lock_);
    const auto process = pid > 0 ? cgroups_.hold(pid) : nullptr;
    const auto seen = process ? look(*process, pid) : std::nullopt;
    if (!seen) return ESRCH;
    if (const int error = prepare()) return error;
    const auto leaf = Cgroups::below(*delegated_, leafName(pid, seen->startTicks));

    if (command == getMemoryLimitProperties) {
        storeLimit(record, -1, 0);
        if (seen->cgroup != leaf) return 0;
        const auto max = cgroups_.read(leaf, "memory.max");
        if (!max) return EIO;
        const auto text = words(*max);
        const auto bytes = text.size() == 1 ? ceilingNumber<int64_t>(text[0]) : std::nullopt;
        if (!bytes) return 0;  // "max": no ceiling
        const int64_t megabytes = std::min<int64_t>(*bytes / bytesPerLimitMegabyte, std::numeric_limits<int32_t>::max());
        storeLimit(record, static_cast<int32_t>(megabytes), fatalLimitBit);
        return 0;
    }

    tidyLocked();
    const int32_t limit = loadInt32(record, 0);
    if (limit < 0) return lift(leaf);
    if ((loadUInt32(record, 4) & fatalLimitBit) == 0) return EINVAL;  // a ceiling here always ends the process
    // The ceiling is in place before the process moves in, so it never runs inside without it.
    const auto writeCeiling = [&] {
        if (cgroups_.read(leaf, "memory.swap.max"))
            if (const int error = cgroups_.write(leaf, "memory.swap.max", "0")) return error;
        return cgroups_.write(leaf, "memory.max", std::to_string(int64_t{limit} * bytesPerLimitMegabyte));
    };
    if (seen->cgroup == leaf) return writeCeiling();  // a new size for a process in its leaf

    int error = cgroups_.makeFolder(leaf);
    if (error == EEXIST) {
        // Left from before with the process gone from it: only an empty one makes way.
        if (cgroups_.removeFolder(leaf) != 0) return EBUSY;
        origins_.erase(leaf);
        error = cgroups_.makeFolder(leaf);
    }
    if (error != 0) return error;
    const auto undo = [&](int why) {
        cgroups_.removeFolder(leaf);
        return why;
    };
    if ((error = writeCeiling()) != 0) return undo(error);
    // The pid names the held process until that one has ended and been reaped: while its
    // files can still be read, the pid written next is its own.
    if (!process->read("stat")) return undo(ESRCH);
    if ((error = cgroups_.write(leaf, "cgroup.procs", std::to_string(pid))) != 0) return undo(error);
    origins_[leaf] = seen->cgroup;
    if (cgroupNow(*process) != leaf) {
        // It ended while it moved, so the pid may have named a later process by then:
        // whatever went into the leaf goes back, and the leaf with it.
        empty(leaf, seen->cgroup);
        if (cgroups_.removeFolder(leaf) == 0) origins_.erase(leaf);
        return ESRCH;
    }
    return 0;
}

}  // namespace norvo
