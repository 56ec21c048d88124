#include "NorvoCore/Platform/ProcessActions.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace norvo {
namespace {

constexpr int backgroundNice = 19;
constexpr int capSysNice = 23;

// ioprio_set(2): who is one thread; the class sits above the 13 bits of its level.
constexpr int ioprioWhoProcess = 1;
constexpr int ioprioClassShift = 13;
constexpr int ioprioClassIdle = 3;
constexpr int ioprioDefault = 0;  // no class of its own: follows the thread's nice value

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

int LinuxProcessActions::signal(int32_t pid, Signal signal) {
    if (pid < 1) return EINVAL;
    return ::kill(pid, signalNumber(signal)) == 0 ? 0 : errno;
}

int LinuxProcessActions::setPriority(int32_t pid, Priority priority) {
    if (pid < 1) return EINVAL;
    const auto threads = ProcFS::threadIds(pid);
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
