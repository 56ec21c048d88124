// Memory ceilings on a real cgroup v2 kernel, with the real helper: the program that a
// small VM runs as root once the helper serves (scripts/test-ceilings-vm). The helper
// lives in a delegated service cgroup; the processes to limit live in user.slice, and
// clients of two users ask for ceilings over the helper's socket. Every case reads what
// the kernel holds afterwards. Prints one line per failed check and a last line
// "ceilings: N checks, M failed"; the exit status is 0 only when none failed.
//
// Not a test of the host: it moves processes between cgroups and changes the pid the
// kernel hands out next, which only a machine of its own may have done to it.
#include "NorvoCore/Fans/FanHelperClient.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <grp.h>
#include <linux/close_range.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace norvo;

namespace {

const std::string socketPath = "/run/helper.sock";
const std::string tree = "/sys/fs/cgroup";
const std::string service = "/system.slice/svc.service";
constexpr uid_t userA = 1000;
constexpr uid_t userB = 1001;
constexpr int64_t hogMegabytes = 1536;

int checks = 0;
int failures = 0;

void check(bool good, const std::string& what) {
    ++checks;
    if (good) return;
    ++failures;
    std::printf("FAILED: %s\n", what.c_str());
    std::fflush(stdout);
}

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

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

bool writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

std::string cgroupOf(pid_t pid) {
    std::istringstream lines(readText("/proc/" + std::to_string(pid) + "/cgroup"));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("0::")) return line.substr(3);
    return "(none)";
}

std::string cgroupFile(const std::string& cgroup, const std::string& file) { return readText(tree + cgroup + "/" + file); }
bool cgroupExists(const std::string& cgroup) { return ::access((tree + cgroup).c_str(), F_OK) == 0; }

uint64_t startTicks(pid_t pid) {
    const auto stat = readText("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int index = 0; index < 20 && fields >> field; ++index) {
    }
    return std::stoull(field);
}

std::string leafOf(pid_t pid) {
    return service + "/norvo-ceiling-" + std::to_string(pid) + "-" + std::to_string(startTicks(pid));
}

// Waits for the condition up to a minute (the VM may be slow), looking every 50 ms.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// In a child: closes every descriptor but the standard ones and `kept`, so that it holds
// no copy of a connection its parent means to close.
void keepOnly(std::vector<int> kept) {
    std::sort(kept.begin(), kept.end());
    unsigned from = 3;
    for (const int fd : kept) {
        if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
        from = std::max(from, static_cast<unsigned>(fd) + 1);
    }
    ::close_range(from, ~0U, 0);
}

void becomeUser(uid_t uid) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(120);
}

// A process started for a case; it waits for a byte on its pipe, then does its part.
struct Child {
    pid_t pid = -1;
    int go = -1;       // write a byte to let it act
    int told = -1;     // what it reports
    pid_t extra = -1;  // the thread it reported
};

enum class Role {
    sleeper,  // waits until killed
    hog,      // on its byte, touches more memory than any ceiling here allows
    forker,   // on its first byte starts a sleeping child and reports its pid; on the next, ends
    thread,   // a root process with a thread that takes another user's ids alone
};

void touchMemory() {
    constexpr std::size_t step = 64u << 20;
    for (int64_t taken = 0; taken < hogMegabytes; taken += 64) {
        void* block = ::mmap(nullptr, step, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) _exit(3);
        std::memset(block, 0x5a, step);
    }
}

// Starts a process of `uid` in `cgroup`; with `wanted`, under that pid (the kernel hands
// out the pid after the one last given).
Child spawn(uid_t uid, const std::string& cgroup, Role role, std::optional<pid_t> wanted = std::nullopt) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) std::abort();
    if (wanted) writeText("/proc/sys/kernel/ns_last_pid", std::to_string(*wanted - 1));
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        keepOnly({ready[1], go[0]});
        if (!writeText(tree + cgroup + "/cgroup.procs", std::to_string(::getpid()))) _exit(121);
        int32_t extra = -1;
        if (role == Role::thread) {
            int tid[2];
            if (::pipe(tid) != 0) _exit(122);
            std::thread([&] {
                // The raw call changes this thread alone; the C library's would change all.
                ::syscall(SYS_setresuid, userA, userA, userA);
                const int32_t self = static_cast<int32_t>(::gettid());
                if (::write(tid[1], &self, sizeof self) != sizeof self) _exit(123);
                ::pause();
            }).detach();
            if (::read(tid[0], &extra, sizeof extra) != sizeof extra) _exit(124);
        } else {
            becomeUser(uid);
        }
        if (::write(ready[1], &extra, sizeof extra) != sizeof extra) _exit(125);
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1) _exit(0);
        if (role == Role::forker) {
            const int32_t child = ::fork();
            if (child == 0) {
                ::pause();
                _exit(0);
            }
            if (::write(ready[1], &child, sizeof child) != sizeof child) _exit(126);
            if (::read(go[0], &byte, 1) != 1) _exit(0);
        }
        if (role == Role::hog) touchMemory();
        if (role == Role::sleeper || role == Role::thread) ::pause();
        _exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    Child child{pid, go[1], ready[0], -1};
    if (::read(child.told, &child.extra, sizeof child.extra) != sizeof child.extra) check(false, "a case's process started");
    return child;
}

void letGo(const Child& child) {
    const char byte = 1;
    if (::write(child.go, &byte, 1) != 1) check(false, "a case's process was told to act");
}

pid_t reported(const Child& child) {
    int32_t pid = -1;
    if (::read(child.told, &pid, sizeof pid) != sizeof pid) check(false, "a case's process reported");
    return pid;
}

void closePipes(Child& child) {
    ::close(child.go);
    ::close(child.told);
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

void stop(Child& child) {
    ::kill(child.pid, SIGKILL);
    reap(child.pid);
    closePipes(child);
}

// One request from a fresh client process of `uid`: "true" or "false", a blank and the text.
std::string ask(uid_t uid, pid_t pid, int64_t megabytes) {
    int answer[2];
    if (::pipe(answer) != 0) std::abort();
    const pid_t client = ::fork();
    if (client == 0) {
        keepOnly({answer[1]});
        writeText(tree + "/user.slice/cgroup.procs", std::to_string(::getpid()));
        becomeUser(uid);
        std::string text;
        auto connection = FanHelperClient::connect(socketPath, 120);
        if (!connection) {
            text = "error " + connection.error();
        } else {
            const auto reply = (*connection)->setMemoryLimit(pid, megabytes);
            text = reply ? std::string(reply->success ? "true" : "false") + " " + reply->text : "error " + reply.error();
        }
        if (::write(answer[1], text.data(), text.size()) < 0) _exit(1);
        _exit(0);
    }
    ::close(answer[1]);
    std::string text;
    char buffer[512];
    for (ssize_t count; (count = ::read(answer[0], buffer, sizeof buffer)) != 0;) {
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(answer[0]);
    reap(client);
    return text;
}

std::string whatAsked(uid_t uid, pid_t pid, int64_t megabytes) {
    return "uid " + std::to_string(uid) + " asks " + std::to_string(megabytes) + " MB for pid " + std::to_string(pid);
}

void expectAnswer(uid_t uid, pid_t pid, int64_t megabytes, const std::string& expected) {
    checkEqual(ask(uid, pid, megabytes), expected, whatAsked(uid, pid, megabytes));
}

// ---- The cases ---------------------------------------------------------------------------

// Set, read back, change, a second process, lift (the kernel then holds none), set again,
// a hundred times over: the helper stays in its one leaf and every act lands.
void setReadLiftAndSetAgain(pid_t helper) {
    auto first = spawn(userA, "/user.slice/a", Role::sleeper);
    auto second = spawn(userA, "/user.slice/a", Role::sleeper);
    const auto leaf = leafOf(first.pid);
    expectAnswer(userA, first.pid, 2048, "true ");
    checkEqual(cgroupOf(first.pid), leaf, "the limited process's cgroup");
    checkEqual(cgroupFile(leaf, "memory.max"), "2147483648", "memory.max of its leaf");
    checkEqual(cgroupFile(leaf, "memory.swap.max"), "0", "memory.swap.max of its leaf");
    checkEqual(cgroupOf(helper), service + "/norvo-helper", "the helper's cgroup");

    expectAnswer(userA, first.pid, 3072, "true ");
    checkEqual(cgroupFile(leaf, "memory.max"), "3221225472", "memory.max after a change");
    expectAnswer(userA, second.pid, 1024, "true ");
    checkEqual(cgroupOf(second.pid), leafOf(second.pid), "the second process's cgroup");
    checkEqual(cgroupFile(leafOf(second.pid), "memory.max"), "1073741824", "memory.max of the second leaf");

    expectAnswer(userA, first.pid, 0, "true ");
    checkEqual(cgroupOf(first.pid), "/user.slice/a", "the lifted process's cgroup");
    check(!cgroupExists("/user.slice/a/memory.max"), "no memory controller, so no ceiling, where it went back");
    check(!cgroupExists(leaf), "the lifted process's leaf is removed");

    for (int round = 0; round < 50; ++round) {
        const int64_t megabytes = 1024 + 64 * round;
        expectAnswer(userA, first.pid, megabytes, "true ");
        checkEqual(cgroupFile(leaf, "memory.max"), std::to_string(megabytes << 20), "memory.max in round " + std::to_string(round));
        expectAnswer(userA, first.pid, 0, "true ");
        checkEqual(cgroupOf(first.pid), "/user.slice/a", "the process's cgroup after the lift of round " + std::to_string(round));
    }
    checkEqual(cgroupOf(helper), service + "/norvo-helper", "the helper's cgroup after a hundred acts");
    stop(first);
    stop(second);
}

void aProcessThatOutgrowsItsCeilingIsEnded() {
    auto hog = spawn(userA, "/user.slice/a", Role::hog);
    const auto leaf = leafOf(hog.pid);
    expectAnswer(userA, hog.pid, 1024, "true ");
    letGo(hog);
    const int status = reap(hog.pid);
    check(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
          "the process past its ceiling is killed (status " + std::to_string(status) + ")");
    const auto events = cgroupFile(leaf, "memory.events");
    check(events.find("oom_kill 0") == std::string::npos && events.find("oom_kill ") != std::string::npos,
          "its leaf counts the kill: " + events);
    closePipes(hog);
    // Its leaf is empty now, and goes at the next act.
    auto other = spawn(userA, "/user.slice/a", Role::sleeper);
    expectAnswer(userA, other.pid, 0, "true ");
    check(!cgroupExists(leaf), "the empty leaf goes at the next act");
    stop(other);
}

void onlyTheCallersWholeProcess() {
    auto ofA = spawn(userA, "/user.slice/a", Role::sleeper);
    expectAnswer(userB, ofA.pid, 2048, "false process of uid 1000, caller uid 1001");
    checkEqual(cgroupOf(ofA.pid), "/user.slice/a", "another user's process stays where it was");

    // Root's process, one of whose threads took user A's ids.
    auto rootJob = spawn(0, "/system.slice/job.service", Role::thread);
    const pid_t thread = rootJob.extra;
    expectAnswer(userA, thread, 4096,
                 "false pid is a thread of process " + std::to_string(rootJob.pid));
    expectAnswer(userA, rootJob.pid, 4096, "false process of uid 0, caller uid 1000");
    checkEqual(cgroupOf(rootJob.pid), "/system.slice/job.service", "root's process stays where it was");
    stop(ofA);
    stop(rootJob);
}

// User A's process gets a ceiling, starts a child in its leaf and ends; a process of
// user B takes its pid. B's requests never touch the first leaf.
void aRecycledPidNeverReachesTheOldLeaf() {
    auto parent = spawn(userA, "/user.slice/a", Role::forker);
    const pid_t pid = parent.pid;
    const auto oldLeaf = leafOf(pid);
    expectAnswer(userA, pid, 4096, "true ");
    letGo(parent);
    const pid_t child = reported(parent);
    checkEqual(cgroupOf(child), oldLeaf, "a child born in the leaf shares it");
    letGo(parent);
    reap(pid);
    closePipes(parent);

    auto later = spawn(userB, "/user.slice/b", Role::sleeper, pid);
    checkEqual(later.pid, pid, "the later process has the earlier one's pid");
    expectAnswer(userB, pid, 1024, "true ");
    check(cgroupOf(pid) != oldLeaf && cgroupOf(pid) == leafOf(pid), "the later process gets a leaf of its own");
    checkEqual(cgroupFile(oldLeaf, "memory.max"), "4294967296", "the old leaf's ceiling after the set");
    expectAnswer(userB, pid, 0, "true ");
    checkEqual(cgroupFile(oldLeaf, "memory.max"), "4294967296", "the old leaf's ceiling after the lift");
    checkEqual(cgroupOf(child), oldLeaf, "the child stays in the old leaf");
    checkEqual(cgroupOf(pid), "/user.slice/b", "the later process is back where it was");
    stop(later);
    ::kill(child, SIGKILL);
    reap(child);  // an orphan comes to this process, its reaper
}

// The last client leaves: every ceiling it set is lifted.
void theLastDepartureLiftsTheCeilings(std::unique_ptr<FanHelperClient>& keeper) {
    auto held = spawn(userA, "/user.slice/a", Role::sleeper);
    expectAnswer(userA, held.pid, 2048, "true ");
    checkEqual(cgroupOf(held.pid), leafOf(held.pid), "a ceiling held while a client stays");
    keeper.reset();
    check(eventually([&] { return cgroupOf(held.pid) == "/user.slice/a"; }),
          "the process is back where it was once the last client left (now in " + shown(cgroupOf(held.pid)) + ")");
    stop(held);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: CeilingsCheck HELPER-PID\n");
        return 2;
    }
    const pid_t helper = std::atoi(argv[1]);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // A client that stays, so that the ceilings are not lifted between the requests.
    std::unique_ptr<FanHelperClient> keeper;
    check(eventually([&] {
              auto connection = FanHelperClient::connect(socketPath, 120);
              if (connection) keeper = std::move(*connection);
              return connection.has_value();
          }),
          "the helper serves");
    if (!keeper) return 1;

    const std::pair<const char*, std::function<void()>> cases[] = {
        {"set, read back, change, lift, set again", [&] { setReadLiftAndSetAgain(helper); }},
        {"a process past its ceiling", aProcessThatOutgrowsItsCeilingIsEnded},
        {"only the caller's whole process", onlyTheCallersWholeProcess},
        {"a recycled pid", aRecycledPidNeverReachesTheOldLeaf},
        {"the last departure", [&] { theLastDepartureLiftsTheCeilings(keeper); }},
    };
    for (const auto& [name, run] : cases) {
        const int before = failures;
        run();
        std::printf("case \"%s\": %s\n", name, failures == before ? "passed" : "FAILED");
    }
    std::printf("ceilings: %d checks, %d failed\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
