// What the library does to other processes: send a signal, and put a process at
// background or normal priority. Signals go by name; their numbers differ between
// systems.
//
// The rule for every act: a pid is only a name, which the kernel gives to a later process
// once the one seen has ended. So a process is signalled, stopped, continued or reniced
// only when
//   - it belongs to the user the library runs as (its real and effective user are the
//     library's effective user: root acts on root's processes only), else EPERM; and
//   - it is the process that was seen with the pid (`Seen`): its start time equals the
//     observed one at the precision the observation holds (whole seconds for a process
//     key or a ticket, the kernel's ticks for a start-time reading), it started at or
//     before the time a record without a start time was made, and its kernel name is the
//     one a listing gave; else ESRCH, as for a process that has gone.
// A refusal is answered like any failure of the act, and callers log it like one.
//
// Linux: the check and the act are one. The process is held through a pidfd
// (pidfd_open), its /proc folder is opened and found to be the pidfd's (the pidfd's
// process still lives, so the pid still names it), the check reads that folder, and the
// signal goes through the pidfd (pidfd_send_signal), which reaches no later process.
// Where the kernel has no pidfds the check reads the folder right before kill(2). A
// signal goes to the one process, never to a process group. Priority has no pidfd call:
// it is set on the thread ids read from the checked folder, right after the check.
// Background priority is nice 19 and the idle I/O class on every thread of the process
// (both are per thread here); normal is nice 0 and the default I/O class. An
// unprivileged process may raise a nice value but not lower it again (that needs
// CAP_SYS_NICE or an RLIMIT_NICE of 20 or more), so a process without that right changes
// only the I/O class, which it can always undo: a restored process is then really
// restored.
#pragma once
#include "NorvoCore/Foundation/Date.hpp"

#include <cstdint>
#include <optional>
#include <string>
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

    // What the caller saw of the process it means; nothing seen leaves the owner check.
    struct Seen {
        std::optional<uint64_t> start;       // microseconds since 1970
        uint64_t precision = 1;              // of `start`, in microseconds
        std::optional<Date> startedBy;       // a record's time: the process started at or before it
        std::optional<std::string> name;     // as a listing gave it: a path or the kernel's short name

        // A start-time reading (`Processes::startTime`), to the kernel's tick. The readers
        // give 0 for a start they could not read: nothing seen then.
        static Seen startedAt(uint64_t microseconds) {
            return microseconds == 0 ? Seen{} : Seen{microseconds, 1, {}, {}};
        }
        // A start in whole seconds since 1970 (a process key, a ticket, a table read).
        static Seen startedInSecond(uint64_t seconds) {
            return seconds == 0 ? Seen{} : Seen{seconds * 1'000'000ULL, 1'000'000ULL, {}, {}};
        }
        // A record made at `time` without a start time.
        static Seen startedNoLaterThan(Date time) { return {{}, 1, time, {}}; }
        // A listing that named the process: its kernel name is the first 15 bytes of the
        // name's last path component.
        static Seen named(std::string name) { return {{}, 1, {}, std::move(name)}; }
    };

    virtual ~ProcessActions() = default;

    // 0 on success, else the system's error number (EPERM and ESRCH also for a refusal by
    // the rule above). A pid below 1 is refused (EINVAL) without a system call: it would
    // name a process group or every process.
    virtual int signal(int32_t pid, Signal signal, const Seen& seen) = 0;
    virtual int setPriority(int32_t pid, Priority priority, const Seen& seen) = 0;
    // With the owner check only: for a pid taken from a reading just made.
    int signal(int32_t pid, Signal signal) { return this->signal(pid, signal, Seen{}); }
    int setPriority(int32_t pid, Priority priority) { return setPriority(pid, priority, Seen{}); }

    // "SIGSTOP", "SIGCONT", ...; "0" for the probe.
    static std::string_view name(Signal signal);

    // This machine's processes.
    static ProcessActions& system();
};

class LinuxProcessActions final : public ProcessActions {
public:
    using ProcessActions::setPriority;
    using ProcessActions::signal;
    int signal(int32_t pid, Signal signal, const Seen& seen) override;
    int setPriority(int32_t pid, Priority priority, const Seen& seen) override;

    // Whether this process may lower a nice value again; found out once per process.
    static bool canRestoreNice();
};

}  // namespace norvo
