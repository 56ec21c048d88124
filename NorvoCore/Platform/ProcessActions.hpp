// What the library does to other processes: send a signal, and put a process at
// background or normal priority. Signals go by name; their numbers differ between
// systems.
//
// Linux: a signal is kill(2) on the one pid, never on a process group. Background
// priority is nice 19 and the idle I/O class on every thread of the process (both are
// per thread here); normal is nice 0 and the default I/O class. An unprivileged process
// may raise a nice value but not lower it again (that needs CAP_SYS_NICE or an
// RLIMIT_NICE of 20 or more), so a process without that right changes only the I/O
// class, which it can always undo: a restored process is then really restored.
#pragma once
#include <cstdint>
#include <string_view>

namespace norvo {

class ProcessActions {
public:
    enum class Signal {
        probe,      // 0: delivers nothing, tells whether the process exists
        stop,       // SIGSTOP
        resume,     // SIGCONT
        terminate,  // SIGTERM
        kill,       // SIGKILL
    };
    enum class Priority { background, normal };

    virtual ~ProcessActions() = default;

    // 0 on success, else the system's error number. A pid below 1 is refused (EINVAL)
    // without a system call: it would name a process group or every process.
    virtual int signal(int32_t pid, Signal signal) = 0;
    virtual int setPriority(int32_t pid, Priority priority) = 0;

    // "SIGSTOP", "SIGCONT", ...; "0" for the probe.
    static std::string_view name(Signal signal);

    // This machine's processes.
    static ProcessActions& system();
};

class LinuxProcessActions final : public ProcessActions {
public:
    int signal(int32_t pid, Signal signal) override;
    int setPriority(int32_t pid, Priority priority) override;

    // Whether this process may lower a nice value again; found out once per process.
    static bool canRestoreNice();
};

}  // namespace norvo
