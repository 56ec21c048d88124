// Memory ceilings under systemd as PID 1, with the real helper installed as the package
// installs it (its socket unit started, a drop-in trusting users 1000 and 1001): the
// program that a small VM runs as root (scripts/test-ceilings-vm). The processes to limit
// start in app scopes of their own in their users' slices, as a desktop starts them, and
// clients of two users (members of the socket's group) ask for ceilings over the socket.
// The processes must outlive whatever becomes of the helper's service: its restart, a
// SIGKILL, its idle exit; and no ceiling may stay because of it: a stop ends every
// connection, the last client's departure among them, and a helper started after a
// SIGKILL lifts what the killed one left when its own last client leaves. What would have
// ended a process without its ceiling ends it with one: its service's stop, its user
// manager's stop, its log-in session's end (logind kills a session's processes here,
// KillUserProcesses=yes). A process of a system service is refused, its service's memory
// limit kept, and a refusal by systemd carries systemd's own words. Prints one line per
// failed check, a line per case and a last line "ceilings: N checks, M failed"; the exit
// status is 0 only when none failed.
//
// Run with "--play ROLE TOLD GO", it plays a case's process (started through systemd-run).
#include "tests/VM/VmCheck.hpp"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vmcheck;

namespace {

const std::string helperSocket = "/run/com.plend.KestuNorvo.FanHelper.sock";
const std::string helperUnit = "com.plend.KestuNorvo.FanHelper.service";
std::string self;  // this program, which the processes started through systemd-run run

// Execs a program, found on PATH.
[[noreturn]] void exec(const std::vector<std::string>& command) {
    std::vector<char*> arguments;
    for (const auto& argument : command) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    ::execvp(arguments[0], arguments.data());
    _exit(127);
}

// Runs a program and returns what it printed, without the last line break.
std::string run(const std::vector<std::string>& command) {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        keepOnly({});
        exec(command);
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

std::string unitProperty(const std::string& unit, const std::string& property) {
    return run({"systemctl", "show", "-p", property, "--value", unit});
}

std::string helperProperty(const std::string& property) { return unitProperty(helperUnit, property); }

std::string scopeOf(uid_t uid, pid_t pid) {
    return "/user.slice/user-" + std::to_string(uid) + ".slice/" + ceilingName(pid) + ".scope";
}

// What the ceiling's scope of a process is part of.
std::string partOf(pid_t pid) { return unitProperty(ceilingName(pid) + ".scope", "PartOf"); }

std::vector<pid_t> processesIn(const std::string& cgroup) {
    std::vector<pid_t> pids;
    std::istringstream listed(cgroupFile(cgroup, "cgroup.procs"));
    for (pid_t pid = 0; listed >> pid;) pids.push_back(pid);
    return pids;
}

// Waits until the process has ended (its parent may be systemd, which reaps it).
void checkEnds(pid_t pid, const std::string& what) {
    check(eventually([&] { return !alive(pid); }), what + ": pid " + std::to_string(pid) + " lives on");
}

// This program playing the role, run by `systemd-run --scope` with the options in an app
// scope of its own, "app-norvo-check-<pid>.scope", as a desktop starts its programs.
[[noreturn]] void playInAppScope(const std::vector<std::string>& options, Role role, int told, int go) {
    std::vector<std::string> command{"systemd-run", "--quiet", "--scope",
                                     "--unit=app-norvo-check-" + std::to_string(::getpid()) + ".scope"};
    command.insert(command.end(), options.begin(), options.end());
    command.insert(command.end(), {"--", self, "--play", roleName(role), std::to_string(told), std::to_string(go)});
    exec(command);
}

// A process of `uid` in an app scope of its own in the user's slice.
Child inAppScope(uid_t uid, Role role) {
    const auto slice = "user-" + std::to_string(uid) + ".slice";
    auto child = spawn(role, [&](int told, int go) {
        playInAppScope({"--slice=" + slice, "--uid=" + std::to_string(uid)}, role, told, go);
    });
    checkEqual(cgroupOf(child.pid), "/user.slice/" + slice + "/app-norvo-check-" + std::to_string(child.pid) + ".scope",
               "the cgroup of a process started in an app scope");
    return child;
}

// A process of `uid` that its user's own manager runs, in an app scope of its own there.
Child inUserManager(uid_t uid, Role role) {
    run({"systemctl", "start", "user@" + std::to_string(uid) + ".service"});
    auto child = spawn(role, [&](int told, int go) {
        becomeUser(uid);
        ::setenv("XDG_RUNTIME_DIR", ("/run/user/" + std::to_string(uid)).c_str(), 1);
        playInAppScope({"--user"}, role, told, go);
    });
    checkEqual(cgroupOf(child.pid),
               "/user.slice/user-" + std::to_string(uid) + ".slice/user@" + std::to_string(uid) +
                   ".service/app.slice/app-norvo-check-" + std::to_string(child.pid) + ".scope",
               "the cgroup of a process that the user's manager runs");
    return child;
}

// A process in a log-in session of user A's, as `runuser -l` opens one through PAM and
// logind; `pid` is the session's leader, runuser, and `extra` the process that its shell
// started and waits for. (runuser ends the shell itself when its session is ended, but
// not what the shell started.)
Child inSession(Role role) {
    const passwd* user = ::getpwuid(userA);
    const std::string name = user ? user->pw_name : "";
    auto child = spawn(role, [&](int told, int go) {
        const auto command = self + " --play " + roleName(role) + " " + std::to_string(told) + " " + std::to_string(go) + " & wait";
        // Not on the console, where the check's lines go: runuser's word when its session is terminated.
        const int none = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (none < 0 || ::dup2(none, 1) < 0 || ::dup2(none, 2) < 0) _exit(126);
        exec({"runuser", "-l", name, "-c", command});
    });
    const auto cgroup = cgroupOf(child.extra);
    check(cgroup.starts_with("/user.slice/user-1000.slice/session-") && cgroup.ends_with(".scope"),
          "a process of a log-in session is in its session's scope: in " + cgroup);
    return child;
}

// A service of user A's that systemd starts with a second process beside its main one:
// its main pid and the other.
std::pair<pid_t, pid_t> serviceOfA(const std::string& unit, const std::string& option) {
    run({"systemd-run", "--quiet", "--unit=" + unit, "--uid=" + std::to_string(userA), option, "--", "/bin/sh", "-c",
         "sleep 100001 & exec sleep 100002"});
    const auto cgroup = unitProperty(unit + ".service", "ControlGroup");
    check(eventually([&] { return processesIn(cgroup).size() == 2; }), "the service " + unit + " runs two processes");
    const auto main = static_cast<pid_t>(std::atoi(unitProperty(unit + ".service", "MainPID").c_str()));
    const auto pids = processesIn(cgroup);
    const pid_t other = pids.empty() ? -1 : pids.front() == main ? pids.back() : pids.front();
    return {main, other};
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

// A system service's processes are refused and stay under their service's own limit,
// which ends them as it would have; they end with their service's stop.
void aSystemServiceKeepsItsLimit() {
    Keeper keeper(userA);
    const auto [main, second] = serviceOfA("norvo-capped", "--property=MemoryMax=300M");
    const std::string cgroup = "/system.slice/norvo-capped.service";
    for (const pid_t pid : {main, second}) {
        expectAnswer(userA, pid, 2048,
                     "false kernel: SET_MEMLIMIT_PROPERTIES: the process is in " + cgroup +
                         ", not in its user's slice user-1000.slice");
        checkEqual(cgroupOf(pid), cgroup, "the cgroup of a system service's process after the request");
    }
    checkEqual(memoryMax(cgroup), int64_t{300} << 20, "the service's own limit after the requests");
    run({"systemctl", "stop", "norvo-capped.service"});
    checkEnds(main, "the system service's main process at its stop");
    checkEnds(second, "the system service's second process at its stop");
}

// A service in the user's slice: its second process, limited, ends at the service's stop.
// A restart of the service does not reach it (as the README says).
void aServicesProcessEndsWithItsStop() {
    Keeper keeper(userA);
    const auto [main, second] = serviceOfA("norvo-two", "--slice=user-1000.slice");
    expectAnswer(userA, second, 2048, "true ");
    checkCeiling(second, scopeOf(userA, second), 2048, "a service's second process");
    checkEqual(partOf(second), "norvo-two.service", "what the scope of a service's process is part of");
    run({"systemctl", "restart", "norvo-two.service"});
    checkEnds(main, "the service's main process at its restart");
    checkAlive(second, "the service's limited second process lives on at the service's restart");
    run({"systemctl", "stop", "norvo-two.service"});
    checkEnds(second, "the service's limited second process at its stop");
}

// Processes that the user's manager ran, one limited and one lifted, end with its stop.
void theUsersManagerStopped() {
    Keeper keeper(userA);
    auto limited = inUserManager(userA, Role::sleeper);
    auto lifted = inUserManager(userA, Role::sleeper);
    expectAnswer(userA, limited.pid, 2048, "true ");
    expectAnswer(userA, lifted.pid, 2048, "true ");
    expectAnswer(userA, lifted.pid, 0, "true ");
    for (const auto& each : {limited, lifted})
        checkEqual(partOf(each.pid), "user@1000.service", "what the scope of a process of the user's manager is part of");
    run({"systemctl", "stop", "user@1000.service"});
    checkEnds(limited.pid, "a limited process of the user's manager at its stop");
    checkEnds(lifted.pid, "a lifted process of the user's manager at its stop");
    stop(limited);
    stop(lifted);
}

// Under KillUserProcesses=yes a session's end ends its processes, limited or lifted:
// ended by `loginctl terminate-session`, or by its leader's end.
void aSessionsEnd() {
    Keeper keeper(userA);
    auto terminated = inSession(Role::sleeper);
    auto ended = inSession(Role::sleeper);
    const pid_t limited = terminated.extra, lifted = ended.extra;
    const auto session = cgroupOf(limited).substr(cgroupOf(limited).rfind('/') + 1);
    if (!session.starts_with("session-") || !session.ends_with(".scope")) return;
    expectAnswer(userA, limited, 2048, "true ");
    checkEqual(partOf(limited), session, "what the scope of a session's process is part of");
    expectAnswer(userA, lifted, 2048, "true ");
    expectAnswer(userA, lifted, 0, "true ");
    const auto id = session.substr(std::string("session-").size(), session.size() - std::string("session-.scope").size());
    run({"loginctl", "terminate-session", id});
    checkEnds(limited, "a limited process at its session's termination");
    ::kill(ended.pid, SIGKILL);
    checkEnds(lifted, "a lifted process at its session's end");
    stop(terminated);
    stop(ended);
    // Their shells' ended, they came to this process, which reaps them.
    stop(limited);
    stop(lifted);
}

// systemd refuses a scope in a masked slice; the caller reads systemd's words for it.
void aMaskedSliceSaysSo() {
    auto app = inAppScope(userB, Role::sleeper);
    const auto where = cgroupOf(app.pid);
    const auto scope = scopeOf(userB, app.pid);
    run({"systemctl", "mask", "--runtime", "user-1001.slice"});
    expectAnswer(userB, app.pid, 2048,
                 "false kernel: SET_MEMLIMIT_PROPERTIES: org.freedesktop.systemd1.UnitMasked: Unit user-1001.slice is "
                 "masked.");
    checkEqual(cgroupOf(app.pid), where, "the cgroup of a process in a masked slice after the request");
    check(!cgroupExists(scope), "no scope is left in the masked slice");
    run({"systemctl", "unmask", "--runtime", "user-1001.slice"});
    stop(app);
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
        {"only its own memory counts",
         [] {
             Keeper keeper(userA);
             onlyItsOwnMemoryCounts([](Role role) { return inAppScope(userA, role); },
                                    [](pid_t pid) { return scopeOf(userA, pid); });
         }},
        {"a system service keeps its limit", aSystemServiceKeepsItsLimit},
        {"a service's limited process ends with the service's stop", aServicesProcessEndsWithItsStop},
        {"the user's manager's stop ends what it ran", theUsersManagerStopped},
        {"a session's end ends its processes", aSessionsEnd},
        {"a masked slice's refusal says so", aMaskedSliceSaysSo},
        {"a restart of the helper lifts the ceilings and ends no process", aRestart},
        {"ceilings outlive a SIGKILL of the helper, and a helper started anew lifts them", aKillAndARestartedHelper},
        {"the last departure lifts, and the processes outlive the idle exit", theLastDepartureAndTheIdleExit},
    });
    for (auto& each : started) stop(each);
    for (const auto& each : pairs) stop(each.child);
    return status;
}
