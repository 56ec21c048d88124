// What a memory ceiling needs of the kernel: the cgroup v2 tree, and processes held so
// that what is read of one stays that process's own, whoever takes its pid later.
//
// Cgroups are named as the kernel names them in /proc/<pid>/cgroup: "/" is the root of
// the tree, "/system.slice/x.service" a folder below it. Every act answers 0 or the
// system's error number. The kernel's rules hold for every implementation: a cgroup that
// hands a controller to its children holds no processes (the root excepted); writing a
// pid to "cgroup.procs" moves that whole process, and /proc/<pid>/cgroup then names its
// new cgroup; only a cgroup without processes and without folders below it is removed.
#pragma once
#include "NorvoCore/Platform/LocalSocket.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

class Cgroups {
public:
    // A process held from the moment it is found: its files read the same process until
    // it ends, and nothing once it has ended (never those of a later one with its pid).
    class Process {
    public:
        virtual ~Process() = default;
        // One of its /proc files ("stat", "status", "cgroup") whole; absent once it is gone.
        virtual std::optional<std::string> read(std::string_view file) const = 0;
        // A pidfd of this very process, or none (a kernel without pidfds, or it is gone).
        virtual Descriptor pidfd() const { return {}; }
    };

    virtual ~Cgroups() = default;

    // The process a pid names now (a thread's id names its thread, whose files tell its
    // thread group); null when there is none.
    virtual std::unique_ptr<Process> hold(int32_t pid) = 0;
    // This process's own pid.
    virtual int32_t self() const = 0;

    // A file of a cgroup, whole; absent when it cannot be read.
    virtual std::optional<std::string> read(const std::string& cgroup, std::string_view file) = 0;
    // Writes the whole text in one call, as the kernel's files want it; the file must exist.
    virtual int write(const std::string& cgroup, std::string_view file, std::string_view text) = 0;
    virtual int makeFolder(const std::string& cgroup) = 0;
    virtual int removeFolder(const std::string& cgroup) = 0;
    // The names of the folders right below a cgroup; absent when it cannot be listed.
    virtual std::optional<std::vector<std::string>> folders(const std::string& cgroup) = 0;
    // A short note kept on a cgroup folder for as long as it lives, readable by whoever
    // finds the folder later (a user extended attribute, "user.<name>"); an empty text
    // removes it.
    virtual std::optional<std::string> note(const std::string& cgroup, std::string_view name) = 0;
    virtual int setNote(const std::string& cgroup, std::string_view name, std::string_view text) = 0;

    // This machine's tree, where /proc/self/mountinfo says cgroup2 is mounted; without one
    // every act fails with ENOTSUP.
    static Cgroups& system();

    // The cgroup of a "/proc/<pid>/cgroup" text: its "0::" line.
    static std::optional<std::string> cgroupLine(std::string_view text);
    // A process's cgroup from `proc`/<process>/cgroup; `process` is a pid or "self".
    static std::optional<std::string> cgroupOf(const std::filesystem::path& proc, const std::string& process);
    // Where the cgroup v2 tree is mounted, from `proc`/self/mountinfo.
    static std::optional<std::filesystem::path> mountPoint(const std::filesystem::path& proc);
    // `name` below `cgroup` ("/" and "a" give "/a").
    static std::string below(const std::string& cgroup, std::string_view name);
};

}  // namespace norvo
