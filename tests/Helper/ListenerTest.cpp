#include "KestuNorvoFanHelper/Listener.hpp"
#include "KestuNorvoFanHelper/PeerCheck.hpp"
#include "NorvoCore/Fans/FanHelperClient.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace norvo {
namespace {

using testing::TempFolder;
using namespace std::chrono_literals;

// A service stand-in: fan requests wait until the test releases them, so that replies
// can come out of order; everything else answers at once.
class HeldTarget final : public FanHelperProtocol {
public:
    void statusWithReply(TextReply reply) override { reply("status"); }
    void setFan(int64_t fan, std::string, double, FlagTextReply reply) override {
        std::lock_guard guard(lock);
        held.emplace_back(fan, std::move(reply));
        changed.notify_all();
    }
    void resetAllWithReply(FlagReply reply) override {
        reply(true);
        reply(false);  // a second reply must never reach the wire
    }
    void heartbeat() override {
        std::lock_guard guard(lock);
        ++heartbeats;
        changed.notify_all();
    }
    void setMemoryLimit(int32_t, int64_t, FlagTextReply reply) override {
        const auto uid = CurrentConnection::effectiveUserIdentifier();
        reply(true, uid ? std::to_string(*uid) : "nil");
    }

    // Answers the held fan request for `fan` from another thread.
    void release(int64_t fan) {
        FlagTextReply reply;
        {
            std::unique_lock guard(lock);
            changed.wait_for(guard, 10s, [&] {
                return std::any_of(held.begin(), held.end(), [&](const auto& entry) { return entry.first == fan; });
            });
            const auto found =
                std::find_if(held.begin(), held.end(), [&](const auto& entry) { return entry.first == fan; });
            ASSERT_NE(found, held.end());
            reply = std::move(found->second);
            held.erase(found);
        }
        std::thread([reply, fan] { reply(true, "fan " + std::to_string(fan)); }).join();
    }

    bool waitForHeartbeats(int count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 10s, [&] { return heartbeats >= count; });
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<int64_t, FlagTextReply>> held;
    int heartbeats = 0;
};

PeerCheck onlyUid(uint32_t uid) {
    return PeerCheck({}, {uid}, true, ::geteuid(), PeerCheck::live());
}

class ListenerTest : public ::testing::Test {
protected:
    void start(PeerCheck check = PeerCheck({}, {}, false, ::geteuid())) {
        auto socket = LocalSocket::listen(path, 0660);
        ASSERT_TRUE(socket) << socket.error();
        listener = std::make_unique<Listener>(std::move(*socket), std::move(check), [this] {
            ++accepted;
            return AcceptedConnection{&target, [this] { ++invalidated; }};
        });
        serving = std::thread([this] { listener->run(); });
    }

    void TearDown() override {
        if (listener) listener->stop();
        if (serving.joinable()) serving.join();
        listener.reset();
    }

    Descriptor raw() {
        auto socket = LocalSocket::connect(path);
        EXPECT_TRUE(socket) << socket.error();
        return socket ? std::move(*socket) : Descriptor();
    }

    static void write(const Descriptor& socket, const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const auto count = ::send(socket.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (count <= 0) return;
            sent += static_cast<std::size_t>(count);
        }
    }

    // Everything the helper sends until it closes the connection.
    static std::string readAll(const Descriptor& socket) {
        std::string all;
        char buffer[4096];
        for (ssize_t count; (count = ::recv(socket.get(), buffer, sizeof buffer, 0)) > 0;)
            all.append(buffer, static_cast<std::size_t>(count));
        return all;
    }

    bool waitFor(const std::function<bool()>& condition) {
        for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(5ms);
        return condition();
    }

    TempFolder folder;
    std::string path = (folder / "helper.sock").string();
    HeldTarget target;
    std::atomic<int> accepted{0}, invalidated{0};
    std::unique_ptr<Listener> listener;
    std::thread serving;
};

TEST_F(ListenerTest, SocketFileIsCreatedGroupWritableOnly) {
    start();
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0660u);
}

TEST_F(ListenerTest, ListenRefusesToReplaceAFileThatIsNoSocket) {
    folder.write("helper.sock", "keep me");
    const auto socket = LocalSocket::listen(path, 0660);
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error(), path + " exists and is not a socket");
}

TEST_F(ListenerTest, RepliesLeaveInRequestOrderExactlyOnce) {
    start();
    const auto socket = raw();
    write(socket, R"({"call":"setFan:mode:rpm:reply:","args":[0,"manual",3000]})" "\n"
                  "not json\n"
                  R"({"call":"setFan:mode:rpm:reply:","args":[1,"manual",3000]})" "\n"
                  R"({"call":"heartbeat","args":[]})" "\n"
                  R"({"call":"statusWithReply:","args":[]})" "\n"
                  R"({"call":"resetAllWithReply:","args":[]})" "\n");
    ASSERT_TRUE(target.waitForHeartbeats(1));
    target.release(1);  // answered first, sent second
    target.release(0);
    ::shutdown(socket.get(), SHUT_WR);  // done asking; the replies still come
    EXPECT_EQ(readAll(socket), "{\"reply\":[true,\"fan 0\"]}\n"
                               "{\"error\":\"not a JSON text\"}\n"
                               "{\"reply\":[true,\"fan 1\"]}\n"
                               "{\"reply\":[\"status\"]}\n"
                               "{\"reply\":[true]}\n");
    EXPECT_TRUE(waitFor([&] { return invalidated == 1; }));
    EXPECT_EQ(accepted, 1);
}

TEST_F(ListenerTest, CallerIsTheConnectionsUserNeverTheRequest) {
    start();
    const auto socket = raw();
    write(socket, R"({"call":"setMemoryLimit:megabytes:reply:","args":[1,4096],"uid":0})" "\n");
    ::shutdown(socket.get(), SHUT_WR);
    EXPECT_EQ(readAll(socket), "{\"reply\":[true,\"" + std::to_string(::geteuid()) + "\"]}\n");
}

TEST_F(ListenerTest, OverlongLineGetsAnErrorAndTheConnectionCloses) {
    start();
    const auto socket = raw();
    // The longest line that is still read: a status request padded with blanks.
    std::string longest = R"({"call":"statusWithReply:","args":[]})";
    longest.append(FanHelperWire::maxLine - longest.size(), ' ');
    write(socket, longest + "\n" + std::string(FanHelperWire::maxLine + 1, ' ') + "\n" +
                      R"({"call":"statusWithReply:","args":[]})" "\n");
    EXPECT_EQ(readAll(socket), "{\"reply\":[\"status\"]}\n{\"error\":\"line longer than 65536 bytes\"}\n");
    EXPECT_TRUE(waitFor([&] { return invalidated == 1; }));
}

TEST_F(ListenerTest, OverlongUnfinishedLineClosesTheConnectionToo) {
    start();
    const auto socket = raw();
    write(socket, std::string(FanHelperWire::maxLine + 10, 'x'));
    EXPECT_EQ(readAll(socket), "{\"error\":\"line longer than 65536 bytes\"}\n");
}

TEST_F(ListenerTest, RefusedPeerIsClosedBeforeAnyRequestAndNeverCounted) {
    start(onlyUid(::geteuid() + 1));
    const auto socket = raw();
    write(socket, R"({"call":"heartbeat","args":[]})" "\n" R"({"call":"statusWithReply:","args":[]})" "\n");
    EXPECT_EQ(readAll(socket), "");
    EXPECT_EQ(accepted, 0);
    EXPECT_EQ(invalidated, 0);
    EXPECT_EQ(target.heartbeats, 0);
}

TEST_F(ListenerTest, ClientMakesEveryCallAndSendsHeartbeats) {
    start();
    auto connected = FanHelperClient::connect(path, 10);
    ASSERT_TRUE(connected) << connected.error();
    auto& client = **connected;
    EXPECT_EQ(client.status(), "status");
    EXPECT_EQ(client.resetAll(), true);
    EXPECT_EQ(client.setMemoryLimit(4242, 4096), (FanHelperClient::Answer{true, std::to_string(::geteuid())}));
    std::thread answer([&] { target.release(3); });
    EXPECT_EQ(client.setFan(3, "manual", 2500), (FanHelperClient::Answer{true, "fan 3"}));
    answer.join();
    EXPECT_EQ(client.exchange("{}"), "{\"error\":\"a request is an object with \\\"call\\\" and \\\"args\\\"\"}");
    EXPECT_TRUE(client.heartbeat());
    ASSERT_TRUE(target.waitForHeartbeats(1));
    client.startHeartbeats(0.01);
    EXPECT_TRUE(target.waitForHeartbeats(4));
    client.stopHeartbeats();
    EXPECT_EQ(client.status(), "status");  // heartbeats left nothing to read
}

TEST_F(ListenerTest, ClientReportsFailuresAsValues) {
    EXPECT_FALSE(FanHelperClient::connect(path));  // nobody listens yet
    start(onlyUid(::geteuid() + 1));
    auto connected = FanHelperClient::connect(path, 10);
    ASSERT_TRUE(connected);
    const auto status = (*connected)->status();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "the helper closed the connection");
}

TEST(PeerCheck, AcceptsByExecutableOrUid) {
    struct Process {
        std::vector<uint64_t> starts;  // answers of successive start-time reads
        std::optional<std::string> exe;
    };
    std::map<int32_t, Process> table;
    std::map<int32_t, std::size_t> reads;
    PeerCheck::Processes processes{[&](int32_t pid) -> std::optional<uint64_t> {
                                       const auto found = table.find(pid);
                                       if (found == table.end()) return std::nullopt;
                                       const auto& starts = found->second.starts;
                                       return starts[std::min(reads[pid]++, starts.size() - 1)];
                                   },
                                   [&](int32_t pid) -> std::optional<std::string> {
                                       const auto found = table.find(pid);
                                       return found == table.end() ? std::nullopt : found->second.exe;
                                   }};
    const std::vector<std::string> app = {"/opt/norvo/app", "/usr/bin/norvo"};
    struct Case {
        std::vector<std::string> exes;
        std::vector<uint32_t> uids;
        bool configured;
        int32_t pid;
        uint32_t uid;
        bool accepted;
    };
    table[10] = {{500}, "/usr/bin/norvo"};
    table[11] = {{500, 501}, "/usr/bin/norvo"};  // the pid changed hands while it was looked at
    table[12] = {{500}, "/usr/bin/other"};
    table[13] = {{500}, std::nullopt};
    const Case cases[] = {
        {{}, {}, false, 10, 1000, true},    // neither set: the helper's own user (1000) only
        {{}, {}, false, 10, 1001, false},
        {{}, {}, true, 10, 1000, false},    // set but empty: nobody, not even the own user
        {app, {}, true, 10, 1001, true},
        {app, {}, true, 11, 1001, false},
        {app, {}, true, 12, 1001, false},
        {app, {}, true, 13, 1001, false},
        {app, {}, true, 99, 1001, false},   // gone
        {app, {}, true, 10, 1000, true},
        {{}, {1001, 0}, true, 12, 1001, true},
        {{}, {1001, 0}, true, 12, 1002, false},
        {app, {1001}, true, 12, 1001, true},
        {app, {1001}, true, 12, 1000, false},
    };
    for (const auto& c : cases) {
        reads.clear();
        const PeerCheck check(c.exes, c.uids, c.configured, 1000, processes);
        EXPECT_EQ(check.accepts({c.pid, c.uid, 0}), c.accepted) << c.pid << " uid " << c.uid;
    }
}

TEST(PeerCheck, ReadsItsListsFromTheEnvironment) {
    using testing::ScopedEnv;
    const auto self = *ProcFS::executablePath(::getpid());
    const LocalSocket::PeerCredentials me{::getpid(), ::geteuid() + 7, 0};
    {
        ScopedEnv exe("KSTNORVO_HELPER_CLIENT_EXE", ("/nowhere:" + self).c_str());
        ScopedEnv uids("KSTNORVO_HELPER_CLIENT_UIDS", nullptr);
        EXPECT_TRUE(PeerCheck::fromEnvironment().accepts(me));
    }
    {
        ScopedEnv exe("KSTNORVO_HELPER_CLIENT_EXE", nullptr);
        ScopedEnv uids("KSTNORVO_HELPER_CLIENT_UIDS", ("x,," + std::to_string(::geteuid() + 7)).c_str());
        EXPECT_TRUE(PeerCheck::fromEnvironment().accepts(me));
        EXPECT_FALSE(PeerCheck::fromEnvironment().accepts({::getpid(), ::geteuid(), 0}));
    }
    ScopedEnv exe("KSTNORVO_HELPER_CLIENT_EXE", nullptr);
    ScopedEnv uids("KSTNORVO_HELPER_CLIENT_UIDS", nullptr);
    EXPECT_FALSE(PeerCheck::fromEnvironment().accepts(me));
    EXPECT_TRUE(PeerCheck::fromEnvironment().accepts({::getpid(), ::geteuid(), 0}));
}

}  // namespace
}  // namespace norvo
