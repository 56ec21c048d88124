// The real fan helper executable started for a test, and children that talk to it as
// another user.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace norvo::testing {

using Env = std::vector<std::pair<std::string, std::string>>;

// The helper executable beside the tests (NORVO_TEST_BINARY_DIR, which ctest sets).
std::string helperPath();

// The shipped key table without the firmware lock on the mode keys, so that a manual
// request does not wait for the thermal manager.
std::string unlockedTable();

// A program of the build copied where another user (keeping root's group) can run it:
// the build folder may sit in a folder that only its owner may enter. Removed with this.
class ReachableCopy {
public:
    ReachableCopy(const std::filesystem::path& program, uint32_t uid);
    ~ReachableCopy();
    ReachableCopy(const ReachableCopy&) = delete;
    ReachableCopy& operator=(const ReachableCopy&) = delete;

    // The copy, or nothing when the user cannot run it (then `why` says why: a reason to skip).
    const std::optional<std::string>& path() const { return path_; }
    const std::string& why() const { return why_; }

private:
    std::filesystem::path folder_;
    std::optional<std::string> path_;
    std::string why_;
};

// What the helper's process is started under, besides its settings.
struct Confinement {
    std::optional<uint32_t> uid = std::nullopt;  // dropped to, keeping root's group
    // The executable instead of the build's own, for a `uid` that cannot reach the build.
    std::optional<std::string> program = std::nullopt;
    std::optional<rlim_t> processes = std::nullopt;  // RLIMIT_NPROC (counts threads, not enforced for root)
    std::optional<rlim_t> files = std::nullopt;  // RLIMIT_NOFILE
    // What systemd applies to a service, set here as it does before the program starts:
    // no new privileges (prctl), the capability bounding set (every other one dropped), the
    // file mode mask. Setting them needs root.
    bool noNewPrivileges = false;
    std::optional<std::vector<int>> capabilities = std::nullopt;
    std::optional<mode_t> umask = std::nullopt;
    // /dev/log covered in a mount namespace of the helper's own, as where no system log
    // runs; needs root where the system log is there.
    bool withoutSystemLog = false;
};

// The restrictions of the helper's service unit (packaging/) that apply without systemd:
// "NoNewPrivileges=", "CapabilityBoundingSet=" and "UMask="; otherwise what keeps them
// from being read.
std::expected<Confinement, std::string> unitRestrictions();

// One run of the helper: started with the given settings, ended with the test.
class HelperProcess {
public:
    // `listening`: a socket to hand over as systemd does; otherwise the helper makes its own.
    HelperProcess(const Env& settings, const std::filesystem::path& log, int listening = -1, Confinement confined = {});
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // The exit status once it has ended, waiting up to 10 s.
    std::optional<int> wait();
    pid_t pid() const { return pid_; }
    bool running();
    // How it stands, for a failure's message: "running", or how it ended.
    std::string state();

private:
    std::vector<std::string> environment_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs `body` in a child that dropped to `uid` (keeping root's group) and returns what it
// wrote, line by line.
std::vector<std::string> asUser(uint32_t uid, const std::function<std::vector<std::string>()>& body);

}  // namespace norvo::testing
