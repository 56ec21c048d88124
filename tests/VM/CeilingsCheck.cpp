// Memory ceilings on a real cgroup v2 kernel without systemd, with the real helper: the
// program that a small VM with a busybox init runs as root once the helper serves
// (scripts/test-ceilings-vm). The helper lives in a service cgroup; the processes to
// limit live in user.slice, and clients of two users ask for ceilings over the helper's
// socket. The ceilings live in the helper's own tree at the top. Every case reads what
// the kernel holds afterwards. Prints one line per failed check and a last line
// "ceilings: N checks, M failed"; the exit status is 0 only when none failed.
//
// Not a test of the host: it moves processes between cgroups and changes the pid the
// kernel hands out next, which only a machine of its own may have done to it.
#include "tests/VM/VmCheck.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

using namespace vmcheck;

namespace {

const std::string socketPath = "/run/helper.sock";
const std::string service = "/system.slice/svc.service";
const std::string ceilings = "/norvo-ceilings";

pid_t helper = -1;
// Where the helper was seen last: no request may move it.
std::string helperSeen = service;

std::string leafOf(pid_t pid) { return ceilings + "/" + ceilingName(pid); }

// In a child: joins the cgroup and becomes the user.
std::function<void(int, int)> in(const std::string& cgroup, uid_t uid) {
    return [cgroup, uid](int, int) {
        if (!writeText("/sys/fs/cgroup" + cgroup + "/cgroup.procs", std::to_string(::getpid()))) _exit(121);
        if (uid != 0) becomeUser(uid);
    };
}

Child spawn(uid_t uid, const std::string& cgroup, Role role, std::optional<pid_t> wanted = std::nullopt) {
    return vmcheck::spawn(role, in(cgroup, uid), wanted);
}

// Starts the helper in its service cgroup, as the service's init would, with the
// environment this program got from it; returns once it serves.
pid_t startHelper() {
    const auto started = [] {
        const auto log = readText("/run/helper.log");
        int count = 0;
        for (auto at = log.find("fan helper started"); at != std::string::npos; at = log.find("fan helper started", at + 1))
            ++count;
        return count;
    };
    const int before = started();
    int joined[2];
    if (::pipe2(joined, O_CLOEXEC) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        keepOnly({joined[1]});
        // Should the service refuse it, where the last helper moved itself; this process
        // tells why, and its end of the pipe closes unread at the exec.
        if (!writeText("/sys/fs/cgroup" + service + "/cgroup.procs", std::to_string(::getpid()))) {
            const int error = errno;
            if (::write(joined[1], &error, sizeof error) != sizeof error) _exit(125);
            writeText("/sys/fs/cgroup" + service + "/norvo-helper/cgroup.procs", std::to_string(::getpid()));
        }
        const int log = ::open("/run/helper.log", O_WRONLY | O_APPEND | O_CLOEXEC);
        if (log < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0) _exit(126);
        ::execl("/bin/KestuNorvoFanHelper", "KestuNorvoFanHelper", static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(joined[1]);
    int error = 0;
    if (::read(joined[0], &error, sizeof error) == sizeof error)
        check(false, "the helper started again joins " + service + ": " + std::strerror(error));
    ::close(joined[0]);
    check(eventually([&] { return started() > before; }), "the helper started again");
    checkEqual(cgroupOf(pid), service, "the cgroup of the helper started again");
    // Its socket is root's alone (0660) until it serves; then the clients' users may too.
    ::chmod(socketPath.c_str(), 0666);
    return pid;
}

// ---- The cases ---------------------------------------------------------------------------

void onlyTheCallersWholeProcess() {
    auto ofA = spawn(userA, "/user.slice/a", Role::sleeper);
    expectAnswer(userB, ofA.pid, 2048, "false process of uid 1000, caller uid 1001");
    checkEqual(cgroupOf(ofA.pid), "/user.slice/a", "another user's process stays where it was");

    // Root's process, one of whose threads took user A's ids.
    auto rootJob = spawn(0, "/system.slice/job.service", Role::thread);
    const pid_t thread = rootJob.extra;
    expectAnswer(userA, thread, 4096, "false pid is a thread of process " + std::to_string(rootJob.pid));
    expectAnswer(userA, rootJob.pid, 4096, "false process of uid 0, caller uid 1000");
    checkEqual(cgroupOf(rootJob.pid), "/system.slice/job.service", "root's process stays where it was");
    stop(ofA);
    stop(rootJob);
}

// Set, read back, change, a second process, lift (the kernel then holds none), set again,
// a hundred times over: every act lands.
void setReadLiftAndSetAgain() {
    auto first = spawn(userA, "/user.slice/a", Role::sleeper);
    auto second = spawn(userA, "/user.slice/a", Role::sleeper);
    const auto leaf = leafOf(first.pid);
    setAndChange(first.pid, leaf);
    expectAnswer(userA, second.pid, 1024, "true ");
    checkCeiling(second.pid, leafOf(second.pid), 1024, "the second process");
    const auto inLeaf = cgroupOf(first.pid);

    expectAnswer(userA, first.pid, 0, "true ");
    checkEqual(cgroupOf(first.pid), "/user.slice/a", "the lifted process's cgroup");
    checkNoCeiling(first.pid, "the lifted process");
    check(!cgroupExists(inLeaf), "the lifted process's leaf is removed");

    for (int round = 0; round < 50; ++round) {
        const int64_t megabytes = 1024 + 64 * round;
        expectAnswer(userA, first.pid, megabytes, "true ");
        checkAbout(cgroupOf(first.pid), megabytes, "the ceiling in round " + std::to_string(round));
        expectAnswer(userA, first.pid, 0, "true ");
        checkEqual(cgroupOf(first.pid), "/user.slice/a", "the process's cgroup after the lift of round " + std::to_string(round));
    }
    checkNoCeiling(first.pid, "the process lifted fifty times");
    stop(first);
    stop(second);
}

void aProcessThatOutgrowsItsCeilingIsEnded() {
    auto hog = spawn(userA, "/user.slice/a", Role::hog);
    const auto leaf = leafOf(hog.pid);
    expectAnswer(userA, hog.pid, 1024, "true ");
    const auto where = cgroupOf(hog.pid);
    checkEqual(where, leaf, "the cgroup of the process to outgrow its ceiling");
    letGo(hog);
    const int status = reap(hog.pid);
    check(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "the process past its ceiling is killed (" + exitText(status) + ")");
    const auto events = cgroupFile(where, "memory.events");
    check(events.find("oom_kill 0") == std::string::npos && events.find("oom_kill ") != std::string::npos,
          "its leaf counts the kill: " + events);
    closePipes(hog);
    // Its leaf is empty now, and goes at the next act.
    auto other = spawn(userA, "/user.slice/a", Role::sleeper);
    expectAnswer(userA, other.pid, 0, "true ");
    check(!cgroupExists(where), "the empty leaf goes at the next act");
    stop(other);
}

// User A's process gets a ceiling, starts a child in its leaf and ends; a process of
// user B takes its pid. B's requests never touch the first leaf. Then A lifts the
// child's ceiling.
void aRecycledPidNeverReachesTheOldLeaf() {
    auto parent = spawn(userA, "/user.slice/a", Role::forker);
    const pid_t pid = parent.pid;
    const auto oldLeaf = leafOf(pid);
    expectAnswer(userA, pid, 4096, "true ");
    checkCeiling(pid, oldLeaf, 4096, "the first process");
    const auto parentCgroup = cgroupOf(pid);
    const pid_t child = leftByEndedParent(parent);
    checkEqual(cgroupOf(child), parentCgroup, "a child born in the leaf shares it");

    auto later = spawn(userB, "/user.slice/b", Role::sleeper, pid);
    checkEqual(later.pid, pid, "the later process has the earlier one's pid");
    expectAnswer(userB, pid, 1024, "true ");
    check(cgroupOf(pid) != parentCgroup && cgroupOf(pid).ends_with("/" + ceilingName(pid)),
          "the later process gets a leaf of its own: in " + cgroupOf(pid));
    checkAbout(parentCgroup, 4096, "the old leaf's ceiling after the set");
    expectAnswer(userB, pid, 0, "true ");
    checkAbout(parentCgroup, 4096, "the old leaf's ceiling after the lift");
    checkEqual(cgroupOf(child), parentCgroup, "the child stays in the old leaf");
    checkEqual(cgroupOf(pid), "/user.slice/b", "the later process is back where it was");
    stop(later);

    expectAnswer(userA, child, 0, "true ");
    checkNoCeiling(child, "the child of an ended parent, lifted by its owner");
    checkEqual(cgroupOf(child), "/user.slice/a", "the lifted child is back where its parent came from");
    stop(child);  // an orphan comes to this process, its reaper
}

// A limit that someone else set on the process's cgroup or one above it stays in force:
// the request is refused, says why, and moves nothing.
void aProcessUnderAnotherLimitIsRefused() {
    struct Case {
        std::string limited;  // the cgroup with the limit
        std::string file;
        std::string in;  // where the process is
    } cases[] = {
        {"/system.slice/capped", "memory.max", "/system.slice/capped"},
        {"/system.slice/high", "memory.high", "/system.slice/high/inner"},
        {"/system.slice/noswap", "memory.swap.max", "/system.slice/noswap"},
    };
    for (const auto& each : cases) {
        ::mkdir(("/sys/fs/cgroup" + each.limited).c_str(), 0755);
        if (each.in != each.limited) {
            check(writeText("/sys/fs/cgroup" + each.limited + "/cgroup.subtree_control", "+memory"),
                  "the memory controller handed down in " + each.limited);
            ::mkdir(("/sys/fs/cgroup" + each.in).c_str(), 0755);
        }
        const std::string limit = each.file == "memory.swap.max" ? "0" : "314572800";
        check(writeText("/sys/fs/cgroup" + each.limited + "/" + each.file, limit), each.file + " of " + each.limited + " written");
        auto process = spawn(userA, each.in, Role::sleeper);
        expectAnswer(userA, process.pid, 2048,
                     "false kernel: SET_MEMLIMIT_PROPERTIES: the process is under a memory limit that a ceiling would take "
                     "it out from under: " + each.file + " " + limit + " of " + each.limited);
        checkEqual(cgroupOf(process.pid), each.in, "the cgroup of the process under " + each.file);
        checkEqual(cgroupFile(each.limited, each.file), limit, each.file + " of " + each.limited + " after the request");
        stop(process);
    }
}

// The helper is killed and started again in the same service cgroup: it serves, stays
// there, lifts an old ceiling at the owner's lift and removes an old empty leaf.
void aHelperStartedAgain(std::unique_ptr<Keeper>& keeper) {
    auto old = spawn(userA, "/user.slice/a", Role::sleeper);
    auto ended = spawn(userA, "/user.slice/a", Role::sleeper);
    expectAnswer(userA, old.pid, 2048, "true ");
    expectAnswer(userA, ended.pid, 2048, "true ");
    checkCeiling(old.pid, leafOf(old.pid), 2048, "a process limited before the helper is killed");
    const auto oldLeaf = cgroupOf(old.pid);
    const auto endedLeaf = cgroupOf(ended.pid);
    ::kill(helper, SIGKILL);
    check(eventually([] { return !alive(helper); }), "the helper is killed");
    keeper.reset();
    stop(ended);
    checkAbout(oldLeaf, 2048, "the old ceiling after the helper was killed");

    helper = startHelper();
    helperSeen = cgroupOf(helper);
    keeper = std::make_unique<Keeper>(0);
    auto fresh = spawn(userB, "/user.slice/b", Role::sleeper);
    expectAnswer(userB, fresh.pid, 1024, "true ");
    check(!cgroupExists(endedLeaf), "an old empty leaf goes at the next request");
    expectAnswer(userA, old.pid, 0, "true ");
    checkNoCeiling(old.pid, "the old ceiling, lifted by its owner after the restart");
    checkEqual(cgroupOf(old.pid), "/user.slice/a", "the process of the old ceiling is back where it was");
    check(!cgroupExists(oldLeaf), "the old leaf is removed");
    expectAnswer(userB, fresh.pid, 0, "true ");
    const auto where = cgroupOf(helper);
    check(where == service && where.find("norvo-helper") == std::string::npos,
          "the helper started again stays in its service cgroup, never nesting: in " + where);
    stop(old);
    stop(fresh);
}

// The last client leaves: every ceiling it set is lifted.
void theLastDepartureLiftsTheCeilings(std::unique_ptr<Keeper>& keeper) {
    auto held = spawn(userA, "/user.slice/a", Role::sleeper);
    expectAnswer(userA, held.pid, 2048, "true ");
    checkEqual(cgroupOf(held.pid), leafOf(held.pid), "a ceiling held while a client stays");
    keeper.reset();
    check(eventually([&] { return cgroupOf(held.pid) == "/user.slice/a"; }),
          "the process is back where it was once the last client left (now in " + shown(cgroupOf(held.pid)) + ")");
    checkNoCeiling(held.pid, "the process whose client left");
    stop(held);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: CeilingsCheck HELPER-PID\n");
        return 2;
    }
    helper = std::atoi(argv[1]);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    setClients({socketPath, [](uid_t uid) {
                    writeText("/sys/fs/cgroup/user.slice/cgroup.procs", std::to_string(::getpid()));
                    becomeUser(uid);
                }});
    afterEveryRequest([](const std::string& request) {
        const auto now = cgroupOf(helper);
        checkEqual(now, helperSeen, "the helper's cgroup after the request (" + request + ")");
        helperSeen = now;
    });
    check(eventually([] { return ::access(socketPath.c_str(), F_OK) == 0; }), "the helper serves");
    auto keeper = std::make_unique<Keeper>(0);

    return runCases({
        {"only the caller's whole process", onlyTheCallersWholeProcess},
        {"set, read back, change, lift, set again", setReadLiftAndSetAgain},
        {"a process past its ceiling", aProcessThatOutgrowsItsCeilingIsEnded},
        {"held memory counts",
         [] { heldMemoryCounts([](Role role) { return spawn(userA, "/user.slice/a", role); }, leafOf); }},
        {"only its own memory counts",
         [] { onlyItsOwnMemoryCounts([](Role role) { return spawn(userA, "/user.slice/a", role); }, leafOf); }},
        {"a process under another's limit", aProcessUnderAnotherLimitIsRefused},
        {"a recycled pid", aRecycledPidNeverReachesTheOldLeaf},
        {"a helper started again", [&] { aHelperStartedAgain(keeper); }},
        {"the last departure", [&] { theLastDepartureLiftsTheCeilings(keeper); }},
    });
}
