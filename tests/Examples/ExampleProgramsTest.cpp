// The example programs as a user runs them: their argument checks and help, and the fan
// client's hold against the real helper on the emulated controller.
#include "NorvoCore/Fans/FanHelperClient.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Json.hpp"
#include "NorvoCore/Platform/Bounded.hpp"
#include "tests/support/HelperProcess.hpp"
#include "tests/support/ShellChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvo {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::ShellChild;
using testing::TempFolder;

// Without the environment variable the programs are looked for in the current folder.
std::string program(const std::string& name) {
    const char* folder = std::getenv("NORVO_TEST_BINARY_DIR");
    return std::string(folder ? folder : ".") + "/" + name;
}

struct Ran {
    // The programs are expected to exit with 0, 1 or 2, so -1 cannot be mistaken for one of their
    // results.
    int status = -1;
    std::string output, errors;
};

// Collects both streams apart, since the tests check that help goes to one and complaints to the
// other. The bytes are copied unchanged, line ends included, because many checks compare the whole
// text.
Ran run(const std::string& name, const std::vector<std::string>& arguments) {
    const auto result = Bounded::run(program(name), arguments, 30);
    return {result.status, std::string(result.output.begin(), result.output.end()),
            std::string(result.errors.begin(), result.errors.end())};
}

// Puts a space between words but not before the first: "manual", "0" becomes "manual 0". It only
// labels failed checks.
std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

// Nothing here may reach a real helper or the real store folder.
class ExamplePrograms : public ::testing::Test {
protected:
    // The folder comes first because the members below build their paths from it, and members are
    // initialised in the order of declaration. For the same reason the socket path must stand
    // before the setting that uses it.
    TempFolder folder;
    std::string socket = (folder / "helper.sock").string();
    ScopedEnv socketSetting{"KSTNORVO_HELPER_SOCKET", socket.c_str()};
    ScopedEnv store{"KSTNORVO_STORE_DIR", (folder / "store").c_str()};
    ScopedEnv defaults{"KSTNORVO_DEFAULTS_DIR", (folder / "defaults").c_str()};
};

TEST_F(ExamplePrograms, HelpGoesToStandardOutputAndSucceeds) {
    for (const std::string name : {"fanctl", "snapshot", "agentstatus"}) {
        for (const std::string flag : {"-h", "--help"}) {
            const auto ran = run(name, {flag});
            EXPECT_EQ(ran.status, 0) << name << " " << flag << ": " << ran.errors;
            // Searching backwards from position 0 can only match at the start, so this tests a
            // prefix. The space after the name keeps a longer program name from matching.
            EXPECT_EQ(ran.output.rfind("usage: " + name + " ", 0), 0u) << name << " " << flag << ": " << ran.output;
            EXPECT_EQ(ran.errors, "") << name << " " << flag;
        }
    }
    // The help names the hold without SECONDS.
    EXPECT_NE(run("fanctl", {"--help"}).output.find("without SECONDS until\n                            interrupted"),
              std::string::npos);
}

// The project's version, before anything is measured or connected (no helper listens
// here); the help says so. Asked for beside other arguments, it is a wrong argument, and so
// is the help.
TEST_F(ExamplePrograms, VersionAloneGoesToStandardOutputAndSucceeds) {
    // These lines are compared in full, line end included. A changed command in a program has to
    // be changed here too, and for fanctl also in the test of its arguments.
    const std::map<std::string, std::string> usageLines = {
        {"fanctl", "usage: fanctl status | manual FAN RPM [SECONDS] | auto FAN | reset | heartbeat | limit PID MEGABYTES\n"},
        {"snapshot", "usage: snapshot [SECONDS]\n"},
        {"agentstatus", "usage: agentstatus [SECONDS]\n"}};
    // The option stands first, last and twice. Some lists hold a second mistake, such as "manual
    // abc" or 9999 seconds, and the complaint about --version must still come first.
    const std::vector<std::vector<std::string>> withOthers = {
        {"--version", "extra"}, {"manual", "abc", "--version"}, {"--version", "status"}, {"9999", "--version"},
        {"--version", "--version"}, {"--version", "--bogus"}};
    for (const auto& [name, usageLine] : usageLines) {
        const auto alone = run(name, {"--version"});
        EXPECT_EQ(alone.status, 0) << name << ": " << alone.errors;
        // The version macro has to be a string literal, since it is joined with its neighbours
        // when compiled.
        EXPECT_EQ(alone.output, name + " " NORVO_VERSION "\n") << name;
        EXPECT_EQ(alone.errors, "") << name;
        for (const auto& arguments : withOthers) {
            const auto ran = run(name, arguments);
            EXPECT_EQ(ran.status, 2) << name << " " << joined(arguments);
            EXPECT_EQ(ran.output, "") << name << " " << joined(arguments);
            EXPECT_EQ(ran.errors, name + ": --version takes no other argument\n" + usageLine)
                << name << " " << joined(arguments);
        }
        EXPECT_NE(run(name, {"--help"}).output.find("--version"), std::string::npos) << name;
        // The second value is the option the message must name. With both options given, the first
        // one on the command line is named, and -h is named as typed, not as --help.
        const std::vector<std::pair<std::vector<std::string>, std::string>> helpWithOthers = {
            {{"--help", "x"}, "--help"},       {{"manual", "abc", "--help"}, "--help"}, {{"-h", "1"}, "-h"},
            {{"--help", "--help"}, "--help"}, {{"--version", "--help"}, "--version"}, {{"--help", "--version"}, "--help"}};
        for (const auto& [arguments, named] : helpWithOthers) {
            const auto ran = run(name, arguments);
            EXPECT_EQ(ran.status, 2) << name << " " << joined(arguments);
            EXPECT_EQ(ran.output, "") << name << " " << joined(arguments);
            EXPECT_EQ(ran.errors, name + ": " + named + " takes no other argument\n" + usageLine)
                << name << " " << joined(arguments);
        }
    }
}

// Wrong arguments are named before the client connects: no helper listens here, so a
// client that connected first would say "connect ..." and exit 1.
TEST_F(ExamplePrograms, FanClientChecksItsArgumentsBeforeConnecting) {
    // The reason is the part of the message between the program name and the usage line.
    struct Case {
        std::vector<std::string> arguments;
        std::string reason;
    };
    // The number of arguments is counted without the command and checked before their values:
    // "manual abc" is told about 1 argument, not about the bad fan. Words with a leading dash get
    // no special treatment, so "-1" is judged as a fan and "-V" as a command. SECONDS takes plain
    // whole numbers only, so "1e9" fails, and the twenty nines, too large for 64 bits, must be
    // refused rather than wrap into the range.
    const Case cases[] = {
        {{}, "no command"},
        {{"spin"}, "unknown command \"spin\""},
        {{"--verbose"}, "unknown command \"--verbose\""},
        {{"-V"}, "unknown command \"-V\""},
        {{"manual", "abc"}, "manual takes FAN RPM [SECONDS], not 1 argument(s)"},
        {{"manual", "abc", "3000"}, "FAN \"abc\" is not a fan number (0, 1, ...)"},
        {{"manual", "-1", "3000"}, "FAN \"-1\" is not a fan number (0, 1, ...)"},
        {{"manual", "0", "fast"}, "RPM \"fast\" is not a speed in rpm"},
        {{"manual", "0", "nan"}, "RPM \"nan\" is not a speed in rpm"},
        {{"manual", "0", "3000", "0"}, "SECONDS \"0\" is not a whole number of seconds from 1 to 86400"},
        {{"manual", "0", "3000", "-5"}, "SECONDS \"-5\" is not a whole number of seconds from 1 to 86400"},
        {{"manual", "0", "3000", "inf"}, "SECONDS \"inf\" is not a whole number of seconds from 1 to 86400"},
        {{"manual", "0", "3000", "1e9"}, "SECONDS \"1e9\" is not a whole number of seconds from 1 to 86400"},
        {{"manual", "0", "3000", "1.5"}, "SECONDS \"1.5\" is not a whole number of seconds from 1 to 86400"},
        {{"manual", "0", "3000", "86401"}, "SECONDS \"86401\" is not a whole number of seconds from 1 to 86400"},
        {{"manual", "0", "3000", "99999999999999999999"},
         "SECONDS \"99999999999999999999\" is not a whole number of seconds from 1 to 86400"},
        {{"manual", "0", "3000", "60", "9"}, "manual takes FAN RPM [SECONDS], not 4 argument(s)"},
        {{"auto", "one"}, "FAN \"one\" is not a fan number (0, 1, ...)"},
        {{"status", "now"}, "status takes no arguments, not 1 argument(s)"},
        {{"limit", "0", "4096"}, "PID \"0\" is not a process id"},
        {{"limit", "99999999999", "4096"}, "PID \"99999999999\" is not a process id"},
        {{"limit", "123", "4 GB"}, "MEGABYTES \"4 GB\" is not a whole number of megabytes"},
    };
    for (const auto& c : cases) {
        const auto ran = run("fanctl", c.arguments);
        // Status 2 means wrong arguments; 1 is left for failures after that check, such as the
        // connection below.
        EXPECT_EQ(ran.status, 2) << joined(c.arguments);
        EXPECT_EQ(ran.errors, "fanctl: " + c.reason + "\nusage: fanctl status | manual FAN RPM [SECONDS] | auto FAN | "
                                                      "reset | heartbeat | limit PID MEGABYTES\n")
            << joined(c.arguments);
        EXPECT_EQ(ran.output, "") << joined(c.arguments);
    }
    // Right arguments reach the connection, which fails here.
    for (const std::string seconds : {"1", "86400"}) {
        // Both ends of the allowed range, 1 and 86400, must pass the argument check; 0 and 86401
        // are refused above.
        const auto ran = run("fanctl", {"manual", "0", "3000", seconds});
        EXPECT_EQ(ran.status, 1) << seconds;
        // Only the start is compared, because the system's reason for the failure follows the
        // colon.
        EXPECT_EQ(ran.errors.rfind("fanctl: connect " + socket + ": ", 0), 0u) << ran.errors;
    }
}

TEST_F(ExamplePrograms, MeasuringProgramsRefuseSecondsOutsideZeroToAnHour) {
    for (const std::string name : {"snapshot", "agentstatus"}) {
        // The values -0.5 and 3600.5 lie just outside the limits. "nan" needs a refusal of its own
        // kind, as every ordered comparison with it is false, and "1s" must not be read as 1.
        for (const std::string seconds : {"nan", "-1", "-0.5", "inf", "3600.5", "1e9", "abc", "", "1s", "--verbose", "-V"}) {
            const auto ran = run(name, {seconds});
            EXPECT_EQ(ran.status, 2) << name << " " << seconds;
            EXPECT_EQ(ran.errors, name + ": SECONDS \"" + seconds + "\" is not a number from 0 to 3600\nusage: " +
                                      name + " [SECONDS]\n")
                << name << " " << seconds;
            EXPECT_EQ(ran.output, "");
        }
        // Each value would be accepted alone, so only their number can be the reason.
        const auto ran = run(name, {"1", "2"});
        EXPECT_EQ(ran.status, 2);
        EXPECT_EQ(ran.errors.rfind(name + ": one argument at most\n", 0), 0u) << ran.errors;
    }
}

// ---- The hold, against the helper ----------------------------------------------------

class FanClientHold : public ExamplePrograms {
protected:
    // The base class is complete by now, so its folder can be used here and in the initialisers of
    // the paths below.
    FanClientHold() { table = folder.write("smc.json", testing::unlockedTable()); }

    // The helper gets the same socket path that the base class sets for fanctl, which is how the
    // two meet.
    testing::Env settings() const {
        return {{"KSTNORVO_SMC", table.string()}, {"KSTNORVO_HELPER_SOCKET", socket}, {"KSTNORVO_HELPER_STDERR", "1"}};
    }

    // True once the helper takes connections.
    bool listening(testing::HelperProcess& helper) const {
        // Up to 2000 tries with pauses of 5 ms, about ten seconds. The loop ends early if the
        // helper has exited, and the failure then shows its state and log.
        for (int i = 0; i < 2000 && helper.running(); ++i) {
            // The connection is dropped again at once, so it does not remain as a client that
            // would keep a fan manual.
            if (FanHelperClient::connect(socket, 30)) return true;
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "the helper never listened (" << helper.state() << "): " << readFile(log).value_or("");
        return false;
    }

    // fanctl with its output in files, as a pipe or file sees it (fully buffered).
    std::unique_ptr<ShellChild> start(const std::string& arguments) {
        // The files of an earlier start must be gone before the new client runs, or firstLine
        // could return the old line before the shell has emptied the file.
        std::filesystem::remove(output);
        std::filesystem::remove(errors);
        // With exec the shell is replaced by fanctl, so the child's pid is that of fanctl and a
        // signal sent to it arrives there. The quotes hold as long as the paths contain no single
        // quote.
        return std::make_unique<ShellChild>("exec '" + program("fanctl") + "' " + arguments + " >'" + output.string() +
                                            "' 2>'" + errors.string() + "'");
    }

    // Waits up to 20 s for a whole line in the client's output.
    std::string firstLine() const {
        for (int i = 0; i < 2000; ++i) {
            const auto text = readFile(output).value_or("");
            // The client may be seen halfway through writing, so text counts only once its line
            // end is there, which is then cut off.
            if (const auto end = text.find('\n'); end != std::string::npos) return text.substr(0, end);
            std::this_thread::sleep_for(10ms);
        }
        // An empty result after the time is up makes the caller's comparison fail.
        return "";
    }

    // A fan as the status shows it to a client that comes and goes (the helper keeps a fan
    // manual while any client stays): manual, and its target.
    std::optional<std::pair<bool, double>> fan(std::size_t index) const {
        // Each call opens its own connection and closes it on return. A kept one would be a client
        // too and would hold the fan manual after fanctl has left.
        auto client = FanHelperClient::connect(socket, 30);
        if (!client) return std::nullopt;
        const auto status = parseJson((*client)->status().value_or(""));
        if (!status) return std::nullopt;
        const auto& shown = (*status)["fans"][index];
        return std::pair(shown["manual"].get<bool>(), shown["target"].get<double>());
    }

    // The helper lets a fan go when its last client leaves: within 5 s.
    bool becomesAutomatic(std::size_t index) const {
        for (int i = 0; i < 500; ++i) {
            // A failed query gives no value and is simply tried again; it does not count as
            // automatic. The pause after each try leaves time without any client from this test.
            if (const auto shown = fan(index); shown && !shown->first) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::filesystem::path table;
    std::filesystem::path log = folder / "helper.log";
    std::filesystem::path output = folder / "fanctl.out";
    std::filesystem::path errors = folder / "fanctl.err";
};

TEST_F(FanClientHold, WithoutSecondsHoldsTheFanUntilInterrupted) {
    // Each signal gets a new helper, so the second round cannot inherit a fan state from the
    // first.
    for (const int signal : {SIGINT, SIGTERM}) {
        testing::HelperProcess helper(settings(), log);
        ASSERT_TRUE(listening(helper));
        const auto client = start("manual 0 3000");
        // The pid goes to kill further down, where 0 or a negative value would address a whole
        // group of processes.
        ASSERT_GT(client->pid(), 0);
        // Seen while it holds: the output is flushed before the wait.
        EXPECT_EQ(firstLine(), "ok fan 0: 3000 rpm") << readFile(errors).value_or("");
        EXPECT_EQ(fan(0), std::make_pair(true, 3000.0));
        // Still held after its heartbeats went a few times.
        std::this_thread::sleep_for(2500ms);
        // Reaping with a limit of 0 only looks: false means the client is still running.
        EXPECT_FALSE(client->reap(0)) << "fanctl ended: " << readFile(errors).value_or("");
        EXPECT_EQ(fan(0), std::make_pair(true, 3000.0));

        ::kill(client->pid(), signal);
        ASSERT_TRUE(client->reap(10)) << strsignal(signal);
        // Status 0 shows that the client caught the signal and ended in order.
        EXPECT_EQ(client->status(), 0) << strsignal(signal);
        // The question mark stands for an unreadable file, which would otherwise look like empty
        // error output and pass.
        EXPECT_EQ(readFile(errors).value_or("?"), "");
        EXPECT_TRUE(becomesAutomatic(0)) << strsignal(signal);
    }
}

TEST_F(FanClientHold, WithSecondsLetsTheFanGoAtTheEnd) {
    testing::HelperProcess helper(settings(), log);
    ASSERT_TRUE(listening(helper));
    // Taken before the client starts, so the two seconds of its hold lie wholly inside the
    // measured span. Starting and letting go add to it, hence only a lower bound is checked.
    const auto started = std::chrono::steady_clock::now();
    const auto client = start("manual 1 2500 2");
    EXPECT_EQ(firstLine(), "ok fan 1: 2500 rpm") << readFile(errors).value_or("");
    EXPECT_EQ(fan(1), std::make_pair(true, 2500.0));
    // This must come before the status is read, as there is no exit status until the client has
    // ended.
    ASSERT_TRUE(client->reap(15));
    EXPECT_TRUE(becomesAutomatic(1));
    EXPECT_EQ(client->status(), 0) << readFile(errors).value_or("");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2000ms);
}

// A hold that has lost its helper says so and fails, with SECONDS or without.
TEST_F(FanClientHold, SaysSoWhenTheHelperGoesAway) {
    // The space belongs to the value because it is appended to the command text. A hold of 600
    // seconds is far longer than the 10 allowed below, so the client can only pass by noticing the
    // lost helper.
    for (const std::string seconds : {"", " 600"}) {
        // Held by pointer so that the helper can be ended in the middle of the round, while the
        // client still runs.
        auto helper = std::make_unique<testing::HelperProcess>(settings(), log);
        ASSERT_TRUE(listening(*helper));
        const auto client = start("manual 0 3000" + seconds);
        EXPECT_EQ(firstLine(), "ok fan 0: 3000 rpm") << readFile(errors).value_or("");
        helper.reset();  // SIGTERM: every fan back to automatic, then it exits
        ASSERT_TRUE(client->reap(10)) << "fanctl still holds a fan of a helper that ended";
        // Losing the helper counts as a failure even without SECONDS, unlike an interrupt, which
        // ends the same hold with 0.
        EXPECT_EQ(client->status(), 1);
        EXPECT_EQ(readFile(errors).value_or(""), "fanctl: the helper closed the connection: the fan is no longer held\n");
    }
}

}  // namespace
}  // namespace norvo
