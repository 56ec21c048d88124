// What the memory ceilings' VM checks share (CeilingsCheck.cpp without systemd,
// SystemdCeilingsCheck.cpp under it): counted checks, the kernel's view of a process and
// its cgroups, the processes a case starts, and clients of the real helper.
//
// Not for the host: these programs move processes between cgroups and change the pid the
// kernel hands out next, which only a machine of their own may have done to it.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vmcheck {

constexpr uid_t userA = 1000;
constexpr uid_t userB = 1001;

// ---- Checks ---------------------------------------------------------------------------

void check(bool good, const std::string& what);
int failures();

// A value as a failure shows it: a path that went astray can be very long.
template <class Value>
std::string shown(const Value& value) {
    std::ostringstream text;
    text << value;
    auto shown = text.str();
    if (shown.size() > 200) shown = shown.substr(0, 80) + " ... " + shown.substr(shown.size() - 80);
    return shown;
}

template <class A, class B>
void checkEqual(const A& actual, const B& expected, const std::string& what) {
    check(actual == expected, what + ": got \"" + shown(actual) + "\", expected \"" + shown(expected) + "\"");
}

// Runs the cases in order, a line for each, then the last line "ceilings: N checks, M
// failed"; the exit status is 0 only when none failed.
int runCases(const std::vector<std::pair<std::string, std::function<void()>>>& cases);

// Waits for the condition up to `seconds` (the VM may be slow), looking every `every`.
bool eventually(const std::function<bool()>& condition, double seconds = 60, double every = 0.05);

// ---- The kernel's view ------------------------------------------------------------------

std::string readText(const std::string& path);
bool writeText(const std::string& path, const std::string& text);
std::string cgroupOf(pid_t pid);
std::string cgroupFile(const std::string& cgroup, const std::string& file);
bool cgroupExists(const std::string& cgroup);
// memory.max in bytes, "max" as the largest number; -1 when it cannot be read.
int64_t memoryMax(const std::string& cgroup);
// "norvo-ceiling-<pid>-<start>": the start in clock ticks since boot.
std::string ceilingName(pid_t pid);
// Anonymous memory the process holds, resident or swapped, in bytes.
int64_t heldBytes(pid_t pid);
// Alive and not a zombie.
bool alive(pid_t pid);

// The ceiling's memory.max, which follows what the process holds outside it: at most the
// ceiling, and no more than a few megabytes below it for the small processes here.
void checkAbout(const std::string& cgroup, int64_t megabytes, const std::string& what);
// The process is in `cgroup`, and the memory.max where it is is about the ceiling.
void checkCeiling(pid_t pid, const std::string& cgroup, int64_t megabytes, const std::string& what);
// The memory.max other than "max" from the process's cgroup up to the root, as text;
// empty when there is none.
std::string ceilingsLeft(pid_t pid);
void checkNoCeiling(pid_t pid, const std::string& what);
// Lives on; when it has ended, says how (an ended child is reaped), once.
void checkAlive(pid_t pid, const std::string& what);

// ---- Processes ----------------------------------------------------------------------------

void becomeUser(uid_t uid, const std::vector<gid_t>& groups = {});
// In a child: closes every descriptor but the standard ones and `kept`.
void keepOnly(std::vector<int> kept);
int reap(pid_t pid);
std::string exitText(int status);

enum class Role {
    sleeper,  // waits until killed
    hog,      // on its byte, touches more memory than any ceiling here allows
    forker,   // on its first byte starts a sleeping child and reports its pid; on the next, ends
    thread,   // a root process with a thread that takes user A's ids alone
    holder,   // holds 1280 MB first; on its byte touches 64 MB more and reports
    freer,    // holds 1280 MB first; on its byte frees all but 64 MB; on the next touches
              // 512 MB more and reports
    sharer,   // holds 1100 MB first; on its byte forks a child that shares it and reports the
              // child's pid; on the next byte the child writes 100 MB of what it shares and
              // 800 MB more, and reports
};
std::string roleName(Role role);
std::optional<Role> roleNamed(const std::string& name);

// A process started for a case; it reports once ready, then waits for a byte on its pipe.
struct Child {
    pid_t pid = -1;
    int go = -1;       // write a byte to let it act
    int told = -1;     // what it reports
    pid_t extra = -1;  // what it reported when ready: the thread of Role::thread, else the
                       // pid of the process that plays the role (another than `pid` where
                       // `pid` runs it through a program that forks)
};

// Plays the role in this process, told and go being its pipes' ends.
[[noreturn]] void play(Role role, int told, int go);
// Starts a process that `place` puts where it belongs (it runs in the child first, and
// may exec a program that plays the role itself), then plays the role; with `wanted`,
// under that pid (the kernel hands out the pid after the one last given).
Child spawn(Role role, const std::function<void(int told, int go)>& place,
            std::optional<pid_t> wanted = std::nullopt);
void letGo(const Child& child);
// The next number the process reports; none when it ended first.
std::optional<int32_t> report(const Child& child);
pid_t reported(const Child& child);
void closePipes(Child& child);
// Has a Role::forker start its child and end; returns the child.
pid_t leftByEndedParent(Child& parent);
void stop(Child& child);
void stop(pid_t pid);

// What a process held before its ceiling counts: one holding 1280 MB under a 1024 MB
// ceiling is ended at its next touch; one that frees most of it lives on. `start` starts
// a process of user A where processes to limit live; `ceilingOf` names its ceiling's cgroup.
void heldMemoryCounts(const std::function<Child(Role)>& start, const std::function<std::string(pid_t)>& ceilingOf);
// Only the process's own memory counts: a child forked by a process of 1100 MB, sharing
// that memory until it writes it, lives under a 1024 MB ceiling while it writes 900 MB.
void onlyItsOwnMemoryCounts(const std::function<Child(Role)>& start, const std::function<std::string(pid_t)>& ceilingOf);

// ---- Clients of the helper ------------------------------------------------------------------

// Where the helper listens, and what a client process does to become one of `uid`.
struct ClientSetup {
    std::string socket;
    std::function<void(uid_t)> become;
};
void setClients(ClientSetup setup);

// One request from a fresh client process of `uid`: "true" or "false", a blank and the text.
std::string ask(uid_t uid, pid_t pid, int64_t megabytes);
std::string whatAsked(uid_t uid, pid_t pid, int64_t megabytes);
void expectAnswer(uid_t uid, pid_t pid, int64_t megabytes, const std::string& expected);
// Called after every request, for checks that every request must keep.
void afterEveryRequest(std::function<void(const std::string& request)> hook);

// A 2048 MB ceiling set on a process of user A, then changed to 3072 MB: both land in
// `cgroup`, with memory.swap.max 0.
void setAndChange(pid_t pid, const std::string& cgroup);

// A client that stays connected, so that the ceilings are not lifted between requests.
class Keeper {
public:
    explicit Keeper(uid_t uid);
    ~Keeper();
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;
    // Disconnects and waits until its process has ended.
    void leave();

private:
    pid_t pid_ = -1;
    int hold_ = -1;
};

}  // namespace vmcheck
