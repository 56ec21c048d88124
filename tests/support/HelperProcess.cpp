/*
 * Starts the helper executable as a child process with a chosen environment, limits and
 * privileges, and follows it to its end. The constructor prepares strings and lists first, then
 * forks; the child applies the confinement step by step and executes the program, telling of a
 * failed step by exit status 125, 126 or 127, which state() puts into words. The pid and the
 * stored status are what the other methods share: running() reaps the child and records how it
 * ended, and wait(), state() and the destructor rely on it. Dropping to another user also happens
 * in forked children, so the test process keeps its own privileges.
 */
#include "tests/support/HelperProcess.hpp"
#include "tests/support/TempFolder.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Json.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Platform/LocalSocket.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <algorithm>
#include <linux/capability.h>
#include <map>
#include <set>
#include <sstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace norvo::testing {

using namespace std::chrono_literals;

// Without the variable the path is relative, so it then holds only from the folder that contains
// the helper.
std::string helperPath() {
    const char* folder = std::getenv("NORVO_TEST_BINARY_DIR");
    return std::string(folder ? folder : ".") + "/KestuNorvoFanHelper";
}

namespace {

// The first parent_path drops the file name, the next two drop "support" and "tests".
std::filesystem::path sourceFolder() { return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path(); }

// The kernel's capabilities by the names that systemd units use.
const std::map<std::string, int>& capabilityNumbers() {
// #name takes the argument before it is expanded, so the text stays "CAP_CHOWN" while the second
// member becomes its number.
#define NORVO_CAPABILITY(name) {#name, name}
    static const std::map<std::string, int> numbers = {
        NORVO_CAPABILITY(CAP_CHOWN), NORVO_CAPABILITY(CAP_DAC_OVERRIDE), NORVO_CAPABILITY(CAP_DAC_READ_SEARCH),
        NORVO_CAPABILITY(CAP_FOWNER), NORVO_CAPABILITY(CAP_FSETID), NORVO_CAPABILITY(CAP_KILL),
        NORVO_CAPABILITY(CAP_SETGID), NORVO_CAPABILITY(CAP_SETUID), NORVO_CAPABILITY(CAP_SETPCAP),
        NORVO_CAPABILITY(CAP_LINUX_IMMUTABLE), NORVO_CAPABILITY(CAP_NET_BIND_SERVICE),
        NORVO_CAPABILITY(CAP_NET_BROADCAST), NORVO_CAPABILITY(CAP_NET_ADMIN), NORVO_CAPABILITY(CAP_NET_RAW),
        NORVO_CAPABILITY(CAP_IPC_LOCK), NORVO_CAPABILITY(CAP_IPC_OWNER), NORVO_CAPABILITY(CAP_SYS_MODULE),
        NORVO_CAPABILITY(CAP_SYS_RAWIO), NORVO_CAPABILITY(CAP_SYS_CHROOT), NORVO_CAPABILITY(CAP_SYS_PTRACE),
        NORVO_CAPABILITY(CAP_SYS_PACCT), NORVO_CAPABILITY(CAP_SYS_ADMIN), NORVO_CAPABILITY(CAP_SYS_BOOT),
        NORVO_CAPABILITY(CAP_SYS_NICE), NORVO_CAPABILITY(CAP_SYS_RESOURCE), NORVO_CAPABILITY(CAP_SYS_TIME),
        NORVO_CAPABILITY(CAP_SYS_TTY_CONFIG), NORVO_CAPABILITY(CAP_MKNOD), NORVO_CAPABILITY(CAP_LEASE),
        NORVO_CAPABILITY(CAP_AUDIT_WRITE), NORVO_CAPABILITY(CAP_AUDIT_CONTROL), NORVO_CAPABILITY(CAP_SETFCAP),
        NORVO_CAPABILITY(CAP_MAC_OVERRIDE), NORVO_CAPABILITY(CAP_MAC_ADMIN), NORVO_CAPABILITY(CAP_SYSLOG),
        NORVO_CAPABILITY(CAP_WAKE_ALARM), NORVO_CAPABILITY(CAP_BLOCK_SUSPEND), NORVO_CAPABILITY(CAP_AUDIT_READ),
    };
#undef NORVO_CAPABILITY
    return numbers;
}

// The highest capability number this kernel knows.
int lastCapability() {
    // The running kernel may know more or fewer capabilities than the headers of the build, whose
    // CAP_LAST_CAP serves only when the file cannot be read.
    const auto text = readFile("/proc/sys/kernel/cap_last_cap");
    return text ? std::atoi(text->c_str()) : CAP_LAST_CAP;
}

}  // namespace

std::expected<Confinement, std::string> unitRestrictions() {
    const auto unit = sourceFolder() / "packaging" / "com.plend.KestuNorvo.FanHelper.service.in";
    const auto text = readFile(unit);
    if (!text) return std::unexpected("cannot read " + unit.string());
    Confinement confined;
    std::set<std::string> found;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        // Section headings such as "[Service]" have no equals sign and are passed over here with
        // comments and blank lines.
        if (line.starts_with("#") || equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        const std::string value(trimmed(std::string_view(line).substr(equals + 1), asciiWhitespace));
        if (key == "NoNewPrivileges") {
            confined.noNewPrivileges = value == "yes" || value == "true";
        } else if (key == "UMask") {
            // Masks are written in octal: "0077" becomes 63.
            confined.umask = static_cast<mode_t>(std::stoul(value, nullptr, 8));
        } else if (key == "CapabilityBoundingSet") {
            // A leading "~" names the capabilities to remove; read as a list to keep, it would
            // turn the restriction round.
            if (value.starts_with("~")) return std::unexpected("a bounding set by exclusion (" + value + ") is not read here");
            std::vector<int> kept;
            for (const auto name : splitDroppingEmpty(value, ' ')) {
                const auto number = capabilityNumbers().find(std::string(name));
                if (number == capabilityNumbers().end()) return std::unexpected("unknown capability " + std::string(name));
                kept.push_back(number->second);
            }
            // An empty value stores an empty list, which differs from no list: the constructor
            // then drops every capability.
            confined.capabilities = kept;
        } else {
            // Skips the insert below, so that only the three keys handled above count as found.
            continue;
        }
        found.insert(key);
    }
    // A restriction gone from the unit is an error, or tests would run less confined without
    // anyone noticing.
    for (const char* key : {"NoNewPrivileges", "UMask", "CapabilityBoundingSet"})
        if (!found.contains(key)) return std::unexpected(std::string(key) + "= is not in " + unit.string());
    return confined;
}

// Answers an empty string when the table cannot be parsed or written back.
std::string unlockedTable() {
    const auto shipped = sourceFolder() / "packaging" / "emulated-smc.json";
    auto table = parseJson(readFile(shipped).value_or(""));
    if (!table) return "";
    for (auto& [name, key] : (*table)["keys"].items()) key.erase("needsFtst");
    return writeJson(*table).value_or("");
}

HelperProcess::HelperProcess(const Env& settings, const std::filesystem::path& log, int listening, Confinement confined) {
    // Left out of the inherited environment, so that the helper sees these only when the settings
    // or the handover below supply them.
    const std::set<std::string> replaced = {"KSTNORVO_SMC", "KSTNORVO_HELPER_SOCKET", "KSTNORVO_HELPER_STDERR",
                                            "KSTNORVO_HELPER_CLIENT_EXE", "KSTNORVO_HELPER_CLIENT_UIDS",
                                            "LISTEN_PID", "LISTEN_FDS"};
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (!replaced.contains(text.substr(0, text.find('=')))) environment_.push_back(text);
    }
    for (const auto& [name, value] : settings) environment_.push_back(name + "=" + value);
    if (listening >= 0) {
        // LISTEN_FDS counts descriptors from 3, which is where the child puts the socket.
        // LISTEN_PID must stay the last entry, because pidSlot is found as the one before the
        // closing null.
        environment_.push_back("LISTEN_FDS=1");
        environment_.push_back("LISTEN_PID=" + std::string(12, ' '));  // filled in by the child
    }
    std::vector<char*> envp;
    // These pointers lead into the strings of environment_, which must not grow or change from
    // here until the child has called execve.
    for (auto& text : environment_) envp.push_back(text.data());
    envp.push_back(nullptr);
    const std::string program = confined.program.value_or(helperPath());
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const std::string cannotRun = "cannot run " + program + "\n";  // made before the fork: the child only writes
    // Opened before the child changes its user, so the helper can write to a log that its own uid
    // could not open. Only the copy on stderr outlives execve.
    const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    char* pidSlot = listening >= 0 ? envp[envp.size() - 2] + std::strlen("LISTEN_PID=") : nullptr;
    // Worked out before the fork, so that the child only makes system calls.
    std::vector<int> dropped;
    // With only CAP_CHOWN (0) kept and 40 as the last capability, 1 to 40 are dropped.
    if (confined.capabilities)
        for (int capability = 0; capability <= lastCapability(); ++capability)
            if (std::find(confined.capabilities->begin(), confined.capabilities->end(), capability) ==
                confined.capabilities->end())
                dropped.push_back(capability);
    // Where nothing answers at /dev/log there is nothing to cover, and the child then needs no
    // mount namespace.
    const bool coverSystemLog = confined.withoutSystemLog && LocalSocket::reachable("/dev/log");

    pid_ = ::fork();
    if (pid_ == 0) {
        // The pid is known only after the fork, and execve keeps it. The child writes to its own
        // copy of the memory, so the parent's string keeps its spaces.
        if (pidSlot) {  // this child's pid, written without allocating
            char digits[12];
            int count = 0;
            // Digits come out last first: 4021 is stored as 1, 2, 0, 4 and copied backwards.
            for (pid_t pid = ::getpid(); pid > 0; pid /= 10) digits[count++] = static_cast<char>('0' + pid % 10);
            for (int i = 0; i < count; ++i) pidSlot[i] = digits[count - 1 - i];
            pidSlot[count] = '\0';
            // dup2 onto itself would keep close-on-exec: clear it by hand then.
            if (listening == 3 ? ::fcntl(3, F_SETFD, 0) < 0 : ::dup2(listening, 3) < 0) ::_exit(126);
        }
        ::dup2(output, STDERR_FILENO);
        if (confined.processes) {
            // Soft and hard limit are the same, so an unprivileged helper cannot raise it again.
            const rlimit limit{*confined.processes, *confined.processes};
            if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(125);
        }
        if (confined.files) {
            const rlimit limit{*confined.files, *confined.files};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
        }
        // The mounts are made private before the bind, or covering /dev/log could spread to the
        // machine. This needs root, so it precedes the change of user.
        if (coverSystemLog &&
            (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr) != 0))
            ::_exit(125);
        // This narrows what execve can grant; the capabilities held now remain, so the setuid
        // below works even when CAP_SETUID is dropped here.
        for (const int capability : dropped)
            if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) ::_exit(125);
        if (confined.umask) ::umask(*confined.umask);
        if (confined.noNewPrivileges && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(125);
        // Groups go first: once the uid is no longer root's, the process may not change them.
        if (confined.uid && (::setgroups(0, nullptr) != 0 || ::setgid(0) != 0 || ::setuid(*confined.uid) != 0))
            ::_exit(125);
        ::execve(argv[0], argv, envp.data());
        // Reached only when execve failed.
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, cannotRun.data(), cannotRun.size());
        ::_exit(127);
    }
    ::close(output);
}

HelperProcess::~HelperProcess() {
    // Once a status is stored the pid has been reaped and may belong to another process, so it
    // must not be signalled.
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGTERM);
    // Tests whether the child has ended, not how: an optional holding 0 is true as well.
    if (wait()) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::optional<int> HelperProcess::wait() {
    // 2000 rounds of 5 ms make the 10 s; a child that has already ended costs no sleep.
    for (int i = 0; i < 2000 && running(); ++i) std::this_thread::sleep_for(5ms);
    return status_;
}

bool HelperProcess::running() {
    int status = 0;
    if (status_ || pid_ <= 0) return false;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    // Death by signal 15 is stored as 143, from which state() subtracts 128 again.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

std::string HelperProcess::state() {
    if (running()) return "running";
    // With running() false and no status stored, only a failed fork is left.
    if (!status_) return "never started";
    switch (*status_) {
    case 125: return "exit status 125 (its limits, restrictions or user could not be set)";
    case 126: return "exit status 126 (the socket could not be handed over)";
    case 127: return "exit status 127 (the program could not be run)";
    default: return *status_ > 128 ? "ended by signal " + std::to_string(*status_ - 128)
                                   : "exit status " + std::to_string(*status_);
    }
}

ReachableCopy::ReachableCopy(const std::filesystem::path& program, uint32_t uid) {
    const auto base = testFolderBase(&why_);
    if (!base) return;
    // mkdtemp writes the chosen name over the X's, so it needs a writable string.
    std::string pattern = (*base / "norvo-program-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        why_ = "no temporary folder for a copy of " + program.string() + ": " + std::strerror(errno);
        return;
    }
    // Set before copying, so that the destructor removes the folder even when a later step fails.
    folder_ = pattern;
    const auto copy = folder_ / program.filename();
    std::error_code error;
    std::filesystem::copy_file(program, copy, error);
    // mkdtemp creates the folder with mode 0700, which would keep the other user out.
    if (error || ::chmod(folder_.c_str(), 0755) != 0 || ::chmod(copy.c_str(), 0755) != 0) {
        why_ = "cannot copy " + program.string() + " to " + folder_.string() + ": " + error.message();
        return;
    }
    // As the user itself: every folder on the way must let it through.
    const pid_t child = ::fork();
    if (child == 0) {
        // access checks the real uid, which setuid changes too when root calls it.
        const bool runnable = ::setgroups(0, nullptr) == 0 && ::setgid(0) == 0 && ::setuid(uid) == 0 &&
                              ::access(copy.c_str(), X_OK) == 0;
        ::_exit(runnable ? 0 : 1);
    }
    int status = 1;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why_ = "uid " + std::to_string(uid) + " cannot run " + copy.string() + " (a folder on the way is closed to it)";
        return;
    }
    // Set only after every check has passed, so a path always means a copy the user could run.
    path_ = copy.string();
}

ReachableCopy::~ReachableCopy() {
    std::error_code error;
    // The error code keeps remove_all from throwing out of a destructor.
    if (!folder_.empty()) std::filesystem::remove_all(folder_, error);
}

std::vector<std::string> asUser(uint32_t uid, const std::function<std::vector<std::string>()>& body) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {"pipe failed"};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        std::string out;
        // A failed drop comes back as an ordinary line, and the body is not run.
        if (::setgroups(0, nullptr) != 0 || ::setgid(0) != 0 || ::setuid(uid) != 0) out = "setuid failed\n";
        else
            for (const auto& line : body()) out += line + "\n";
        [[maybe_unused]] const auto written = ::write(ends[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string all;
    char buffer[4096];
    // Ends when the last write end closes, hence the close above. Reading comes before waitpid,
    // since a child with more output than the pipe holds would otherwise block for good.
    for (ssize_t count; (count = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        all.append(buffer, static_cast<std::size_t>(count));
    ::close(ends[0]);
    ::waitpid(child, nullptr, 0);
    std::vector<std::string> lines;
    // "a\nb\n" gives "a" and "b"; an element that itself contains a newline comes back as several
    // lines.
    for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(all.substr(start, end - start));
    return lines;
}

}  // namespace norvo::testing
