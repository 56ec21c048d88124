// A forked child that only waits, for tests of what the library does to processes: as this
// user (a process of its own for the library) or as the unprivileged user 65534 (another
// user's process; that needs root, and CI runs as root). It waits until the value goes,
// then is killed and reaped; an alarm ends it after two minutes whatever happens.
#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace norvo::testing {

class WaitingChild {
public:
    enum class User { own, other };

    // `name`, when not empty, becomes the child's kernel name (the first 15 bytes).
    // `nice` is set before the switch of user (anyone may raise it).
    explicit WaitingChild(User user, const std::string& name = {}, int nice = 0);
    ~WaitingChild();
    WaitingChild(const WaitingChild&) = delete;
    WaitingChild& operator=(const WaitingChild&) = delete;

    // 0 when it could not be started as that user.
    pid_t pid() const { return pid_; }
    // Its start in microseconds since 1970 and in whole seconds, as the library reads them.
    uint64_t startMicroseconds() const;
    uint64_t startSeconds() const { return startMicroseconds() / 1'000'000; }

    // Stops it and waits until it shows stopped; false when it does not within 2 s.
    bool stop() const;
    // Its state letter from "stat" ('R', 'S', 'T', ...), '?' when it cannot be read.
    char state() const;
    // Waits up to 2 s for it to show stopped (or not).
    bool stoppedWithin(bool stopped) const;
    // Its nice value and I/O priority class (of its one thread).
    int nice() const;
    int ioClass() const;

private:
    pid_t pid_ = 0;
};

// Whether another user's process can be made: this process is root.
bool canMakeOtherUsersProcess();

}  // namespace norvo::testing
