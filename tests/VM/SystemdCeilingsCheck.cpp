// Memory ceilings under systemd as PID 1, with the real helper installed as the package
// installs it (its socket unit started, a drop-in trusting users 1000 and 1001): the
// program that a small VM runs as root (scripts/test-ceilings-vm). The processes to limit
// start in app scopes of their own in their users' slices, as a desktop starts them, and
// clients of two users (members of the socket's group) ask for ceilings over the socket.
// The processes must outlive whatever becomes of the helper's service: its restart, a
// SIGKILL, its idle exit; and no ceiling may stay because of it: a stop ends every
// connection, the last client's departure among them, and a helper started after a
// SIGKILL lifts what the killed one left when its own last client leaves. Prints one line per failed check, a line per case and a last
// line "ceilings: N checks, M failed"; the exit status is 0 only when none failed.
//
// Run with "--play ROLE TOLD GO", it plays a case's process (started through systemd-run).
#include "tests/VM/VmCheck.hpp"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vmcheck;

namespace {

const std::string helperSocket = "/run/com.plend.KestuNorvo.FanHelper.sock";
const std::string helperUnit = "com.plend.KestuNorvo.FanHelper.service";
std::string self;  // this program, which the processes started through systemd-run run

// Runs a program and returns what it printed, without the last line break.
std::string run(const std::vector<std::string>& command) {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        keepOnly({});
        std::vector<char*> arguments;
        for (const auto& argument : command) arguments.push_back(const_cast<char*>(argument.c_str()));
        arguments.push_back(nullptr);
        ::execvp(arguments[0], arguments.data());
        _exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t count; (count = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(count));
    ::close(out[0]);
    const int status = reap(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) check(false, command[0] + " " + command[1] + " (" + exitText(status) + ")");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string helperProperty(const std::string& property) {
    return run({"systemctl", "show", "-p", property, "--value", helperUnit});
}

std::string scopeOf(uid_t uid, pid_t pid) {
    return "/user.slice/user-" + std::to_string(uid) + ".slice/" + ceilingName(pid) + ".scope";
}

// A process of `uid` in an app scope of its own in the user's slice, as a desktop starts
// its programs: systemd-run makes the scope and execs this program to play the role.
Child inAppScope(uid_t uid, Role role) {
    const auto slice = "user-" + std::to_string(uid) + ".slice";
    auto child = spawn(role, [&](int told, int go) {
        const auto unit = "--unit=app-norvo-check-" + std::to_string(::getpid()) + ".scope";
        const auto user = "--uid=" + std::to_string(uid);
        const auto inSlice = "--slice=" + slice;
        const auto name = roleName(role), toldText = std::to_string(told), goText = std::to_string(go);
        ::execl("/usr/bin/systemd-run", "systemd-run", "--quiet", "--scope", unit.c_str(), inSlice.c_str(), user.c_str(),
                "--", self.c_str(), "--play", name.c_str(), toldText.c_str(), goText.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    });
    checkEqual(cgroupOf(child.pid), "/user.slice/" + slice + "/app-norvo-check-" + std::to_string(child.pid) + ".scope",
               "the cgroup of a process started in an app scope");
    return child;
}

// ---- The cases ---------------------------------------------------------------------------

// Set, change, lift, set again, lift; another user's process refused; the child that an
// ended parent left in its scope lifted by its owner. Each lift leaves no ceiling.
void everyLiftReadsBackNoCeiling() {
    Keeper keeper(userA);
    auto app = inAppScope(userA, Role::sleeper);
    const auto scope = scopeOf(userA, app.pid);
    expectAnswer(userB, app.pid, 2048, "false process of uid 1000, caller uid 1001");
    checkNoCeiling(app.pid, "another user's process");

    setAndChange(app.pid, scope);
    expectAnswer(userA, app.pid, 0, "true ");
    checkNoCeiling(app.pid, "the process lifted by its owner");
    checkEqual(cgroupOf(app.pid), scope, "the lifted process's cgroup");
    expectAnswer(userA, app.pid, 1024, "true ");
    checkCeiling(app.pid, scope, 1024, "the process limited again");
    expectAnswer(userA, app.pid, 0, "true ");
    checkNoCeiling(app.pid, "the process lifted again");

    auto parent = inAppScope(userA, Role::forker);
    const auto parentScope = scopeOf(userA, parent.pid);
    expectAnswer(userA, parent.pid, 2048, "true ");
    const pid_t child = leftByEndedParent(parent);
    checkCeiling(child, parentScope, 2048, "the child of an ended parent");
    expectAnswer(userA, child, 0, "true ");
    checkNoCeiling(child, "the child of an ended parent, lifted by its owner");
    stop(app);
    stop(child);
}

void heldMemory() {
    Keeper keeper(userA);
    heldMemoryCounts([](Role role) { return inAppScope(userA, role); }, [](pid_t pid) { return scopeOf(userA, pid); });
    // The kernel's kill belongs to the process's scope, not to the helper.
    checkEqual(helperProperty("Result"), "success", "the helper's result after an out-of-memory kill");
    checkEqual(helperProperty("ActiveState"), "active", "the helper after an out-of-memory kill");
}

// An app's process and the child its ended parent left, both limited.
struct Pair {
    pid_t app = -1;
    pid_t child = -1;
    std::string appScope;
    std::string childScope;
    int64_t megabytes = 0;
};

std::vector<Pair> pairs;
std::vector<Child> started;  // stopped at the end
pid_t ofB = -1;

Pair limitPair(int64_t megabytes) {
    Pair pair;
    pair.megabytes = megabytes;
    auto app = inAppScope(userA, Role::sleeper);
    pair.app = app.pid;
    expectAnswer(userA, app.pid, megabytes, "true ");
    checkCeiling(app.pid, scopeOf(userA, app.pid), megabytes, "an app's process");
    pair.appScope = cgroupOf(app.pid);
    started.push_back(app);
    auto parent = inAppScope(userA, Role::forker);
    const auto parentScope = scopeOf(userA, parent.pid);
    expectAnswer(userA, parent.pid, megabytes, "true ");
    pair.child = leftByEndedParent(parent);
    checkCeiling(pair.child, parentScope, megabytes, "an ended parent's child");
    pair.childScope = cgroupOf(pair.child);
    pairs.push_back(pair);
    return pair;
}

void checkLimited(const Pair& pair, const std::string& when) {
    for (const auto& [pid, scope, what] : {std::tuple{pair.app, pair.appScope, "an app's process"},
                                           std::tuple{pair.child, pair.childScope, "an ended parent's child"}}) {
        checkAlive(pid, std::string(what) + " lives on " + when);
        if (!alive(pid)) continue;
        checkEqual(cgroupOf(pid), scope, std::string("the cgroup of ") + what + " " + when);
        checkAbout(scope, pair.megabytes, std::string("the ceiling of ") + what + " " + when);
    }
}

void checkLifted(const Pair& pair, const std::string& when) {
    for (const auto& [pid, what] : {std::pair{pair.app, "an app's process"}, std::pair{pair.child, "an ended parent's child"}}) {
        checkAlive(pid, std::string(what) + " lives on " + when);
        if (!alive(pid)) continue;
        eventually([&] { return !alive(pid) || ceilingsLeft(pid).empty(); });
        checkNoCeiling(pid, std::string(what) + " " + when);
    }
}

bool helperDown() {
    const auto state = helperProperty("ActiveState");
    return state == "inactive" || state == "failed";
}

// A stop ends every connection: the last client has left, and the ceilings with it.
void aRestart() {
    Keeper keeper(userA);
    const auto pair = limitPair(2048);
    run({"systemctl", "restart", helperUnit});
    checkLifted(pair, "after the helper's restart");
}

// A ceiling set before the helper was killed, lifted by its owner through a helper
// started anew; that client's departure, the last, lifts the rest.
void aKillAndARestartedHelper() {
    auto keeper = std::make_unique<Keeper>(userA);
    const auto pair = limitPair(3072);
    auto child = inAppScope(userB, Role::sleeper);
    ofB = child.pid;
    expectAnswer(userB, ofB, 2048, "true ");
    checkCeiling(ofB, scopeOf(userB, ofB), 2048, "user B's process");
    const auto scopeOfB = cgroupOf(ofB);
    started.push_back(child);
    run({"systemctl", "kill", "-s", "KILL", helperUnit});
    check(eventually(helperDown, 60, 0.5), "the helper is killed");
    checkLimited(pair, "after the helper's SIGKILL");
    checkAlive(ofB, "user B's process lives on after the helper's SIGKILL");
    if (alive(ofB)) checkAbout(scopeOfB, 2048, "user B's ceiling after the helper's SIGKILL");
    keeper.reset();

    expectAnswer(userB, ofB, 0, "true ");
    checkNoCeiling(ofB, "a ceiling from before the SIGKILL, lifted by its owner");
    for (const auto& each : pairs) checkLifted(each, "once the last client has left");
}

void theLastDepartureAndTheIdleExit() {
    auto keeper = std::make_unique<Keeper>(userA);
    const auto pair = limitPair(2048);
    keeper.reset();
    checkLifted(pair, "once the last client has left");
    // 120 s without clients or ceilings.
    check(eventually([] { return helperProperty("ActiveState") == "inactive"; }, 300, 1), "the helper exits when idle");
    for (const auto& each : pairs) checkLifted(each, "after the helper's idle exit");
    checkAlive(ofB, "user B's process lives on after the helper's idle exit");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--play") == 0) {
        const auto role = roleNamed(argv[2]);
        if (!role) return 2;
        play(*role, std::atoi(argv[3]), std::atoi(argv[4]));
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: SystemdCeilingsCheck\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    char path[PATH_MAX] = {};
    if (::readlink("/proc/self/exe", path, sizeof path - 1) <= 0) return 1;
    self = path;
    const group* socketGroup = ::getgrnam("kestunorvo");
    if (!socketGroup) {
        std::printf("FAILED: no group kestunorvo\n");
        return 1;
    }
    const gid_t members = socketGroup->gr_gid;
    setClients({helperSocket, [members](uid_t uid) { becomeUser(uid, {members}); }});

    const int status = runCases({
        {"every lift reads back no ceiling", everyLiftReadsBackNoCeiling},
        {"held memory counts", heldMemory},
        {"a restart of the helper lifts the ceilings and ends no process", aRestart},
        {"ceilings outlive a SIGKILL of the helper, and a helper started anew lifts them", aKillAndARestartedHelper},
        {"the last departure lifts, and the processes outlive the idle exit", theLastDepartureAndTheIdleExit},
    });
    for (auto& each : started) stop(each);
    for (const auto& each : pairs) stop(each.child);
    return status;
}
