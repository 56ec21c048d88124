// The real helper executable on the emulated controller, driven through the client.
#include "NorvoCore/Fans/FanHelperClient.hpp"
#include "NorvoCore/Fans/FanHelperProtocol.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Json.hpp"
#include "NorvoCore/Platform/Bounded.hpp"
#include "NorvoCore/Platform/LocalSocket.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"
#include "tests/support/HelperProcess.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Starts the helper as a process of its own on a key table in a temporary folder, talks to it over
// its local socket, and checks its replies, its log, its exit status and what /proc shows of it.
// The fixture holds the paths the tests share: a test starts a Helper, usually with settings(),
// waits in connect() until the socket answers, and then sends requests. Clients of other users run
// in child processes through asUser, which needs root, so those tests are skipped without it. The
// load tests first measure how fast the helper answers undisturbed and hold it to a multiple of
// that under strain.
extern char** environ;

namespace norvo {
namespace {

using testing::TempFolder;
using namespace std::chrono_literals;
using Answer = FanHelperClient::Answer;
using testing::Env;

// Neither may be 0: the helper answers a request for a memory ceiling from root with a refusal of
// its own, which would hide the checks meant for ordinary users.
constexpr uint32_t allowedUid = 4242;
constexpr uint32_t strangerUid = 4243;

using testing::asUser;
using testing::Confinement;
using testing::unlockedTable;
using Helper = testing::HelperProcess;

// GoogleTest builds a new fixture for each test, so sockets, tables and logs of different tests
// never meet. A Helper is a local variable of the test and therefore ends before the folder is
// removed.
class HelperEndToEnd : public ::testing::Test {
protected:
    HelperEndToEnd() {
        // Unprivileged children reach the socket through their group (root's, kept on purpose).
        ::chmod(folder.path().c_str(), 0750);
        table = folder.write("smc.json", unlockedTable());
    }

    // The common settings come first and the test's own follow. Tests that must leave one of the
    // three out, or use another socket, build their list themselves.
    Env settings(Env more = {}) const {
        Env all = {{"KSTNORVO_SMC", table.string()}, {"KSTNORVO_HELPER_SOCKET", socket}, {"KSTNORVO_HELPER_STDERR", "1"}};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }

    // A client once the helper listens.
    std::unique_ptr<FanHelperClient> connect(Helper& helper) {
        // Up to 2000 tries, 5 ms apart, give a slow machine ten seconds or more. The check that
        // the helper still runs ends the wait at once when it failed to start.
        for (int i = 0; i < 2000 && helper.running(); ++i) {
            if (auto client = FanHelperClient::connect(socket, 30)) return std::move(*client);
            std::this_thread::sleep_for(5ms);
        }
        // ADD_FAILURE records the failure but does not stop the test, so a caller has to assert
        // the returned pointer before using it.
        ADD_FAILURE() << "the helper never listened (" << helper.state() << "): " << log();
        return nullptr;
    }

    std::string log() const { return readFile(logFile).value_or(""); }

    // Puts an answer into one string so that a single comparison covers everything: "error: " for
    // a request that got no answer, "true " or "false " for the helper's own verdict, then its
    // text.
    static std::string shown(const std::expected<Answer, std::string>& answer) {
        if (!answer) return "error: " + answer.error();
        return std::string(answer->success ? "true " : "false ") + answer->text;
    }

    // Has to stay the first member: the initial values of socket and logFile are built from it,
    // and members are initialized in the order of their declaration.
    TempFolder folder;
    std::filesystem::path table;
    std::string socket = (folder / "helper.sock").string();
    std::filesystem::path logFile = folder / "helper.log";
};

TEST_F(HelperEndToEnd, StatusManualAndAutomatic) {
    Helper helper(settings(), logFile);
    const auto client = connect(helper);
    ASSERT_TRUE(client);

    const auto status = client->status();
    ASSERT_TRUE(status) << status.error();
    // Compared as text, so the order of the keys and the version count as well as the values. Both
    // fans start out automatic with a target equal to their speed.
    EXPECT_EQ(*status, R"({"fans":[{"id":0,"manual":false,"max":6000,"min":1200,"rpm":1850,"target":1850},)"
                       R"({"id":1,"manual":false,"max":6500,"min":1200,"rpm":1920,"target":1920}],"ftst":0,"version":"1.4"})");

    EXPECT_EQ(shown(client->setFan(0, "manual", 3000)), "true fan 0: 3000 rpm");
    auto fans = parseJson(client->status().value_or(""));
    ASSERT_TRUE(fans);
    EXPECT_EQ((*fans)["fans"][0]["manual"], true);
    EXPECT_EQ((*fans)["fans"][0]["target"], 3000);

    // The reply to auto names no speed, so the 0 passed along leaves no trace in it.
    EXPECT_EQ(shown(client->setFan(0, "auto", 0)), "true fan 0: auto");
    fans = parseJson(client->status().value_or(""));
    ASSERT_TRUE(fans);
    EXPECT_EQ((*fans)["fans"][0]["manual"], false);
    EXPECT_EQ(client->resetAll(), true);
    EXPECT_TRUE(client->heartbeat());
    EXPECT_TRUE(client->status());

    const auto lines = log();
    EXPECT_NE(lines.find("fans: fan helper started, 2 fan(s)\n"), std::string::npos) << lines;
    // 3000 lies between fan 0's 1200 and 6000, so the speed set and the speed asked for are the
    // same in this line.
    EXPECT_NE(lines.find("fans: fan 0 manual 3000 rpm (asked 3000)\n"), std::string::npos) << lines;
}

TEST_F(HelperEndToEnd, MalformedLineGetsAnErrorAndChangesNothing) {
    Helper helper(settings(), logFile);
    const auto client = connect(helper);
    ASSERT_TRUE(client);
    // exchange sends the line as it stands. The client's own calls pass all three arguments, so
    // this reply could not be provoked through setFan.
    EXPECT_EQ(client->exchange("{\"call\":\"setFan:mode:rpm:reply:\",\"args\":[0,\"manual\"]}"),
              R"({"error":"setFan:mode:rpm:reply: takes 3 argument(s), not 2"})");
    EXPECT_EQ(client->exchange("not json"), R"({"error":"not a JSON text"})");
    // Asked over the same connection: the two errors above must neither close it nor leave fan 0
    // manual.
    const auto fans = parseJson(client->status().value_or(""));
    ASSERT_TRUE(fans);
    EXPECT_EQ((*fans)["fans"][0]["manual"], false);
}

TEST_F(HelperEndToEnd, CeilingRequestsAndPeersByUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start children as other users";
    // 0 is in the list because this program runs as root and needs a connection of its own, beside
    // the child that runs as allowedUid.
    Helper helper(settings({{"KSTNORVO_HELPER_CLIENT_UIDS", "0," + std::to_string(allowedUid)}}), logFile);
    const auto root = connect(helper);
    ASSERT_TRUE(root);
    // Root may connect and ask for the status, but not set a ceiling: being an allowed client does
    // not settle every request.
    EXPECT_EQ(shown(root->setMemoryLimit(::getpid(), 4096)), "false caller unknown or root (uid 0)");

    const auto socketPath = socket;
    const auto answers = asUser(allowedUid, [&] {
        auto client = FanHelperClient::connect(socketPath, 30);
        if (!client) return std::vector<std::string>{"error: " + client.error()};
        // Each request fails a different check: an amount that is too small for the caller's own
        // process, a fair amount for a process of root, and a process number above any that Linux
        // gives out. The amounts of the last two have to be acceptable, or the first check would
        // answer for them too.
        return std::vector<std::string>{
            shown((*client)->setMemoryLimit(::getpid(), 512)),
            shown((*client)->setMemoryLimit(1, 4096)),
            shown((*client)->setMemoryLimit(std::numeric_limits<int32_t>::max(), 4096)),
        };
    });
    EXPECT_EQ(answers, (std::vector<std::string>{"false ceiling under 1 GB",
                                                 "false process of uid 0, caller uid " + std::to_string(allowedUid),
                                                 "false process gone"}));

    const auto stranger = asUser(strangerUid, [&] {
        auto client = FanHelperClient::connect(socketPath, 30);
        if (!client) return std::vector<std::string>{"error: " + client.error()};
        const auto status = (*client)->status();
        return std::vector<std::string>{status ? *status : "error: " + status.error()};
    });
    // The stranger gets no reason over the socket, just a closed connection; the reason goes to
    // the log.
    EXPECT_EQ(stranger, std::vector<std::string>{"error: the helper closed the connection"});
    EXPECT_TRUE(root->status());  // the helper serves on
    // The request for 512 MB was refused and is in the log all the same.
    EXPECT_NE(log().find("memory ceiling 512 MB for pid "), std::string::npos);
}

TEST_F(HelperEndToEnd, PeerWithoutAllowedExecutableOrUserIsRefused) {
    Helper helper(settings({{"KSTNORVO_HELPER_CLIENT_EXE", "/nowhere/KestuNorvo"}}), logFile);
    std::unique_ptr<FanHelperClient> client;
    // Connecting succeeds even for a peer that will be refused, because the kernel completes the
    // connection before the helper looks at who is calling. The refusal therefore shows at the
    // first request, not here.
    for (int i = 0; i < 2000 && helper.running() && !client; ++i) {
        if (auto connected = FanHelperClient::connect(socket, 30)) client = std::move(*connected);
        else std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(client) << helper.state() << ": " << log();
    const auto status = client->status();
    // Must stop the test if there is a value: error() may be called only on a result without one.
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "the helper closed the connection");
}

TEST_F(HelperEndToEnd, ServesASocketHandedOverBySystemd) {
    // The socket exists and listens before the helper starts, as it would under systemd, and the
    // test keeps its own descriptor open while the helper runs.
    auto listening = LocalSocket::listen(socket, 0660);
    ASSERT_TRUE(listening) << listening.error();
    Helper helper(settings(), logFile, listening->get());
    const auto client = connect(helper);
    ASSERT_TRUE(client);
    // This is the real check. Connecting would succeed without any help from the helper, since
    // this program's own socket is already listening; a reply needs someone to accept the
    // connection.
    EXPECT_TRUE(client->status()) << log();
}

TEST_F(HelperEndToEnd, ExitsWithStatus1WithoutAController) {
    struct Case {
        Env settings;
        std::string reason;
    };
    // The first case names no key table at all, the second names a file that does not exist. The
    // reason in the log has to tell the two apart.
    const Case cases[] = {
        {{{"KSTNORVO_HELPER_SOCKET", socket}, {"KSTNORVO_HELPER_STDERR", "1"}}, "no AppleSMC on this machine (KSTNORVO_SMC names no key table)"},
        {{{"KSTNORVO_HELPER_SOCKET", socket}, {"KSTNORVO_HELPER_STDERR", "1"}, {"KSTNORVO_SMC", (folder / "missing.json").string()}},
         (folder / "missing.json").string()},
    };
    for (const auto& c : cases) {
        Helper helper(c.settings, logFile);
        EXPECT_EQ(helper.wait(), 1);
        const auto lines = log();
        // rfind with position 0 can match only at the very start, so this asks whether the log
        // begins with the text, without searching the rest.
        EXPECT_EQ(lines.rfind("error: fans: AppleSMC not available\nfans: ", 0), 0u) << lines;
        EXPECT_NE(lines.find(c.reason), std::string::npos) << lines;
        // No socket file may remain, or a client would find a path that nobody serves.
        EXPECT_FALSE(std::filesystem::exists(socket));
    }
}

TEST_F(HelperEndToEnd, WithoutAKeyTableOrASystemLogItSaysWhyOnStandardError) {
    // Without root the test can still run where nothing answers at /dev/log, since there is then
    // no system log to hide.
    if (::geteuid() != 0 && LocalSocket::reachable("/dev/log"))
        GTEST_SKIP() << "needs root to hide this machine's system log (/dev/log)";
    // Neither a key table nor "KSTNORVO_HELPER_STDERR": standard error is not a terminal either.
    Helper helper({{"KSTNORVO_HELPER_SOCKET", socket}}, logFile, -1, {.withoutSystemLog = true});
    EXPECT_EQ(helper.wait(), 1) << helper.state();
    const auto lines = log();
    // The reason must reach standard error although no setting asked for it; otherwise a start by
    // hand would end with status 1 and no explanation.
    EXPECT_EQ(lines.rfind("error: fans: AppleSMC not available\nfans: no AppleSMC on this machine", 0), 0u) << lines;
}

// Its arguments are read before anything starts, under settings with which it would serve:
// what it does not take (the version or the help beside anything else too) ends it with the
// usage line, and never serves.
TEST_F(HelperEndToEnd, PrintsItsVersionOrHelpAndRefusesAnyOtherArgument) {
    // Bounded::run below is handed no environment, so the settings go into this process's own for
    // as long as the test lasts. With them complete, a helper that overlooked an argument would
    // start serving and not fail for want of a controller.
    const testing::ScopedEnv controller("KSTNORVO_SMC", table.c_str());
    const testing::ScopedEnv listening("KSTNORVO_HELPER_SOCKET", socket.c_str());
    const testing::ScopedEnv logging("KSTNORVO_HELPER_STDERR", "1");
    const std::string usage = "usage: KestuNorvoFanHelper [--version | --help]\n";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string output, errors;  // the output's first line
    };
    // Unknown arguments are reported before misplaced ones: "--version --bogus" complains of
    // --bogus, while "--version --version" has nothing unknown and names the first argument. Of
    // two unknown ones the first is named, even when it is empty.
    const Case cases[] = {
        {{"--version"}, 0, "KestuNorvoFanHelper " NORVO_VERSION "\n", ""},
        {{"--foreground", "--version"}, 2, "", "KestuNorvoFanHelper: unknown argument \"--foreground\"\n" + usage},
        {{"--version", "--bogus"}, 2, "", "KestuNorvoFanHelper: unknown argument \"--bogus\"\n" + usage},
        {{"--version", "--version"}, 2, "", "KestuNorvoFanHelper: --version takes no other argument\n" + usage},
        {{"--help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{"-h", "--version"}, 2, "", "KestuNorvoFanHelper: -h takes no other argument\n" + usage},
        {{"--help", "--help"}, 2, "", "KestuNorvoFanHelper: --help takes no other argument\n" + usage},
        {{"--help", "x"}, 2, "", "KestuNorvoFanHelper: unknown argument \"x\"\n" + usage},
        {{"--foreground", "--help"}, 2, "", "KestuNorvoFanHelper: unknown argument \"--foreground\"\n" + usage},
        {{"--foreground"}, 2, "", "KestuNorvoFanHelper: unknown argument \"--foreground\"\n" + usage},
        {{"-V"}, 2, "", "KestuNorvoFanHelper: unknown argument \"-V\"\n" + usage},
        {{"--version=1"}, 2, "", "KestuNorvoFanHelper: unknown argument \"--version=1\"\n" + usage},
        {{"", "--help=no"}, 2, "", "KestuNorvoFanHelper: unknown argument \"\"\n" + usage},
    };
    for (const auto& c : cases) {
        const auto ran = Bounded::run(testing::helperPath(), c.arguments, 20);
        const std::string output(ran.output.begin(), ran.output.end()), errors(ran.errors.begin(), ran.errors.end());
        const std::string named = c.arguments.front() + (c.arguments.size() > 1 ? " " + c.arguments[1] : "");
        EXPECT_EQ(ran.status, c.status) << named << ": " << errors;
        // With no output find gives npos, and adding 1 wraps it to 0, so the first line is empty
        // as the refused cases expect. For --help this leaves the usage line and drops whatever
        // follows.
        EXPECT_EQ(output.substr(0, output.find('\n') + 1), c.output) << named;
        EXPECT_EQ(errors, c.errors) << named;
        EXPECT_FALSE(std::filesystem::exists(socket)) << named;
    }
}

// ---- Under the restrictions of its service unit -------------------------------------------

// A line of the helper's /proc/<pid>/status ("CapBnd", "NoNewPrivs", "Umask"), as written there.
std::string statusText(pid_t pid, const std::string& name) {
    const auto text = readFile("/proc/" + std::to_string(pid) + "/status").value_or("");
    // The newline in front and the colon behind make the name match a whole field, not a part of
    // another. The very first line of the file has no newline before it and cannot be found this
    // way.
    const auto at = text.find("\n" + name + ":");
    if (at == std::string::npos) return "";
    // Steps over the newline, the name and the colon, then over the blanks: from "Umask:", a tab
    // and "0022" it returns "0022".
    const auto start = text.find_first_not_of(" \t", at + name.size() + 2);
    return text.substr(start, text.find('\n', start) - start);
}

TEST_F(HelperEndToEnd, ServesItsClientsUnderTheRestrictionsOfItsUnit) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop capabilities and start children as other users";
    const auto confined = testing::unitRestrictions();
    ASSERT_TRUE(confined) << confined.error();
    // The clients are children of this program: the helper must read their executable
    // across users, as it reads the monitor app's.
    const auto self = ProcFS::executablePath(::getpid());
    ASSERT_TRUE(self);
    // Names this program as the trusted executable, which is what its child processes run as well,
    // whatever their user.
    Helper helper(settings({{"KSTNORVO_HELPER_CLIENT_EXE", *self}}), logFile, -1, *confined);
    const auto root = connect(helper);
    ASSERT_TRUE(root);

    // The unit's set, less what this machine withholds from every process already.
    uint64_t bounding = 0;
    // One bit for each capability number: capability 5 sets bit 5, or hexadecimal 20. This is how
    // the kernel writes the set in CapBnd.
    for (const int capability : *confined->capabilities) bounding |= uint64_t{1} << capability;
    // A process cannot gain a capability that its parent's bounding set lacks. Inside a container
    // this program may already be missing some, and the unit's full set would then never match.
    bounding &= std::strtoull(statusText(::getpid(), "CapBnd").c_str(), nullptr, 16);
    char expected[17];
    // CapBnd is always 16 lower-case hexadecimal digits with leading zeros, so the number is
    // written the same way and compared as text; the 17th character is the terminator.
    std::snprintf(expected, sizeof expected, "%016llx", static_cast<unsigned long long>(bounding));
    EXPECT_EQ(statusText(helper.pid(), "CapBnd"), expected);
    EXPECT_EQ(statusText(helper.pid(), "NoNewPrivs"), confined->noNewPrivileges ? "1" : "0");
    char mask[5];
    // Four octal digits with a leading zero, the way the kernel writes Umask: a mask of 077 is
    // "0077".
    std::snprintf(mask, sizeof mask, "%04o", static_cast<unsigned>(*confined->umask));
    EXPECT_EQ(statusText(helper.pid(), "Umask"), mask);

    const auto socketPath = socket;
    const auto answers = asUser(allowedUid, [&] {
        auto client = FanHelperClient::connect(socketPath, 30);
        if (!client) return std::vector<std::string>{"error: " + client.error()};
        const auto status = (*client)->status();
        return std::vector<std::string>{
            status ? "status" : "error: " + status.error(),
            shown((*client)->setFan(0, "manual", 3000)),
            shown((*client)->setMemoryLimit(::getpid(), 512)),
            shown((*client)->setMemoryLimit(1, 4096)),
        };
    });
    // The refusal for process 1 names its owner, so the helper could still look at processes of
    // other users with the few capabilities it has left.
    EXPECT_EQ(answers, (std::vector<std::string>{"status", "true fan 0: 3000 rpm", "false ceiling under 1 GB",
                                                 "false process of uid 0, caller uid " + std::to_string(allowedUid)}))
        << log();
    EXPECT_TRUE(helper.running());
}

TEST_F(HelperEndToEnd, ARefusedClientLeavesOneLineWithItsUidAndTheReason) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start children as other users";
    // Only root is let in, which makes the stranger's user the reason for the refusal.
    Helper helper(settings({{"KSTNORVO_HELPER_CLIENT_UIDS", "0"}}), logFile);
    const auto root = connect(helper);
    ASSERT_TRUE(root);
    const auto socketPath = socket;
    const auto stranger = asUser(strangerUid, [&] {
        auto client = FanHelperClient::connect(socketPath, 30);
        if (!client) return std::vector<std::string>{"error: " + client.error()};
        const auto status = (*client)->status();
        // The child sends back its process number, because the log line names it and the parent
        // cannot know it otherwise.
        return std::vector<std::string>{std::to_string(::getpid()), status ? *status : "error: " + status.error()};
    });
    ASSERT_EQ(stranger.size(), 2u);
    EXPECT_EQ(stranger[1], "error: the helper closed the connection");
    EXPECT_TRUE(root->status());  // after the refusal: its line is written by now
    // The child is a copy of this process and so has the same executable path, which the parent
    // can look up for itself.
    const std::string line = "fans: connection refused: uid " + std::to_string(strangerUid) + ", pid " + stranger[0] +
                             ", executable " + ProcFS::executablePath(::getpid()).value_or("?") + ": user not allowed\n";
    const auto lines = log();
    EXPECT_NE(lines.find(line), std::string::npos) << lines;
    // The first and the last occurrence are at the same place, so the refusal was logged exactly
    // once.
    EXPECT_EQ(lines.find("connection refused"), lines.rfind("connection refused")) << lines;
}

// Ten refused clients, then SIGTERM within the minute of their refusals: five lines, and
// the count of the other five before the helper ends.
TEST_F(HelperEndToEnd, StoppedInsideARefusalWindowItLogsTheCountOfTheRefusalsNotYetTold) {
    // This program is no trusted executable.
    Helper helper(settings({{"KSTNORVO_HELPER_CLIENT_EXE", "/nowhere/KestuNorvo"}}), logFile);
    int refused = 0;
    // Every turn opens a connection, sends nothing and waits for the helper to close it. Waiting
    // keeps the refusals in sequence and makes sure that ten of them have really happened before
    // the signal.
    for (int i = 0; i < 2000 && helper.running() && refused < 10; ++i) {
        const auto connected = LocalSocket::connect(socket);
        if (!connected) {
            std::this_thread::sleep_for(5ms);  // not listening yet
            continue;
        }
        // Ends the wait after ten seconds if the helper leaves the connection open. recv then
        // returns -1, which is not counted as a refusal.
        const timeval patience{10, 0};
        ::setsockopt(connected->get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        char byte = 0;
        if (::recv(connected->get(), &byte, 1, 0) == 0) ++refused;
    }
    ASSERT_EQ(refused, 10) << helper.state() << ": " << log();
    ASSERT_EQ(::kill(helper.pid(), SIGTERM), 0);
    // SIGTERM is an orderly stop with status 0. It also has to write out the pending count, since
    // the minute's window will not close any more.
    EXPECT_EQ(helper.wait(), 0) << helper.state();
    const auto lines = log();
    std::size_t told = 0;
    // Counts the lines that give the reason; starting again one character further on keeps the
    // search from finding the same line twice.
    for (auto at = lines.find(": executable not trusted\n"); at != std::string::npos;
         at = lines.find(": executable not trusted\n", at + 1))
        ++told;
    EXPECT_EQ(told, 5u) << lines;
    EXPECT_NE(lines.find("fans: connection refused: 5 more not logged\n"), std::string::npos) << lines;
}

// ---- Under load and hostile clients ------------------------------------------------------

using Steady = std::chrono::steady_clock;

// The steady clock does not jump when the system time is set, which matters for tests that measure
// half a minute.
double secondsSince(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

// A number from the helper's /proc/<pid>/status ("Threads", "VmRSS" in kB).
std::optional<long> statusField(pid_t pid, const std::string& name) {
    // Nothing is returned when the process is gone or has no such field. strtol skips the blanks
    // and stops at the unit: "VmRSS:", a tab and "5120 kB" give 5120.
    const auto text = readFile("/proc/" + std::to_string(pid) + "/status");
    if (!text) return std::nullopt;
    const auto at = text->find("\n" + name + ":");
    if (at == std::string::npos) return std::nullopt;
    return std::strtol(text->c_str() + at + name.size() + 2, nullptr, 10);
}

std::size_t openDescriptors(pid_t pid) {
    std::error_code error;
    std::size_t count = 0;
    // Uses the calls that report through an error code, because the helper opens and closes
    // descriptors while they are counted. An error ends the count where it stands, at 0 if the
    // folder cannot be opened.
    for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && entry != end; entry.increment(error))
        ++count;
    return count;
}

// What the helper's descriptors lead to, for a failure's message.
std::string descriptorTargets(pid_t pid) {
    std::string targets;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && entry != end; entry.increment(error)) {
        // Kept apart from the loop's own error: a descriptor closed between the listing and this
        // read shows an empty target and does not end the list.
        std::error_code unreadable;
        targets += entry->path().filename().string() + " -> " +
                   std::filesystem::read_symlink(entry->path(), unreadable).string() + "\n";
    }
    return targets;
}

void sendAll(int socket, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        // send may take just a part, so the loop goes on from there. MSG_NOSIGNAL turns a write to
        // a closed connection into an error; without it SIGPIPE would end the whole test program.
        const auto count = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // Gives up silently: the tests using this expect that the helper may already have closed
        // the connection, and judge by what they read afterwards.
        if (count <= 0) return;
        sent += static_cast<std::size_t>(count);
    }
}

// A fresh client's status request, and how long it took from connecting to the reply.
std::pair<std::expected<std::string, std::string>, double> timedStatus(const std::string& socket) {
    // Started before connecting, so time spent waiting to be accepted counts too. A failure also
    // carries its duration.
    const auto start = Steady::now();
    auto client = FanHelperClient::connect(socket, 10);
    if (!client) return {std::unexpected(client.error()), secondsSince(start)};
    auto status = (*client)->status();
    return {std::move(status), secondsSince(start)};
}

// How long a status request may take while the helper is under a test's strain: ten
// times the slowest of five made just before, on this machine as busy as it is now, and
// a second at least. One held up behind the strain waits for its client's time-out (10 s).
double promptWithin(const std::string& socket) {
    double slowest = 0;
    // Has to run before the strain begins, or the strain would raise its own limit. Five requests
    // of at most 0.02 s give the floor of 1 s; a slowest one of 0.3 s gives 3 s.
    for (int request = 0; request < 5; ++request) slowest = std::max(slowest, timedStatus(socket).second);
    return std::max(1.0, 10 * slowest);
}

// No value means that the state is unknown, because the request failed or the reply was no JSON.
// Callers must not take that for automatic.
std::optional<bool> fanManual(const std::expected<std::string, std::string>& status, int fan) {
    if (!status) return std::nullopt;
    const auto parsed = parseJson(*status);
    if (!parsed) return std::nullopt;
    return (*parsed)["fans"][static_cast<std::size_t>(fan)]["manual"].get<bool>();
}

// Sends batches of requests from one connection until stopped, reading and dropping the
// replies on a thread of its own.
class Jammer {
public:
    // If the connection fails, no thread is started and the constructor still returns, so the test
    // has to ask connected() before relying on the jam.
    Jammer(const std::string& path, std::string batch) : batch_(std::move(batch)) {
        auto connected = LocalSocket::connect(path);
        if (!connected) return;
        socket_ = std::move(*connected);
        const timeval patience{0, 200'000};  // so that a stop is seen while a write waits
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        writer_ = std::thread([this] {
            while (!stopping_) {
                // A timed-out or interrupted write is tried again after another look at the stop
                // flag. Any other error means the connection is gone and ends the thread.
                if (::send(socket_.get(), batch_.data(), batch_.size(), MSG_NOSIGNAL) > 0) ++batches_;
                else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
            }
        });
        // Without this reader the replies would pile up until the helper took no more requests
        // from this connection, and the jam would end by itself.
        reader_ = std::thread([this] {
            char buffer[65536];
            while (!stopping_) {
                const auto count = ::recv(socket_.get(), buffer, sizeof buffer, 0);
                if (count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
            }
        });
    }
    // The flag has to be set before the joins. Each thread sees it after at most about 200 ms, the
    // time-out set above, and the socket closes only once both are done.
    ~Jammer() {
        stopping_ = true;
        if (writer_.joinable()) writer_.join();
        if (reader_.joinable()) reader_.join();
    }
    bool connected() const { return socket_.valid(); }
    // Counts the writes that moved any bytes, whether or not they took a whole batch.
    int batches() const { return batches_; }

private:
    std::string batch_;
    Descriptor socket_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> batches_{0};
    std::thread writer_, reader_;
};

TEST_F(HelperEndToEnd, JamOfRequestsForAFanThatIsNotThereHoldsUpNeitherOthersNorTheWatchdog) {
    Helper helper(settings(), logFile);
    const auto owner = connect(helper);
    ASSERT_TRUE(owner);
    // Fan 0 manual, and then no heartbeat from anyone.
    const double prompt = promptWithin(socket);
    ASSERT_EQ(shown(owner->setFan(0, "manual", 3000)), "true fan 0: 3000 rpm");
    // Taken after the reply, so a little later than the helper's own start of the 30 s. The
    // measured time can therefore come out slightly short, and the lower bound below is 29 s for
    // that reason.
    const auto manualSince = Steady::now();

    std::string batch;
    // The table has fans 0 and 1, so each of the 240 requests for fan 9 is answered with a refusal
    // and cannot touch the state of fan 0. The modes alternate between manual and auto.
    for (int request = 0; request < 240; ++request)
        batch += FanHelperWire::requestLine(FanHelperWire::setFanCall, Json::array({9, request % 2 ? "auto" : "manual", 3000}));
    ASSERT_GT(batch.size(), 10'000u);
    Jammer jammer(socket, batch);
    ASSERT_TRUE(jammer.connected());
    const auto refused = FanHelperClient::connect(socket, 10);
    ASSERT_TRUE(refused);
    // A second client with the same bad request gets its own answer while the jam goes on.
    EXPECT_EQ(shown((*refused)->setFan(9, "auto", 0)), "false no fan 9");

    double slowest = 0;
    std::optional<double> automaticAfter;
    // Polls with fresh clients until fan 0 is automatic again. These status requests must not
    // count as a heartbeat, or the polling itself would keep the fan manual until the 45 s are
    // over.
    while (!automaticAfter && secondsSince(manualSince) < 45 && helper.running()) {
        const auto [status, took] = timedStatus(socket);
        slowest = std::max(slowest, took);
        ASSERT_TRUE(status) << status.error();
        // Comparing with false and not negating matters here: an unknown state is not equal to
        // false, so just a reply that really says automatic ends the loop.
        if (fanManual(status, 0) == false) automaticAfter = secondsSince(manualSince);
        std::this_thread::sleep_for(100ms);
    }
    // More than one write went through, so the helper was under load and the times measured mean
    // something.
    EXPECT_GT(jammer.batches(), 1);
    EXPECT_LT(slowest, prompt);
    ASSERT_TRUE(automaticAfter) << log();
    // The first tick more than 30 s after the request, the polling's own delay besides.
    EXPECT_GT(*automaticAfter, 29.0);
    // With prompt at its floor of 1 s the limit is 36.5 s, which the loop's 45 s leave room for.
    EXPECT_LT(*automaticAfter, 35.0 + 0.5 + prompt);  // and a poll as slow as the machine makes it
    EXPECT_NE(log().find("watchdog: back to automatic (clients "), std::string::npos) << log();
}

TEST_F(HelperEndToEnd, ClientThatNeverReadsItsRepliesKeepsTheHelpersMemoryBounded) {
    Helper helper(settings(), logFile);
    // The client is dropped at once; the call serves to wait until the helper listens.
    ASSERT_TRUE(connect(helper));
    ASSERT_TRUE(timedStatus(socket).first);
    const double prompt = promptWithin(socket);
    // Read after several requests have been served, so memory the helper takes up on first use is
    // already in the figure and not counted as growth.
    const auto before = statusField(helper.pid(), "VmRSS");
    ASSERT_TRUE(before);

    auto greedy = LocalSocket::connect(socket);
    ASSERT_TRUE(greedy);
    ::fcntl(greedy->get(), F_SETFL, ::fcntl(greedy->get(), F_GETFL) | O_NONBLOCK);
    // Sending without waiting needs the non-blocking mode set above: a blocking write would hang
    // for good once the helper stops reading.
    const std::string line = FanHelperWire::requestLine(FanHelperWire::statusCall, Json::array());
    std::string burst;
    for (int request = 0; request < 100; ++request) burst += line;
    // Status requests, never reading, until the helper takes none for a second (at most
    // 400,000 of them, and 60 s).
    std::size_t sent = 0;
    const auto start = Steady::now();
    auto lastTaken = Steady::now();
    while (sent < 400'000 * line.size() && secondsSince(lastTaken) < 1 && secondsSince(start) < 60) {
        // Goes on exactly where the last partial write ended, so the helper sees one unbroken run
        // of whole lines. With a burst of 5000 bytes and 12,000 sent, the next write starts at
        // 2000.
        const std::size_t from = sent % burst.size();
        const auto count = ::send(greedy->get(), burst.data() + from, burst.size() - from, MSG_NOSIGNAL);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            lastTaken = Steady::now();
            continue;
        }
        // A full buffer is the one acceptable reason for a failed write. A closed connection would
        // mean that the helper dropped the client and did not just pause it.
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
        std::this_thread::sleep_for(10ms);
    }
    // The loop has to end because the helper stopped taking requests, not because all 400,000 were
    // sent.
    EXPECT_LT(sent, 400'000 * line.size()) << "the helper kept reading";

    // The greedy client is still connected with its replies unread, and a new one must be served
    // as promptly as before.
    const auto [status, took] = timedStatus(socket);
    EXPECT_TRUE(status);
    EXPECT_LT(took, prompt);
    // VmRSS is in kB, so the limit of 16 * 1024 below allows 16 MiB of growth.
    const auto after = statusField(helper.pid(), "VmRSS");
    ASSERT_TRUE(after);
    // The replies it holds stay under 1 MiB; the rest is the process's own noise. The address
    // sanitizer's allocator keeps freed memory in quarantine, so its figure says nothing here.
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(*after - *before, 16 * 1024) << *before << " kB before, " << *after << " kB after";
#endif
    EXPECT_TRUE(helper.running());
}

TEST_F(HelperEndToEnd, BurstOfClientsThatConnectAndVanishLeavesNothingBehind) {
    Helper helper(settings(), logFile);
    ASSERT_TRUE(connect(helper));
    ASSERT_TRUE(timedStatus(socket).first);
    const double prompt = promptWithin(socket);
    // The baseline is taken with the helper warmed up and no client left open on this side.
    const auto descriptors = openDescriptors(helper.pid());
    const auto threads = statusField(helper.pid(), "Threads");
    for (int client = 0; client < 3000; ++client) {
        // The descriptor belongs to this turn of the loop, so the connection closes as the turn
        // ends.
        auto connected = LocalSocket::connect(socket);
        ASSERT_TRUE(connected) << connected.error();
        // A third of the clients, 1000 in all, leave a request behind, so the helper also meets
        // replies that nobody is there to take.
        if (client % 3 == 0) sendAll(connected->get(), FanHelperWire::requestLine(FanHelperWire::statusCall, Json::array()));
    }
    const auto [status, took] = timedStatus(socket);
    EXPECT_TRUE(status);
    EXPECT_LT(took, prompt);
    // Nothing kept per vanished client: no thread, no descriptor. The last hang-ups may still
    // be on their way through a machine busy with other tests, and the helper may hold a
    // passing descriptor of its own at any moment; a kept descriptor never goes.
    bool settled = false;
    for (int i = 0; i < 1000 && !settled; ++i) {
        // Fewer than before is fine too: the baseline may still include a client of the
        // measurement whose end had not yet been noticed.
        settled = openDescriptors(helper.pid()) <= descriptors;
        if (!settled) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(settled) << descriptorTargets(helper.pid());
    // An exact match, unlike the descriptors: the number of threads must not depend on how many
    // clients have come and gone.
    EXPECT_EQ(statusField(helper.pid(), "Threads"), threads);
}

TEST_F(HelperEndToEnd, AtItsOpenFileLimitConnectionsAreRefusedAndTheHelperServesOn) {
    // With 64 descriptors for everything, the hundred clients below cannot all be held at once.
    Helper helper(settings(), logFile, -1, {.files = 64});
    ASSERT_TRUE(connect(helper));
    const double prompt = promptWithin(socket);
    const auto descriptors = openDescriptors(helper.pid());
    const std::string line = FanHelperWire::requestLine(FanHelperWire::statusCall, Json::array());
    std::vector<Descriptor> clients;
    for (int client = 0; client < 100; ++client) {
        auto connected = LocalSocket::connect(socket);
        // Connecting succeeds even for the clients that will be turned away; that shows later,
        // when the reply is read.
        ASSERT_TRUE(connected) << connected.error();
        const timeval patience{10, 0};
        ::setsockopt(connected->get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        sendAll(connected->get(), line);
        // Kept open until all hundred have asked. If each closed after its turn, the helper would
        // never come near its limit.
        clients.push_back(std::move(*connected));
    }
    int answered = 0, refused = 0;
    for (const auto& client : clients) {
        char byte = 0;
        // One byte is enough to know that a reply came. A time-out counts as neither answered nor
        // refused, so a client left hanging makes the sum fall short of 100.
        const auto count = ::recv(client.get(), &byte, 1, 0);
        if (count == 1) ++answered;
        else if (count == 0 || errno == ECONNRESET) ++refused;  // closed, its request unread
    }
    EXPECT_GT(answered, 0);
    EXPECT_GT(refused, 0);
    EXPECT_EQ(answered + refused, 100);
    // Fewer than 64, because the helper's own descriptors, such as its listening socket, come out
    // of the same limit.
    EXPECT_LT(answered, 64);
    EXPECT_TRUE(helper.running());
    // Closes all the clients together, which is what the wait below needs to see arrive.
    clients.clear();
    // Until their hang-ups have reached the helper, it still counts them, and a new client
    // would be refused as one too many: on a busy machine that may take a while.
    bool settled = false;
    for (int i = 0; i < 1000 && !settled; ++i) {
        settled = openDescriptors(helper.pid()) <= descriptors;
        if (!settled) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(settled) << descriptorTargets(helper.pid());
    const auto [status, took] = timedStatus(socket);
    EXPECT_TRUE(status) << log();
    EXPECT_LT(took, prompt);
    EXPECT_NE(log().find(": too many connections ("), std::string::npos) << log();
}

TEST_F(HelperEndToEnd, UnderAProcessLimitItServesEveryConnectionOrDoesNotStartAtAll) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the helper as another user";
    constexpr uint32_t confinedUid = 4260;  // the process limit counts every process of the user
    // The confined user may have no access to the folder the helper was built in, so it runs a
    // copy; where none can be made, the test is skipped with the reason.
    const testing::ReachableCopy program(testing::helperPath(), confinedUid);
    if (!program.path()) GTEST_SKIP() << program.why();
    const auto home = folder / "confined";
    std::filesystem::create_directory(home);
    // The helper creates its socket in this folder and therefore has to own it.
    ASSERT_EQ(::chown(home.c_str(), confinedUid, 0), 0);
    // The table belongs to root. The confined helper reaches it through the group, which the
    // folder lets in but which needs read permission on the file as well.
    std::filesystem::permissions(table, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
    const std::string confinedSocket = (home / "helper.sock").string();
    // Written out in full because the socket lies in the other folder. Only uid 0 is allowed,
    // since the clients here are this program itself, running as root.
    const Env confinedSettings = {{"KSTNORVO_SMC", table.string()},
                                  {"KSTNORVO_HELPER_SOCKET", confinedSocket},
                                  {"KSTNORVO_HELPER_STDERR", "1"},
                                  {"KSTNORVO_HELPER_CLIENT_UIDS", "0"}};
    {
        // Threads enough for the helper's own few, none per connection.
        Helper helper(confinedSettings, logFile, -1, {.uid = confinedUid, .program = program.path(), .processes = 8});
        // connect() uses the fixture's path, so it has to point at the confined helper's socket
        // from here on.
        socket = confinedSocket;
        ASSERT_TRUE(connect(helper));
        std::vector<std::unique_ptr<FanHelperClient>> clients;
        for (int client = 0; client < 100; ++client) {
            auto connected = FanHelperClient::connect(socket, 10);
            ASSERT_TRUE(connected) << connected.error();
            // All hundred stay open at the same time. Linux counts threads against the process
            // limit, so a thread for each connection would fail soon after the eighth.
            clients.push_back(std::move(*connected));
        }
        int answered = 0;
        for (auto& client : clients) answered += client->status() ? 1 : 0;
        EXPECT_EQ(answered, 100) << log();
        // Leaves fan 0 manual on purpose, so that the stop at the end of this block has something
        // to give back.
        EXPECT_EQ(shown(clients.front()->setFan(0, "manual", 3000)), "true fan 0: 3000 rpm");
        EXPECT_TRUE(helper.running());
    }
    // Stopped: the fans went back first.
    auto lines = log();
    EXPECT_NE(lines.find("fans: fan 0 auto: true\n"), std::string::npos) << lines;

    // Not even its own threads: it says so and ends with the fans automatic.
    Helper starved(confinedSettings, logFile, -1, {.uid = confinedUid, .program = program.path(), .processes = 1});
    // The single process allowed is the helper itself, which leaves no room for a further thread.
    // It must end with status 1 and not serve with a part of its work missing.
    EXPECT_EQ(starved.wait(), 1);
    lines = log();
    EXPECT_NE(lines.find("error: fans: cannot go on: "), std::string::npos) << lines;
    // The line about having started may be written only once the threads are there, so it must be
    // absent after this failure.
    EXPECT_EQ(lines.find("fan helper started"), std::string::npos) << lines;
}

}  // namespace
}  // namespace norvo
