// A child process that runs `sleep 60` until the value goes, then is killed and reaped.
// The constructor returns once the child shows its own command line: the parent may
// run on before the kernel has laid out the new program's arguments.
#pragma once
#include <sys/types.h>

namespace norvo::testing {

class SleepingChild {
public:
    SleepingChild();
    ~SleepingChild();
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;

    pid_t pid() const { return pid_; }  // 0 when it could not be started

private:
    pid_t pid_ = 0;
};

}  // namespace norvo::testing
