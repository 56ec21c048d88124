/*
 * Does the work behind the ceiling checks: it counts results, reads /proc and the cgroup tree,
 * plays the processes to be limited and runs the helper's clients. A played process and the
 * checker talk over two pipes: tell and report carry 32-bit values one way, letGo and await single
 * bytes the other way, so each step waits for the one before. Each request comes from a client
 * forked for it, while a Keeper holds a further connection open for as long as it exists. The
 * result counters and the client setup are globals of the checking process; setClients must come
 * before the first request or Keeper.
 */
#include "tests/VM/VmCheck.hpp"

#include "NorvoCore/Fans/FanHelperClient.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <linux/close_range.h>
#include <set>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vmcheck {
namespace {

// A forked child counts in its own copy, so a check made there would be lost; children report over
// pipes and the checker does the counting.
int checks = 0;
int failed = 0;
ClientSetup clients;
std::function<void(const std::string&)> requestHook;

constexpr int64_t mebibyte = int64_t{1} << 20;
// How far below the ceiling memory.max may lie for the small processes of these checks:
// what they held before their ceiling is a few megabytes.
constexpr int64_t heldSlack = 64 * mebibyte;

// Read in both directions: roleName puts a role on the command line of a process that starts
// through another program, and roleNamed turns it back there.
constexpr std::pair<Role, const char*> roleNames[] = {
    {Role::sleeper, "sleeper"}, {Role::hog, "hog"},       {Role::forker, "forker"},
    {Role::thread, "thread"},   {Role::holder, "holder"}, {Role::freer, "freer"},
    {Role::sharer, "sharer"},
};

// The whole text has to be a number: "max" throws inside stoll and "12 kB" leaves characters
// unused, and both give nullopt.
std::optional<int64_t> number(const std::string& text) {
    try {
        std::size_t used = 0;
        const int64_t value = std::stoll(text, &used);
        if (used == text.size()) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// A field of /proc/<pid>/stat after the command, counted from the state (field 3) on.
std::string statField(pid_t pid, int index) {
    // The command stands in parentheses and may hold spaces and ")" itself, so the fields are
    // counted from the last ")". A process that is gone has no text here and gives "".
    const auto stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return "";
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Index 0 is the state, field 3, so index 19 reads twenty words and ends on field 22, the
    // start time.
    for (int at = 0; at <= index && fields >> field; ++at) {
    }
    return field;
}

// Maps and touches `megabytes` of private memory, which stays held. A page without access
// on either side keeps the kernel from merging it with a neighbour, so that unmapping it
// later never splits a mapping: that takes kernel memory, which a ceiling left without
// room refuses with the kill.
void* touch(int64_t megabytes) {
    const auto size = static_cast<std::size_t>(megabytes * mebibyte);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* area = ::mmap(nullptr, size + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) _exit(3);
    char* block = static_cast<char*>(area) + page;
    if (::mprotect(block, size, PROT_READ | PROT_WRITE) != 0) _exit(3);
    // Mapping alone takes no memory; writing to every page does, and that is what gets charged to
    // the process's cgroup.
    std::memset(block, 0x5a, size);
    return block;
}

void tell(int told, int32_t value) {
    // So short a write to a pipe is never split: the reader gets the whole value or the end of the
    // pipe.
    if (::write(told, &value, sizeof value) != sizeof value) _exit(125);
}

// Waits for the next byte; the end of the pipe ends the process.
void await(int go) {
    char byte = 0;
    if (::read(go, &byte, 1) != 1) _exit(0);
}

}  // namespace

// ---- Checks ---------------------------------------------------------------------------

void check(bool good, const std::string& what) {
    ++checks;
    if (good) return;
    ++failed;
    std::printf("FAILED: %s\n", what.c_str());
    std::fflush(stdout);
}

int failures() { return failed; }

// The cases run in order in this one process, and a failed one does not keep the next from
// running, so what a case leaves behind is there for those after it. A case has passed when the
// failure count is the same after it as before.
int runCases(const std::vector<std::pair<std::string, std::function<void()>>>& cases) {
    for (const auto& [name, run] : cases) {
        const int before = failed;
        run();
        std::printf("case \"%s\": %s\n", name.c_str(), failed == before ? "passed" : "FAILED");
    }
    std::printf("ceilings: %d checks, %d failed\n", checks, failed);
    return failed == 0 ? 0 : 1;
}

// The condition is tried at least once, and the deadline is looked at only after it was false.
// With 60 s and a step of 0.5 s the wait can therefore last a little over 60 s, by one sleep and
// one more try.
bool eventually(const std::function<bool()>& condition, double seconds, double every) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::duration<double>(every));
    }
    return true;
}

// ---- The kernel's view ------------------------------------------------------------------

std::string readText(const std::string& path) {
    // A file that cannot be opened reads as "", like an empty one; callers take that as a process
    // or cgroup that is gone.
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

bool writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // The kernel's refusal of a value shows only when the buffer is written out, so this has to
    // come before the stream is tested.
    out.flush();
    return static_cast<bool>(out);
}

// The line with "0::" is the unified hierarchy's, and what follows these three characters is the
// path below /sys/fs/cgroup. "(none)" does not start with "/", so it cannot be taken for a cgroup.
std::string cgroupOf(pid_t pid) {
    std::istringstream lines(readText("/proc/" + std::to_string(pid) + "/cgroup"));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("0::")) return line.substr(3);
    return "(none)";
}

std::string cgroupFile(const std::string& cgroup, const std::string& file) {
    return readText("/sys/fs/cgroup" + cgroup + "/" + file);
}

bool cgroupExists(const std::string& cgroup) { return ::access(("/sys/fs/cgroup" + cgroup).c_str(), F_OK) == 0; }

// No limit counts as the largest value and an unreadable file as -1, so that a test for "at least
// this much" passes for the first and fails for the second.
int64_t memoryMax(const std::string& cgroup) {
    const auto text = cgroupFile(cgroup, "memory.max");
    if (text == "max") return INT64_MAX;
    return number(text).value_or(-1);
}

// The start time tells apart two processes that had the same pid. It is read from /proc, so the
// name has to be taken before the process is reaped.
std::string ceilingName(pid_t pid) {
    return "norvo-ceiling-" + std::to_string(pid) + "-" + statField(pid, 19);
}

// Swapped pages count as held too: "RssAnon: 2048 kB" with "VmSwap: 0 kB" gives 2097152 bytes.
// File pages are left out.
int64_t heldBytes(pid_t pid) {
    std::istringstream lines(readText("/proc/" + std::to_string(pid) + "/status"));
    int64_t kilobytes = 0;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("RssAnon:") && !line.starts_with("VmSwap:")) continue;
        std::istringstream fields(line.substr(line.find(':') + 1));
        int64_t value = 0;
        fields >> value;
        kilobytes += value;
    }
    return kilobytes * 1024;
}

// An ended process keeps its stat file, with state Z, until its parent reaps it, so the file's
// presence alone does not mean that it lives.
bool alive(pid_t pid) {
    const auto state = statField(pid, 0);
    return !state.empty() && state != "Z";
}

// For 2048 MB anything from 1984 to 2048 MiB passes. "max" is no number and fails.
void checkAbout(const std::string& cgroup, int64_t megabytes, const std::string& what) {
    const auto text = cgroupFile(cgroup, "memory.max");
    const auto value = number(text);
    check(value && *value <= megabytes * mebibyte && *value >= megabytes * mebibyte - heldSlack,
          what + ": memory.max of " + shown(cgroup) + " is \"" + text + "\", expected " + std::to_string(megabytes) +
              " MB less a few held outside");
}

void checkCeiling(pid_t pid, const std::string& cgroup, int64_t megabytes, const std::string& what) {
    // The limit is read where the process really is, so in a wrong cgroup the second check still
    // tells what binds it there.
    const auto where = cgroupOf(pid);
    checkEqual(where, cgroup, "the cgroup of " + what);
    checkAbout(where, megabytes, "the ceiling of " + what);
}

// A limit on any cgroup above binds the process as well, so the walk goes up from its own:
// "/user.slice/user-1000.slice/x.scope", then "/user.slice/user-1000.slice", then "/user.slice",
// and it ends at the empty path. Levels without a memory.max file are passed over.
std::string ceilingsLeft(pid_t pid) {
    std::string found;
    for (std::string at = cgroupOf(pid); at.starts_with('/') && at.size() > 1; at.resize(at.rfind('/'))) {
        if (!cgroupExists(at + "/memory.max")) continue;
        const auto max = cgroupFile(at, "memory.max");
        if (max != "max") found += " " + at + " holds " + max + ";";
    }
    return found;
}

void checkNoCeiling(pid_t pid, const std::string& what) {
    const auto cgroup = cgroupOf(pid);
    const auto found = ceilingsLeft(pid);
    // For a process that is gone the walk finds nothing, so "(none)" has to fail on its own.
    check(cgroup != "(none)" && found.empty(), what + ": pid " + std::to_string(pid) + " in " + shown(cgroup) +
                                                   (found.empty() ? "" : ", a ceiling is left:" + found));
}

void checkAlive(pid_t pid, const std::string& what) {
    // A process is told ended once: the cases after that would only say it again.
    static std::set<pid_t> ended;
    if (ended.contains(pid)) return;
    if (alive(pid)) return check(true, what);
    ended.insert(pid);
    int status = 0;
    // Only a child of this process can be reaped here; for others the wait fails and the message
    // goes without an exit status. WNOHANG keeps it from blocking.
    const bool reaped = ::waitpid(pid, &status, WNOHANG) == pid;
    check(false, what + ": pid " + std::to_string(pid) + " ended" + (reaped ? ", " + exitText(status) : ""));
}

// ---- Processes ----------------------------------------------------------------------------

void becomeUser(uid_t uid, const std::vector<gid_t>& groups) {
    // The user id goes last, since without root the groups could no longer be changed. The user's
    // group is taken to have the same number as the user, and an empty list drops every
    // supplementary group.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
        _exit(120);
}

// Closes every descriptor from 3 up except the kept ones: {5, 8} closes 3 to 4, 6 to 7, and 9
// onwards, which needs the sorted order. A forked child that kept a copy of another pipe's write
// end would hold back the end of that pipe, on which Keeper::leave and report depend.
void keepOnly(std::vector<int> kept) {
    std::sort(kept.begin(), kept.end());
    unsigned from = 3;
    for (const int fd : kept) {
        if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
        from = std::max(from, static_cast<unsigned>(fd) + 1);
    }
    ::close_range(from, ~0U, 0);
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string exitText(int status) {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

std::string roleName(Role role) {
    for (const auto& [named, name] : roleNames)
        if (named == role) return name;
    return "?";
}

std::optional<Role> roleNamed(const std::string& name) {
    for (const auto& [role, named] : roleNames)
        if (name == named) return role;
    return std::nullopt;
}

// Never returns. Each role first takes the memory it is to hold, then tells that it is ready and
// waits, so that memory is there before the checker asks for a ceiling; what it does after the
// first go happens under that ceiling.
void play(Role role, int told, int go) {
    constexpr int64_t held = 1280;
    constexpr int64_t kept = 64;
    constexpr int64_t shared = 1100;
    // The process may have been started by a shell or another program in between, so its own pid
    // is told; only the thread role tells a thread's id instead.
    int32_t extra = static_cast<int32_t>(::getpid());
    void* freed = nullptr;
    char* sharing = nullptr;
    if (role == Role::thread) {
        int tid[2];
        if (::pipe(tid) != 0) _exit(122);
        std::thread([&] {
            // The raw call changes this thread alone; the C library's would change all.
            ::syscall(SYS_setresuid, userA, userA, userA);
            tell(tid[1], static_cast<int32_t>(::gettid()));
            ::pause();
        }).detach();
        // Blocks until the thread has changed its user, so the process is not reported ready
        // before that.
        if (::read(tid[0], &extra, sizeof extra) != sizeof extra) _exit(124);
    }
    if (role == Role::holder) touch(held);
    if (role == Role::freer) {
        // Two separate blocks, 1216 MB to free later and 64 MB to keep, make up the 1280 MB.
        freed = touch(held - kept);
        touch(kept);
    }
    if (role == Role::sharer) sharing = static_cast<char*>(touch(shared));
    tell(told, extra);
    await(go);
    switch (role) {
        case Role::forker: {
            // The parent-death signal that spawn sets is not passed on by fork, so this child
            // outlives its parent. The second await keeps the parent until the checker has the
            // child's pid.
            const pid_t child = ::fork();
            if (child == 0) {
                ::pause();
                _exit(0);
            }
            tell(told, child);
            await(go);
            break;
        }
        case Role::hog:
            // 24 blocks of 64 MB, none of them freed; the process exits with 0 only if it got all
            // 1536 MB.
            for (int64_t taken = 0; taken < 1536; taken += 64) touch(64);
            break;
        case Role::holder:
            // The report after this touch is reached only if the memory was granted; a kill ends
            // the pipe without one.
            touch(64);
            tell(told, 1);
            ::pause();
            break;
        case Role::freer:
            // Nothing in between may take memory: until the helper sees what was freed,
            // the ceiling leaves no room at all.
            ::munmap(freed, static_cast<std::size_t>((held - kept) * mebibyte));
            // The checker sends this go once memory.max has risen. The 64 MB kept and these 512 MB
            // come to 576 MB, which fits under 1024 MB.
            await(go);
            touch(512);
            tell(told, 1);
            ::pause();
            break;
        case Role::sharer: {
            const pid_t child = ::fork();
            if (child == 0) {
                await(go);
                // Writing to pages shared since the fork copies them, so this takes 100 MB of the
                // child's own. With the next 800 MB it has 900 MB, under its 1024 MB; with the
                // shared 1100 MB counted there would be no room.
                std::memset(sharing, 0x3c, static_cast<std::size_t>(100 * mebibyte));
                touch(800);
                tell(told, 1);
                ::pause();
                _exit(0);
            }
            // The child alone reports from here on: once it has ended, nothing does.
            tell(told, child);
            ::close(told);
            ::close(go);
            ::pause();
            break;
        }
        case Role::sleeper:
        case Role::thread:
            ::pause();
            break;
    }
    _exit(0);
}

// `place` runs in the child and either execs a program that ends up in play, or moves the child
// and returns, after which play runs right here. The caller owns the process and both pipe ends
// until it calls stop, or reaps it and calls closePipes.
Child spawn(Role role, const std::function<void(int told, int go)>& place, std::optional<pid_t> wanted) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) std::abort();
    // The kernel gives the next process the pid after this one if it is free. Another process
    // starting in between can take it, so only the returned pid tells whether it worked.
    if (wanted) writeText("/proc/sys/kernel/ns_last_pid", std::to_string(*wanted - 1));
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        keepOnly({ready[1], go[0]});
        place(ready[1], go[0]);
        play(role, ready[1], go[0]);
    }
    ::close(ready[1]);
    ::close(go[0]);
    Child child{pid, go[1], ready[0], -1};
    // Waits until the process is in place and ready. The write end was closed here above, so a
    // process that dies first ends the pipe instead of leaving this read waiting.
    if (const auto extra = report(child)) child.extra = *extra;
    else check(false, "a case's process (" + roleName(role) + ") started");
    return child;
}

// One byte lets one await through. A byte sent early stays in the pipe until it is read.
void letGo(const Child& child) {
    const char byte = 1;
    if (::write(child.go, &byte, 1) != 1) check(false, "a case's process was told to act");
}

// Without a value, everything that held the write end has ended or closed it; the callers use this
// to learn that a process was killed.
std::optional<int32_t> report(const Child& child) {
    int32_t value = -1;
    ssize_t count = 0;
    while ((count = ::read(child.told, &value, sizeof value)) < 0 && errno == EINTR) {
    }
    if (count != sizeof value) return std::nullopt;
    return value;
}

pid_t reported(const Child& child) {
    const auto pid = report(child);
    if (!pid) check(false, "a case's process reported");
    return pid.value_or(-1);
}

// For the forker role: the first go makes it fork, the second lets it end. Once it is reaped the
// child is an orphan, which comes to this process if it is a subreaper. The parent's pipes are
// closed here, so the caller stops only the returned child.
pid_t leftByEndedParent(Child& parent) {
    letGo(parent);
    const pid_t child = reported(parent);
    letGo(parent);
    reap(parent.pid);
    closePipes(parent);
    return child;
}

void closePipes(Child& child) {
    ::close(child.go);
    ::close(child.told);
}

void stop(Child& child) {
    stop(child.pid);
    closePipes(child);
}

void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

void heldMemoryCounts(const std::function<Child(Role)>& start, const std::function<std::string(pid_t)>& ceilingOf) {
    auto holder = start(Role::holder);
    const auto cgroup = ceilingOf(holder.pid);
    expectAnswer(userA, holder.pid, 1024, "true ");
    checkEqual(cgroupOf(holder.pid), cgroup, "the cgroup of a process holding 1280 MB");
    // Memory stays charged to the cgroup where it was taken, so the new one gets what the ceiling
    // leaves: 1024 less 1280 is below nothing, hence 0.
    checkEqual(cgroupFile(cgroupOf(holder.pid), "memory.max"), "0", "memory.max of a process holding more than its ceiling");
    letGo(holder);
    if (report(holder)) {
        check(false, "a process holding 1280 MB under 1024 MB is ended at its next touch, but it took 64 MB more");
        stop(holder);
    } else {
        const int status = reap(holder.pid);
        check(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
              "a process holding 1280 MB under 1024 MB is killed at its next touch (" + exitText(status) + ")");
        closePipes(holder);
    }

    // Its watchdog sees what was freed within 5 s.
    auto freer = start(Role::freer);
    expectAnswer(userA, freer.pid, 1024, "true ");
    const auto freerCgroup = cgroupOf(freer.pid);
    checkEqual(cgroupFile(freerCgroup, "memory.max"), "0", "memory.max of the second process holding 1280 MB");
    letGo(freer);
    check(eventually([&] { return heldBytes(freer.pid) < 128 * mebibyte; }), "the second process freed what it held");
    // With 64 MB still held, about 960 MB should be free; 768 is enough for the 512 MB touched
    // next.
    check(eventually([&] { return memoryMax(freerCgroup) >= 768 * mebibyte; }),
          "its ceiling makes room for what it freed (memory.max " + cgroupFile(freerCgroup, "memory.max") + ")");
    letGo(freer);
    check(report(freer).has_value(), "the process that freed what it held lives on after touching 512 MB");
    expectAnswer(userA, freer.pid, 0, "true ");
    checkNoCeiling(freer.pid, "the process that freed what it held, lifted");
    stop(freer);
}

void onlyItsOwnMemoryCounts(const std::function<Child(Role)>& start, const std::function<std::string(pid_t)>& ceilingOf) {
    auto parent = start(Role::sharer);
    letGo(parent);
    const pid_t child = reported(parent);
    expectAnswer(userA, child, 1024, "true ");
    // checkCeiling wants at least 960 MB here, which would fail if the 1100 MB shared with the
    // parent were taken off.
    checkCeiling(child, ceilingOf(child), 1024, "a child sharing the 1100 MB of the parent that forked it");
    // The parent has closed its end or never reads again, so this byte is for the child.
    letGo(parent);
    check(report(parent).has_value(), "the child lives on under its 1024 MB ceiling after writing 900 MB");
    // The parent first: its orphan then comes to this process, which reaps it.
    stop(parent);
    stop(child);
}

// ---- Clients of the helper ------------------------------------------------------------------

void setClients(ClientSetup setup) { clients = std::move(setup); }

void afterEveryRequest(std::function<void(const std::string&)> hook) { requestHook = std::move(hook); }

// The client lives for this one request, and its connection ends with it. The answer is "true " or
// "false " and the helper's text, so a success without text keeps its trailing space; a failed
// connection or call gives "error ".
std::string ask(uid_t uid, pid_t pid, int64_t megabytes) {
    int answer[2];
    if (::pipe(answer) != 0) std::abort();
    const pid_t client = ::fork();
    if (client == 0) {
        // This also closes the copy of a Keeper's pipe that the fork brought along.
        keepOnly({answer[1]});
        clients.become(uid);
        std::string text;
        auto connection = norvo::FanHelperClient::connect(clients.socket, 120);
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
    // Reaped only after the pipe was read to its end, so a long answer cannot leave the client
    // stuck in its write. The hook then runs with this client gone.
    reap(client);
    if (requestHook) requestHook(whatAsked(uid, pid, megabytes));
    return text;
}

std::string whatAsked(uid_t uid, pid_t pid, int64_t megabytes) {
    return "uid " + std::to_string(uid) + " asks " + std::to_string(megabytes) + " MB for pid " + std::to_string(pid);
}

void expectAnswer(uid_t uid, pid_t pid, int64_t megabytes, const std::string& expected) {
    checkEqual(ask(uid, pid, megabytes), expected, whatAsked(uid, pid, megabytes));
}

void setAndChange(pid_t pid, const std::string& cgroup) {
    expectAnswer(userA, pid, 2048, "true ");
    checkCeiling(pid, cgroup, 2048, "the limited process");
    // With swap allowed, memory over the ceiling could be moved out instead of being refused.
    checkEqual(cgroupFile(cgroupOf(pid), "memory.swap.max"), "0", "memory.swap.max of its ceiling");
    expectAnswer(userA, pid, 3072, "true ");
    // Raising the ceiling must keep the process in the same cgroup; the accepted range, 3008 to
    // 3072 MiB, leaves out the old value.
    checkCeiling(pid, cgroup, 3072, "the process after a change");
}

Keeper::Keeper(uid_t uid) {
    int hold[2], ready[2];
    if (::pipe(hold) != 0 || ::pipe(ready) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
        keepOnly({hold[0], ready[1]});
        clients.become(uid);
        // A status request, so that the connection is known to the helper once reported.
        auto connection = norvo::FanHelperClient::connect(clients.socket, 120);
        const char byte = connection && (*connection)->status() ? 1 : 0;
        if (::write(ready[1], &byte, 1) != 1) _exit(1);
        char end = 0;
        // Nothing is ever written to this pipe: the read returns once the Keeper closes its end or
        // the checking process dies, and the connection stays open until then.
        while (::read(hold[0], &end, 1) > 0) {
        }
        _exit(0);
    }
    ::close(hold[0]);
    ::close(ready[1]);
    hold_ = hold[1];
    char byte = 0;
    // Waiting for the byte means that requests made after the constructor find this client already
    // connected.
    check(::read(ready[0], &byte, 1) == 1 && byte == 1, "a client of uid " + std::to_string(uid) + " stays connected");
    ::close(ready[0]);
}

Keeper::~Keeper() { leave(); }

void Keeper::leave() {
    // A second call does nothing, so the destructor may follow an explicit leave. The pipe is
    // closed before the wait, because the client ends only at the pipe's end; after the wait its
    // connection is closed too.
    if (pid_ < 0) return;
    ::close(hold_);
    reap(pid_);
    pid_ = -1;
}

}  // namespace vmcheck
