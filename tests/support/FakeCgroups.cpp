/*
 * Models a cgroup v2 tree and its processes in memory, with the kernel's error codes and /proc
 * texts. Folders hold their limits, notes and the controllers handed to their children; processes
 * hold their own memory charges, so a folder's usage is added up from them on demand. `tasks_`
 * maps live process and thread ids to shared process records, while `lastOfPid_` keeps the latest
 * record of each pid after its end. Touching memory or lowering a limit can end a process, which
 * then drops out of `tasks_` but still answers whether it was killed.
 */
#include "tests/support/FakeCgroups.hpp"

#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <sys/eventfd.h>

namespace norvo::testing {
namespace {

std::string joined(const std::set<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    return text + "\n";
}

bool isMemoryFile(std::string_view file) {
    return file == "memory.max" || file == "memory.high" || file == "memory.swap.max" || file == "memory.stat";
}

constexpr uint64_t pageBytes = 4096;

}  // namespace

// A handle on one process record, not on a pid: after the process ends its reads give nothing,
// even if the pid has been started again.
class FakeCgroups::Held final : public Cgroups::Process {
public:
    Held(std::shared_ptr<FakeCgroups::Process> process, int32_t tid) : process_(std::move(process)), tid_(tid) {}

    std::optional<std::string> read(std::string_view file) const override {
        const auto& process = *process_;
        if (process.ended) return std::nullopt;
        const std::string tid = std::to_string(tid_);
        // The start time has to be the 22nd field, where readers of /proc/<pid>/stat look for it.
        if (file == "stat")
            return tid + " (worker) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(process.startTicks) +
                   " 1000000 100 18446744073709551615\n";
        // Summed over all cgroups, because a process that was moved keeps its earlier charges
        // where they were made.
        uint64_t own = 0;
        for (const auto& [cgroup, charge] : process.charged) own += charge;
        const auto kilobytes = [](uint64_t bytes) { return std::to_string(bytes / 1024) + " kB\n"; };
        if (file == "status") {
            const std::string uid = std::to_string(process.uid);
            return "Name:\tworker\nState:\tS (sleeping)\nTgid:\t" + std::to_string(process.pid) + "\nPid:\t" + tid +
                   "\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\nRssAnon:\t" +
                   kilobytes(own + process.inherited) + "RssShmem:\t" + kilobytes(process.mappedShmem) + "VmSwap:\t0 kB\n";
        }
        // Inherited pages count whole in Rss but half in Pss, as if shared by two processes. With
        // 8192 bytes of its own and 4096 inherited, Anonymous is 12 kB and Pss_Anon 10 kB.
        if (file == "smaps_rollup") {
            const uint64_t resident = own + process.inherited + process.mappedShmem;
            return "55d0c0000000-7ffd00000000 ---p 00000000 00:00 0                          [rollup]\nRss:            " +
                   kilobytes(resident) + "Pss:            " + kilobytes(own + process.inherited / 2 + process.mappedShmem) +
                   "Pss_Anon:       " + kilobytes(own + process.inherited / 2) + "Pss_File:       0 kB\nPss_Shmem:      " +
                   kilobytes(process.mappedShmem) + "Shared_Clean:   0 kB\nShared_Dirty:   " + kilobytes(process.inherited) +
                   "Private_Clean:  0 kB\nPrivate_Dirty:  " + kilobytes(own + process.mappedShmem) +
                   "Referenced:     " + kilobytes(resident) + "Anonymous:      " + kilobytes(own + process.inherited) +
                   "Swap:           0 kB\nSwapPss:        0 kB\nLocked:         0 kB\n";
        }
        if (file == "cgroup") return "0::" + process.cgroup + "\n";
        return std::nullopt;
    }

    Descriptor pidfd() const override {
        // An empty descriptor tells the caller that there is no pidfd. Otherwise an eventfd gives
        // it a real open descriptor, which does not become readable when the process ends.
        if (!pidfds_ || process_->ended) return {};
        return Descriptor(::eventfd(0, EFD_CLOEXEC));
    }

    bool pidfds_ = false;

private:
    std::shared_ptr<FakeCgroups::Process> process_;
    int32_t tid_;
};

FakeCgroups::FakeCgroups(std::string selfCgroup, int32_t selfPid) : selfPid_(selfPid) {
    // The root has to be made here, since makeFolders returns at "/" without adding it.
    groups_["/"];
    start(selfPid, 100, selfCgroup);
}

// "/a/b" gives "/a", and both "/a" and "/" give "/". The path must hold a slash.
std::string FakeCgroups::parentOf(const std::string& cgroup) {
    const auto slash = cgroup.rfind('/');
    return slash == 0 ? "/" : cgroup.substr(0, slash);
}

void FakeCgroups::makeFolders(const std::string& cgroup) {
    if (cgroup == "/" || exists(cgroup)) return;
    makeFolders(parentOf(cgroup));
    groups_[cgroup];
}

// Missing folders are made on the way. An id in use by a live process or thread throws; the pid of
// an ended one can be taken again, and its old record is then forgotten.
void FakeCgroups::start(int32_t pid, uint64_t startTicks, const std::string& cgroup, uint32_t uid) {
    if (tasks_.count(pid)) throw std::logic_error("pid " + std::to_string(pid) + " is taken");
    makeFolders(cgroup);
    auto process = std::make_shared<Process>(Process{.pid = pid, .startTicks = startTicks, .cgroup = cgroup, .ended = false, .uid = uid, .charged = {}, .killed = false});
    tasks_[pid] = {process, pid};
    lastOfPid_[pid] = process;
}

// Bytes charged to the cgroup and all below it. Without a kind both sorts are added; either shared
// kind gives all shared memory, mapped or not. Going through `lastOfPid_` counts a process once
// however many threads it has.
uint64_t FakeCgroups::usage(const std::string& cgroup, std::optional<Memory> kind) const {
    // The closing slash keeps "/ab" from being counted as part of "/a".
    const std::string inside = cgroup == "/" ? "/" : cgroup + "/";
    uint64_t bytes = 0;
    const auto add = [&](const std::map<std::string, uint64_t>& charges) {
        for (const auto& [where, charge] : charges)
            if (where == cgroup || where.starts_with(inside)) bytes += charge;
    };
    const bool shared = kind && *kind != Memory::anonymous;
    for (const auto& [pid, process] : lastOfPid_) {
        if (!shared) add(process->charged);
        if (!kind || shared) add(process->shmem);
    }
    return bytes;
}

// Checks each level from the cgroup up to, but not including, the root, since a limit on a parent
// binds its children too. Reaching a limit exactly is allowed: with 8192 as the limit and 4096
// used, 4096 more fits and 4097 does not.
bool FakeCgroups::overLimit(const std::string& cgroup, uint64_t adding) const {
    for (std::string at = cgroup; at != "/"; at = parentOf(at)) {
        const auto limit = file(at, "memory.max");
        if (limit != "max" && !limit.empty() && usage(at) + adding > std::stoull(limit)) return true;
    }
    return false;
}

void FakeCgroups::kill(const std::shared_ptr<Process>& process) {
    process->killed = true;
    end(process->pid);
}

// The child starts in its parent's cgroup with the parent's pages as inherited ones, including
// those the parent had inherited itself. They are not charged again: after a parent touched 8192
// bytes, a fork leaves the usage at 8192.
void FakeCgroups::fork(int32_t parent, int32_t pid, uint64_t startTicks) {
    const auto& from = *tasks_.at(parent).process;
    start(pid, startTicks, from.cgroup, from.uid);
    auto& child = *tasks_.at(pid).process;
    for (const auto& [cgroup, charge] : from.charged) child.inherited += charge;
    child.inherited += from.inherited;
}

// Charges the cgroup the process is in now. If that would pass a limit, nothing is charged, the
// process itself is killed and the result is false.
bool FakeCgroups::touch(int32_t pid, uint64_t bytes, Memory kind) {
    const auto process = tasks_.at(pid).process;
    if (overLimit(process->cgroup, bytes)) {
        kill(process);
        return false;
    }
    if (kind == Memory::anonymous) process->charged[process->cgroup] += bytes;
    else process->shmem[process->cgroup] += bytes;
    if (kind == Memory::sharedMapped) process->mappedShmem += bytes;
    return true;
}

void FakeCgroups::release(int32_t pid, const std::string& cgroup, uint64_t bytes) {
    auto& charge = tasks_.at(pid).process->charged[cgroup];
    // Capped at what is charged, because the unsigned count would wrap around below zero.
    charge -= std::min(charge, bytes);
}

bool FakeCgroups::killed(int32_t pid) const {
    const auto process = lastOfPid_.find(pid);
    return process != lastOfPid_.end() && process->second->killed;
}

// The thread shares its process's record, so moving or ending either one does so for both.
void FakeCgroups::addThread(int32_t tid, int32_t pid) { tasks_[tid] = {tasks_.at(pid).process, tid}; }

void FakeCgroups::end(int32_t pid) {
    // A copy of the pointer, since the erase below removes the map's entries, threads included. An
    // id that is not live throws here.
    const auto process = tasks_.at(pid).process;
    process->ended = true;
    process->charged.clear();
    process->shmem.clear();
    std::erase_if(tasks_, [&](const auto& task) { return task.second.process == process; });
}

std::string FakeCgroups::cgroupOf(int32_t pid) const { return tasks_.at(pid).process->cgroup; }

std::set<int32_t> FakeCgroups::processesIn(const std::string& cgroup) const {
    std::set<int32_t> pids;
    for (const auto& [id, task] : tasks_)
        if (task.process->cgroup == cgroup) pids.insert(task.process->pid);
    return pids;
}

bool FakeCgroups::holdsProcesses(const std::string& cgroup) const { return !processesIn(cgroup).empty(); }

// A folder that does not exist gives an empty text, and a value never written gives "max";
// overLimit treats both as no limit.
std::string FakeCgroups::file(const std::string& cgroup, const std::string& name) const {
    const auto group = groups_.find(cgroup);
    if (group == groups_.end()) return "";
    const auto value = group->second.values.find(name);
    return value == group->second.values.end() ? "max" : value->second;
}

std::vector<std::string> FakeCgroups::below(const std::string& cgroup) const {
    std::vector<std::string> list;
    const std::string prefix = cgroup == "/" ? "/" : cgroup + "/";
    for (const auto& [path, group] : groups_)
        if (path != cgroup && path.starts_with(prefix)) list.push_back(path);
    return list;
}

// A cgroup has just the controllers its parent hands out; the root has those in `offered`.
std::set<std::string> FakeCgroups::controllers(const std::string& cgroup) const {
    if (cgroup == "/") return offered;
    return groups_.at(parentOf(cgroup)).handedOut;
}

// Memory files appear in a folder once its parent hands out "memory", and the root has none.
bool FakeCgroups::hasFile(const std::string& cgroup, std::string_view file) const {
    if (file == "memory.swap.max" && !swapAccounted) return false;
    if (isMemoryFile(file)) return cgroup != "/" && controllers(cgroup).count("memory");
    return file == "cgroup.procs" || file == "cgroup.controllers" || file == "cgroup.subtree_control";
}

std::unique_ptr<Cgroups::Process> FakeCgroups::hold(int32_t pid) {
    const auto task = tasks_.find(pid);
    if (task == tasks_.end()) return nullptr;
    auto held = std::make_unique<Held>(task->second.process, pid);
    held->pidfds_ = pidfds;
    return held;
}

std::optional<std::string> FakeCgroups::read(const std::string& cgroup, std::string_view file) {
    if (!exists(cgroup) || !hasFile(cgroup, file)) return std::nullopt;
    if (file == "cgroup.procs") {
        std::string text;
        for (const int32_t pid : processesIn(cgroup)) text += std::to_string(pid) + "\n";
        return text;
    }
    if (file == "cgroup.controllers") return joined(controllers(cgroup));
    if (file == "cgroup.subtree_control") return joined(groups_.at(cgroup).handedOut);
    if (file == "memory.stat") {
        // There is no other file memory in this model, so "file" and "shmem" are the same number.
        const auto shmem = std::to_string(usage(cgroup, Memory::sharedMapped));
        return "anon " + std::to_string(usage(cgroup, Memory::anonymous)) + "\nfile " + shmem + "\nshmem " + shmem + "\n";
    }
    return this->file(cgroup, std::string(file)) + "\n";
}

int FakeCgroups::write(const std::string& cgroup, std::string_view file, std::string_view text) {
    // The hook runs and the write is recorded before any check, so refused writes are in `writes`
    // too, and a change the hook makes to the tree counts for this write.
    if (beforeWrite) beforeWrite(cgroup, file, text);
    writes.push_back(cgroup + " " + std::string(file) + " " + std::string(text));
    if (!exists(cgroup) || !hasFile(cgroup, file)) return ENOENT;
    auto& group = groups_.at(cgroup);
    if (file == "cgroup.procs") {
        int32_t id = 0;
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), id);
        if (parsed.ec != std::errc{}) return EINVAL;
        const auto task = tasks_.find(id);
        if (task == tasks_.end()) return ESRCH;
        // Outside the root, a cgroup may hold processes or hand out controllers, not both. This
        // refuses the process, and the subtree_control branch refuses the controller when
        // processes are there first.
        if (cgroup != "/" && !group.handedOut.empty()) return EBUSY;
        // A thread's id moves its whole process. Charges already made stay with the old cgroup.
        task->second.process->cgroup = cgroup;
        return 0;
    }
    if (file == "cgroup.subtree_control") {
        if (text != "+memory") return EINVAL;
        // Controllers are handed down from the top: the parent must have given "memory" to this
        // cgroup before it can pass it on.
        if (!controllers(cgroup).count("memory")) return ENOENT;
        if (cgroup != "/" && holdsProcesses(cgroup)) return EBUSY;
        group.handedOut.insert("memory");
        return 0;
    }
    if (file == "cgroup.controllers" || file == "memory.stat") return EACCES;
    // Apart from "max", the whole text must be a number of zero or more. It is rounded down to
    // whole pages, so 10000 is stored as 8192.
    int64_t bytes = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (text != "max" && (parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size() || bytes < 0)) return EINVAL;
    // The kernel keeps whole pages.
    group.values[std::string(file)] = text == "max" ? "max" : std::to_string(static_cast<uint64_t>(bytes) / pageBytes * pageBytes);
    // Below what is charged already: the largest process charged there is ended.
    if (file == "memory.max" && text != "max" && usage(cgroup) > std::stoull(group.values["memory.max"])) {
        std::shared_ptr<Process> largest;
        uint64_t most = 0;
        // Size here means anonymous memory charged to this cgroup or below, wherever the process
        // is now. One process at most is ended per write, and none when only shared memory is over
        // the limit.
        for (const auto& [pid, task] : tasks_) {
            uint64_t here = 0;
            for (const auto& [where, charge] : task.process->charged)
                if (where == cgroup || where.starts_with(cgroup + "/")) here += charge;
            if (here > most) most = here, largest = task.process;
        }
        if (largest) kill(largest);
    }
    return 0;
}

// Makes one level only, so unlike makeFolders it fails when the parent does not exist.
int FakeCgroups::makeFolder(const std::string& cgroup) {
    if (exists(cgroup)) return EEXIST;
    if (!exists(parentOf(cgroup))) return ENOENT;
    groups_[cgroup];
    return 0;
}

int FakeCgroups::removeFolder(const std::string& cgroup) {
    if (!exists(cgroup)) return ENOENT;
    // A folder goes only when it is empty of live processes and of folders below it.
    if (cgroup == "/" || holdsProcesses(cgroup) || !below(cgroup).empty()) return EBUSY;
    groups_.erase(cgroup);
    return 0;
}

std::optional<std::string> FakeCgroups::note(const std::string& cgroup, std::string_view name) {
    const auto group = groups_.find(cgroup);
    if (group == groups_.end()) return std::nullopt;
    const auto found = group->second.notes.find(name);
    if (found == group->second.notes.end()) return std::nullopt;
    return found->second;
}

int FakeCgroups::setNote(const std::string& cgroup, std::string_view name, std::string_view text) {
    const auto group = groups_.find(cgroup);
    if (group == groups_.end()) return ENOENT;
    // An empty text removes the note, so `note` then answers as if it had never been set.
    if (text.empty()) group->second.notes.erase(std::string(name));
    else group->second.notes[std::string(name)] = std::string(text);
    return 0;
}

std::optional<std::vector<std::string>> FakeCgroups::folders(const std::string& cgroup) {
    if (!exists(cgroup)) return std::nullopt;
    std::vector<std::string> names;
    // `below` lists every depth, so only paths whose parent is this cgroup are kept, by last name:
    // "/a/b" is "b" under "/a".
    for (const auto& path : below(cgroup))
        if (parentOf(path) == cgroup) names.push_back(path.substr(path.rfind('/') + 1));
    return names;
}

}  // namespace norvo::testing
