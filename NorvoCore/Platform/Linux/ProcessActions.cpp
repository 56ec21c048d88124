#include "NorvoCore/Platform/ProcessActions.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Platform/Linux/KernelFiles.hpp"
#include "NorvoCore/Platform/LocalSocket.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace norvo {
namespace {

constexpr int backgroundNice = 19;
constexpr int capSysNice = 23;

// ioprio_set(2): who is one thread; the class sits above the 13 bits of its level.
constexpr int ioprioWhoProcess = 1;
constexpr int ioprioClassShift = 13;
constexpr int ioprioClassIdle = 3;
constexpr int ioprioDefault = 0;  // no class of its own: follows the thread's nice value
constexpr std::size_t kernelNameBytes = 15;

int signalNumber(ProcessActions::Signal signal) {
    switch (signal) {
        case ProcessActions::Signal::probe: return 0;
        case ProcessActions::Signal::stop: return SIGSTOP;
        case ProcessActions::Signal::resume: return SIGCONT;
        case ProcessActions::Signal::terminate: return SIGTERM;
        case ProcessActions::Signal::kill: return SIGKILL;
    }
    return 0;
}

int setIOPriority(int32_t tid, int value) {
    return ::syscall(SYS_ioprio_set, ioprioWhoProcess, tid, value) == 0 ? 0 : errno;
}

int setNice(int32_t tid, int value) {
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), value) == 0 ? 0 : errno;
}

bool hasCapability(int capability) {
    const auto status = readFile("/proc/self/status");
    if (!status) return false;
    const auto at = status->find("\nCapEff:");
    if (at == std::string::npos) return false;
    const char* first = status->data() + at + 8;
    const char* last = status->data() + status->size();
    while (first < last && (*first == ' ' || *first == '\t')) ++first;
    uint64_t bits = 0;
    if (std::from_chars(first, last, bits, 16).ec != std::errc{}) return false;
    return (bits >> capability) & 1;
}

// The real and effective user of a "status" text ("Uid:\treal\teffective\tsaved\tfs").
std::optional<std::pair<uint32_t, uint32_t>> users(std::string_view status) {
    const auto at = status.find("\nUid:");
    if (at == std::string_view::npos) return std::nullopt;
    const char* first = status.data() + at + 5;
    const char* const last = status.data() + status.size();
    uint32_t ids[2] = {0, 0};
    for (uint32_t& id : ids) {
        while (first < last && (*first == ' ' || *first == '\t')) ++first;
        const auto [end, error] = std::from_chars(first, last, id);
        if (error != std::errc{}) return std::nullopt;
        first = end;
    }
    return std::pair{ids[0], ids[1]};
}

// The kernel's short name of a program a listing named by path or by name.
std::string_view kernelName(std::string_view listed) {
    if (const auto slash = listed.rfind('/'); slash != std::string_view::npos) listed.remove_prefix(slash + 1);
    return listed.substr(0, kernelNameBytes);
}

// A process held for one act: through a pidfd where the kernel has them, with its /proc
// folder, which stays that process's even when the pid passes to another.
class Held {
public:
    explicit Held(int32_t pid) : pid_(pid) {
        pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));  // close-on-exec by design
        // No such process (EINVAL: a thread's id, no process's); any other failure means no
        // pidfds here (an old kernel, a sandbox that forbids the call): the check then reads
        // the folder right before kill(2).
        if (!pidfd_.valid() && (errno == ESRCH || errno == EINVAL)) {
            error_ = ESRCH;
            return;
        }
        const std::string path = "/proc/" + std::to_string(pid);
        folder_.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder_.valid()) {
            error_ = ESRCH;
            return;
        }
        // The pidfd's process still lives, so the folder opened by its pid is its own.
        if (pidfd_.valid() && send(0) != 0) error_ = ESRCH;
    }

    // 0 when the process is the caller's to act on and the one seen; else EPERM or ESRCH.
    int check(const ProcessActions::Seen& seen) const {
        if (error_ != 0) return error_;
        const auto status = KernelFiles::readAt(folder_.get(), "status");
        const auto statText = KernelFiles::readAt(folder_.get(), "stat");
        if (!status || !statText) return ESRCH;
        const auto owner = users(*status);
        const uint32_t self = ::geteuid();
        if (!owner || owner->first != self || owner->second != self) return EPERM;
        const auto stat = ProcFS::parseStat(pid_, *statText);
        if (!stat) return ESRCH;
        if (seen.start || seen.startedBy) {
            const auto started = ProcFS::startMicroseconds(*stat);
            if (!started) return ESRCH;
            if (seen.start) {
                const uint64_t precision = seen.precision > 0 ? seen.precision : 1;
                if (*started / precision != *seen.start / precision) return ESRCH;
            }
            if (seen.startedBy) {
                // Microseconds since 1970 fit a double exactly; the product rounds to the nearest.
                const double by = std::round(seen.startedBy->secondsSince1970 * 1e6);
                if (!(by >= 0) || static_cast<double>(*started) > by) return ESRCH;
            }
        }
        if (seen.name && stat->name != kernelName(*seen.name)) return ESRCH;
        return 0;
    }

    int send(int number) const {
        if (pidfd_.valid())
            return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), number, nullptr, 0) == 0 ? 0 : errno;
        return ::kill(pid_, number) == 0 ? 0 : errno;
    }

    // The threads of the held process, read through its folder.
    std::optional<std::vector<int32_t>> threads() const {
        const Descriptor tasks(::openat(folder_.get(), "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::vector<int32_t> ids;
        if (!tasks.valid() || !ProcFS::numberedEntries(tasks.get(), ids)) return std::nullopt;
        return ids;
    }

private:
    Descriptor pidfd_;
    Descriptor folder_;
    int32_t pid_ = 0;
    int error_ = 0;
};

}  // namespace

std::string_view ProcessActions::name(Signal signal) {
    switch (signal) {
        case Signal::probe: return "0";
        case Signal::stop: return "SIGSTOP";
        case Signal::resume: return "SIGCONT";
        case Signal::terminate: return "SIGTERM";
        case Signal::kill: return "SIGKILL";
    }
    return "0";
}

ProcessActions& ProcessActions::system() {
    static LinuxProcessActions actions;
    return actions;
}

int LinuxProcessActions::signal(int32_t pid, Signal signal, const Seen& seen) {
    if (pid < 1) return EINVAL;
    const Held held(pid);
    if (const int refused = held.check(seen)) return refused;
    return held.send(signalNumber(signal));
}

int LinuxProcessActions::setPriority(int32_t pid, Priority priority, const Seen& seen) {
    if (pid < 1) return EINVAL;
    const Held held(pid);
    if (const int refused = held.check(seen)) return refused;
    const auto threads = held.threads();
    if (!threads || threads->empty()) return ESRCH;
    const bool background = priority == Priority::background;
    const bool nice = canRestoreNice();
    int failure = 0;
    for (const int32_t tid : *threads) {
        int result = setIOPriority(tid, background ? ioprioClassIdle << ioprioClassShift : ioprioDefault);
        if (nice && result == 0) result = setNice(tid, background ? backgroundNice : 0);
        // A thread that ended meanwhile is no failure; the first real one is the answer.
        if (result != 0 && result != ESRCH && failure == 0) failure = result;
    }
    return failure;
}

bool LinuxProcessActions::canRestoreNice() {
    static const bool can = [] {
        if (hasCapability(capSysNice)) return true;
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_NICE, &limit) != 0) return false;
        // The lowest nice value allowed is 20 minus the soft limit.
        return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 20;
    }();
    return can;
}

}  // namespace norvo
