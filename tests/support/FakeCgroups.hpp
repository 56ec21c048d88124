// A cgroup v2 tree and a process table in memory, keeping the kernel's rules that the
// memory ceilings stand on:
// - a cgroup other than the root that hands a controller to its children ("+memory" in
//   "cgroup.subtree_control") holds no processes: handing one out while it has processes,
//   or moving a process into it afterwards, fails with EBUSY;
// - a cgroup's controllers are those its parent hands out; a controller's files
//   ("memory.max", "memory.high", "memory.swap.max") exist only where it is; "+memory"
//   where it is not available fails with ENOENT;
// - writing an id to "cgroup.procs" moves the whole process the id belongs to (a thread's
//   id too), and the process's "cgroup" file then names its new cgroup; an id that names
//   nothing fails with ESRCH;
// - only a cgroup without processes and without folders below it is removed (EBUSY);
// - a held process reads its own files until it ends, never those of a later process
//   that got its pid;
// - memory is charged to the cgroup the process was in when it used it and stays charged
//   there when the process moves; a charge that would take a cgroup or one above it past
//   its "memory.max" ends the process instead (an out-of-memory kill), as does a
//   "memory.max" written below what is charged;
// - a forked child shares its parent's memory, charged to the parent, until it writes
//   it: its resident size counts those pages, its "Private_Dirty" does not;
// - shared memory (a file in /dev/shm, a memfd) is charged to whoever writes it first, as
//   "shmem"; the writer's "smaps_rollup" counts it only where it maps it;
// - notes (user extended attributes) live and go with their folder.
#pragma once
#include "NorvoCore/Platform/Cgroups.hpp"

#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace norvo::testing {

class FakeCgroups final : public Cgroups {
public:
    struct Process {
        int32_t pid = 0;
        uint64_t startTicks = 0;
        std::string cgroup;
        bool ended = false;
        uint32_t uid = 1000;
        std::map<std::string, uint64_t> charged;  // anonymous bytes in use, by the cgroup they are charged to
        bool killed = false;  // ended by an out-of-memory kill
        std::map<std::string, uint64_t> shmem{};  // shared memory it wrote, by the cgroup it is charged to
        uint64_t mappedShmem = 0;  // of that, what it maps (alone)
        uint64_t inherited = 0;  // anonymous bytes it still shares with the parent that forked it
    };

    enum class Memory {
        anonymous,
        sharedMapped,  // a memfd or /dev/shm file it maps and writes
        sharedWritten,  // a file in /dev/shm it writes without mapping it
    };

    // The root "/" offers cpu, io, memory and pids; this process is `selfPid` in `selfCgroup`
    // (made with its parents, none handing anything out).
    explicit FakeCgroups(std::string selfCgroup = "/system.slice/helper.service", int32_t selfPid = 1000);

    // A process that starts in a cgroup (made with its parents when missing); its pid must be free.
    void start(int32_t pid, uint64_t startTicks, const std::string& cgroup, uint32_t uid = 1000);
    // A child that `parent` forks: it starts in its parent's cgroup sharing all its memory.
    void fork(int32_t parent, int32_t pid, uint64_t startTicks);
    // The process uses more memory, charged to its cgroup; false when that ended it.
    bool touch(int32_t pid, uint64_t bytes, Memory kind = Memory::anonymous);
    // The process frees memory charged to `cgroup`.
    void release(int32_t pid, const std::string& cgroup, uint64_t bytes);
    // Whether the process with this pid was ended by an out-of-memory kill (its last one).
    bool killed(int32_t pid) const;
    // A thread `tid` of the process `pid`.
    void addThread(int32_t tid, int32_t pid);
    // The process ends and is reaped: its pid is free for a later one.
    void end(int32_t pid);
    // A cgroup and its missing parents, as an outside manager would make them.
    void makeFolders(const std::string& cgroup);

    std::string cgroupOf(int32_t pid) const;
    bool exists(const std::string& cgroup) const { return groups_.count(cgroup) != 0; }
    std::set<int32_t> processesIn(const std::string& cgroup) const;
    std::string file(const std::string& cgroup, const std::string& name) const;
    // The cgroups below `cgroup`, at any depth.
    std::vector<std::string> below(const std::string& cgroup) const;

    // Called before every write, with what is about to be written (to race the act).
    std::function<void(const std::string& cgroup, std::string_view file, std::string_view text)> beforeWrite;
    // The controllers the root offers.
    std::set<std::string> offered{"cpu", "io", "memory", "pids"};
    // Whether the kernel accounts swap: without it there is no "memory.swap.max".
    bool swapAccounted = true;
    // Whether a held process gives a pidfd (a stand-in descriptor, which names no process).
    bool pidfds = false;
    std::optional<std::string> note(const std::string& cgroup, std::string_view name) override;
    int setNote(const std::string& cgroup, std::string_view name, std::string_view text) override;
    // Every write, "cgroup file text", in order.
    std::vector<std::string> writes;

    std::unique_ptr<Cgroups::Process> hold(int32_t pid) override;
    int32_t self() const override { return selfPid_; }
    std::optional<std::string> read(const std::string& cgroup, std::string_view file) override;
    int write(const std::string& cgroup, std::string_view file, std::string_view text) override;
    int makeFolder(const std::string& cgroup) override;
    int removeFolder(const std::string& cgroup) override;
    std::optional<std::vector<std::string>> folders(const std::string& cgroup) override;

private:
    struct Group {
        std::set<std::string> handedOut;
        std::map<std::string, std::string, std::less<>> values;  // controller files written
        std::map<std::string, std::string, std::less<>> notes;
    };
    struct Task {
        std::shared_ptr<Process> process;
        int32_t tid = 0;
    };
    class Held;

    static std::string parentOf(const std::string& cgroup);
    std::set<std::string> controllers(const std::string& cgroup) const;
    bool hasFile(const std::string& cgroup, std::string_view file) const;
    bool holdsProcesses(const std::string& cgroup) const;
    // Bytes charged to a cgroup and those below it: of one kind (shared memory counts as
    // one, mapped or not), or all.
    uint64_t usage(const std::string& cgroup, std::optional<Memory> kind = std::nullopt) const;
    // Whether adding to a cgroup's charge takes it or one above it past its "memory.max".
    bool overLimit(const std::string& cgroup, uint64_t adding) const;
    void kill(const std::shared_ptr<Process>& process);
    std::map<int32_t, std::shared_ptr<Process>> lastOfPid_;  // every pid's latest process

    std::map<std::string, Group> groups_;
    std::map<int32_t, Task> tasks_;  // by the ids in use now
    int32_t selfPid_;
};

}  // namespace norvo::testing
