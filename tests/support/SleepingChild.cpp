/*
 * Spawns `sleep` and polls its /proc command line until the arguments appear, then kills and reaps
 * it in the destructor.
 */
#include "tests/support/SleepingChild.hpp"

#include "NorvoCore/Foundation/Files.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace norvo::testing {

SleepingChild::SleepingChild() {
    char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
    if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) {
        pid_ = 0;
        return;
    }
    // The explicit length 9 (6 + 3) keeps both NULs, and the split literal stops "\0" and "60"
    // from merging into one octal escape.
    const std::string expected("sleep\0" "60\0", 9);
    const auto file = "/proc/" + std::to_string(pid_) + "/cmdline";
    for (int i = 0; i < 1000 && readFile(file) != expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

SleepingChild::~SleepingChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace norvo::testing
