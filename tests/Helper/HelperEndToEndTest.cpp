// The real helper executable on the emulated controller, driven through the client.
#include "NorvoCore/Fans/FanHelperClient.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Json.hpp"
#include "NorvoCore/Platform/LocalSocket.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace norvo {
namespace {

using testing::TempFolder;
using namespace std::chrono_literals;
using Answer = FanHelperClient::Answer;
using Env = std::vector<std::pair<std::string, std::string>>;

constexpr uint32_t allowedUid = 4242;
constexpr uint32_t strangerUid = 4243;

std::string helperPath() {
    const char* folder = std::getenv("NORVO_TEST_BINARY_DIR");
    return std::string(folder ? folder : ".") + "/KestuNorvoFanHelper";
}

// The shipped key table without the firmware lock on the mode keys, so that a manual
// request does not wait for the thermal manager.
std::string unlockedTable() {
    const auto shipped = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "packaging" /
                         "emulated-smc.json";
    auto table = parseJson(readFile(shipped).value_or(""));
    if (!table) return "";
    for (auto& [name, key] : (*table)["keys"].items()) key.erase("needsFtst");
    return writeJson(*table).value_or("");
}

// One run of the helper: started with the given settings, ended with the test.
class Helper {
public:
    // `listening`: a socket to hand over as systemd does; otherwise the helper makes its own.
    Helper(const Env& settings, const std::filesystem::path& log, int listening = -1) {
        const std::set<std::string> replaced = {"KSTNORVO_SMC", "KSTNORVO_HELPER_SOCKET", "KSTNORVO_HELPER_STDERR",
                                                "KSTNORVO_HELPER_CLIENT_EXE", "KSTNORVO_HELPER_CLIENT_UIDS",
                                                "LISTEN_PID", "LISTEN_FDS"};
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            if (!replaced.contains(text.substr(0, text.find('=')))) environment_.push_back(text);
        }
        for (const auto& [name, value] : settings) environment_.push_back(name + "=" + value);
        if (listening >= 0) {
            environment_.push_back("LISTEN_FDS=1");
            environment_.push_back("LISTEN_PID=" + std::string(12, ' '));  // filled in by the child
        }
        std::vector<char*> envp;
        for (auto& text : environment_) envp.push_back(text.data());
        envp.push_back(nullptr);
        const std::string program = helperPath();
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        char* pidSlot = listening >= 0 ? envp[envp.size() - 2] + std::strlen("LISTEN_PID=") : nullptr;

        pid_ = ::fork();
        if (pid_ == 0) {
            if (pidSlot) {  // this child's pid, written without allocating
                char digits[12];
                int count = 0;
                for (pid_t pid = ::getpid(); pid > 0; pid /= 10) digits[count++] = static_cast<char>('0' + pid % 10);
                for (int i = 0; i < count; ++i) pidSlot[i] = digits[count - 1 - i];
                pidSlot[count] = '\0';
                // dup2 onto itself would keep close-on-exec: clear it by hand then.
                if (listening == 3 ? ::fcntl(3, F_SETFD, 0) < 0 : ::dup2(listening, 3) < 0) ::_exit(126);
            }
            ::dup2(output, STDERR_FILENO);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        ::close(output);
    }

    ~Helper() {
        if (pid_ <= 0 || status_) return;
        ::kill(pid_, SIGTERM);
        if (wait()) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    // The exit status once it has ended, waiting up to 10 s.
    std::optional<int> wait() {
        for (int i = 0; i < 2000 && running(); ++i) std::this_thread::sleep_for(5ms);
        return status_;
    }

    bool running() {
        int status = 0;
        if (status_ || pid_ <= 0) return false;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }

private:
    std::vector<std::string> environment_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

class HelperEndToEnd : public ::testing::Test {
protected:
    HelperEndToEnd() {
        // Unprivileged children reach the socket through their group (root's, kept on purpose).
        ::chmod(folder.path().c_str(), 0750);
        table = folder.write("smc.json", unlockedTable());
    }

    Env settings(Env more = {}) const {
        Env all = {{"KSTNORVO_SMC", table.string()}, {"KSTNORVO_HELPER_SOCKET", socket}, {"KSTNORVO_HELPER_STDERR", "1"}};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }

    // A client once the helper listens.
    std::unique_ptr<FanHelperClient> connect(Helper& helper) {
        for (int i = 0; i < 2000 && helper.running(); ++i) {
            if (auto client = FanHelperClient::connect(socket, 30)) return std::move(*client);
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "the helper never listened: " << log();
        return nullptr;
    }

    std::string log() const { return readFile(logFile).value_or(""); }

    // Runs `body` in a child that dropped to `uid` (keeping root's group) and returns
    // what it wrote, line by line.
    static std::vector<std::string> asUser(uint32_t uid, const std::function<std::vector<std::string>()>& body) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return {"pipe failed"};
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(ends[0]);
            std::string out;
            if (::setgroups(0, nullptr) != 0 || ::setgid(0) != 0 || ::setuid(uid) != 0) out = "setuid failed\n";
            else
                for (const auto& line : body()) out += line + "\n";
            [[maybe_unused]] const auto written = ::write(ends[1], out.data(), out.size());
            ::_exit(0);
        }
        ::close(ends[1]);
        std::string all;
        char buffer[4096];
        for (ssize_t count; (count = ::read(ends[0], buffer, sizeof buffer)) > 0;)
            all.append(buffer, static_cast<std::size_t>(count));
        ::close(ends[0]);
        ::waitpid(child, nullptr, 0);
        std::vector<std::string> lines;
        for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(all.substr(start, end - start));
        return lines;
    }

    static std::string shown(const std::expected<Answer, std::string>& answer) {
        if (!answer) return "error: " + answer.error();
        return std::string(answer->success ? "true " : "false ") + answer->text;
    }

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
    EXPECT_EQ(*status, R"({"fans":[{"id":0,"manual":false,"max":6000,"min":1200,"rpm":1850,"target":1850},)"
                       R"({"id":1,"manual":false,"max":6500,"min":1200,"rpm":1920,"target":1920}],"ftst":0,"version":"1.4"})");

    EXPECT_EQ(shown(client->setFan(0, "manual", 3000)), "true fan 0: 3000 rpm");
    auto fans = parseJson(client->status().value_or(""));
    ASSERT_TRUE(fans);
    EXPECT_EQ((*fans)["fans"][0]["manual"], true);
    EXPECT_EQ((*fans)["fans"][0]["target"], 3000);

    EXPECT_EQ(shown(client->setFan(0, "auto", 0)), "true fan 0: auto");
    fans = parseJson(client->status().value_or(""));
    ASSERT_TRUE(fans);
    EXPECT_EQ((*fans)["fans"][0]["manual"], false);
    EXPECT_EQ(client->resetAll(), true);
    EXPECT_TRUE(client->heartbeat());
    EXPECT_TRUE(client->status());

    const auto lines = log();
    EXPECT_NE(lines.find("fans: fan helper started, 2 fan(s)\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("fans: fan 0 manual 3000 rpm (asked 3000)\n"), std::string::npos) << lines;
}

TEST_F(HelperEndToEnd, MalformedLineGetsAnErrorAndChangesNothing) {
    Helper helper(settings(), logFile);
    const auto client = connect(helper);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->exchange("{\"call\":\"setFan:mode:rpm:reply:\",\"args\":[0,\"manual\"]}"),
              R"({"error":"setFan:mode:rpm:reply: takes 3 argument(s), not 2"})");
    EXPECT_EQ(client->exchange("not json"), R"({"error":"not a JSON text"})");
    const auto fans = parseJson(client->status().value_or(""));
    ASSERT_TRUE(fans);
    EXPECT_EQ((*fans)["fans"][0]["manual"], false);
}

TEST_F(HelperEndToEnd, CeilingRequestsAndPeersByUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start children as other users";
    Helper helper(settings({{"KSTNORVO_HELPER_CLIENT_UIDS", "0," + std::to_string(allowedUid)}}), logFile);
    const auto root = connect(helper);
    ASSERT_TRUE(root);
    EXPECT_EQ(shown(root->setMemoryLimit(::getpid(), 4096)), "false caller unknown or root (uid 0)");

    const auto socketPath = socket;
    const auto answers = asUser(allowedUid, [&] {
        auto client = FanHelperClient::connect(socketPath, 30);
        if (!client) return std::vector<std::string>{"error: " + client.error()};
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
    EXPECT_EQ(stranger, std::vector<std::string>{"error: the helper closed the connection"});
    EXPECT_TRUE(root->status());  // the helper serves on
    EXPECT_NE(log().find("memory ceiling 512 MB for pid "), std::string::npos);
}

TEST_F(HelperEndToEnd, PeerWithoutAllowedExecutableOrUserIsRefused) {
    Helper helper(settings({{"KSTNORVO_HELPER_CLIENT_EXE", "/nowhere/KestuNorvo"}}), logFile);
    std::unique_ptr<FanHelperClient> client;
    for (int i = 0; i < 2000 && helper.running() && !client; ++i) {
        if (auto connected = FanHelperClient::connect(socket, 30)) client = std::move(*connected);
        else std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(client) << log();
    const auto status = client->status();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "the helper closed the connection");
}

TEST_F(HelperEndToEnd, ServesASocketHandedOverBySystemd) {
    auto listening = LocalSocket::listen(socket, 0660);
    ASSERT_TRUE(listening) << listening.error();
    Helper helper(settings(), logFile, listening->get());
    const auto client = connect(helper);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->status()) << log();
}

TEST_F(HelperEndToEnd, ExitsWithStatus1WithoutAController) {
    struct Case {
        Env settings;
        std::string reason;
    };
    const Case cases[] = {
        {{{"KSTNORVO_HELPER_SOCKET", socket}, {"KSTNORVO_HELPER_STDERR", "1"}}, "no AppleSMC on this machine (KSTNORVO_SMC names no key table)"},
        {{{"KSTNORVO_HELPER_SOCKET", socket}, {"KSTNORVO_HELPER_STDERR", "1"}, {"KSTNORVO_SMC", (folder / "missing.json").string()}},
         (folder / "missing.json").string()},
    };
    for (const auto& c : cases) {
        Helper helper(c.settings, logFile);
        EXPECT_EQ(helper.wait(), 1);
        const auto lines = log();
        EXPECT_EQ(lines.rfind("error: fans: AppleSMC not available\nfans: ", 0), 0u) << lines;
        EXPECT_NE(lines.find(c.reason), std::string::npos) << lines;
        EXPECT_FALSE(std::filesystem::exists(socket));
    }
}

}  // namespace
}  // namespace norvo
