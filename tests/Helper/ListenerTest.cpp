#include "KestuNorvoFanHelper/Listener.hpp"
#include "KestuNorvoFanHelper/PeerCheck.hpp"
#include "NorvoCore/Fans/FanHelperClient.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/resource.h>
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
    void statusWithReply(TextReply reply) override {
        ++statuses;
        reply(statusText);
    }
    void setFan(int64_t fan, std::string, double, FlagTextReply reply) override {
        std::lock_guard guard(lock);
        held.emplace_back(fan, std::move(reply));
        endedFlags.push_back(CurrentConnection::ended());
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

    bool waitForHeld(std::size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 10s, [&] { return held.size() >= count; });
    }
    std::vector<int64_t> heldFans() {
        std::lock_guard guard(lock);
        std::vector<int64_t> fans;
        for (const auto& entry : held) fans.push_back(entry.first);
        return fans;
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<int64_t, FlagTextReply>> held;
    std::vector<CurrentConnection::Ended> endedFlags;
    int heartbeats = 0;
    std::atomic<int> statuses{0};
    std::string statusText = "status";
};

PeerCheck onlyUid(uint32_t uid) {
    return PeerCheck({}, {uid}, true, ::geteuid(), PeerCheck::live());
}

class ListenerTest : public ::testing::Test {
protected:
    void start(PeerCheck check = PeerCheck({}, {}, false, ::geteuid()), Listener::Limits limits = {}) {
        auto socket = LocalSocket::listen(path, 0660);
        ASSERT_TRUE(socket) << socket.error();
        listener = std::make_unique<Listener>(std::move(*socket), std::move(check), [this] {
            ++accepted;
            return AcceptedConnection{&target, [this] { ++invalidated; }};
        }, limits);
        listener->log = [this](const std::string& line) {
            std::lock_guard guard(logLock);
            logged.push_back(line);
        };
        serving = std::thread([this] { EXPECT_EQ(listener->run(), std::nullopt); });
    }
    void start(Listener::Limits limits) { start(PeerCheck({}, {}, false, ::geteuid()), limits); }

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

    // How the log names this process when it is the peer.
    static std::string ownPeer() {
        return "uid " + std::to_string(::geteuid()) + ", pid " + std::to_string(::getpid()) + ", executable " +
               ProcFS::executablePath(::getpid()).value_or("unknown");
    }

    std::vector<std::string> loggedLines() {
        std::lock_guard guard(logLock);
        return logged;
    }

    bool waitFor(const std::function<bool()>& condition) {
        for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(5ms);
        return condition();
    }

    // One request and its reply on a connection of its own.
    std::string statusOnce() {
        const auto socket = raw();
        write(socket, statusLine);
        ::shutdown(socket.get(), SHUT_WR);
        return readAll(socket);
    }

    static constexpr const char* statusLine = R"({"call":"statusWithReply:","args":[]})" "\n";
    static std::string fanLine(int fan) {
        return R"({"call":"setFan:mode:rpm:reply:","args":[)" + std::to_string(fan) + R"(,"manual",3000]})" "\n";
    }

    TempFolder folder;
    std::string path = (folder / "helper.sock").string();
    std::mutex logLock;
    std::vector<std::string> logged;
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
    EXPECT_EQ(loggedLines(), std::vector<std::string>{"connection refused: " + ownPeer() + ": user not allowed"});
}

TEST_F(ListenerTest, AFloodOfRefusedPeersLeavesAFewLinesAndOneThatCountsTheRest) {
    start(onlyUid(::geteuid() + 1), {.refusalLog = {.lines = 5, .window = 300ms}});
    const auto started = std::chrono::steady_clock::now();
    for (int client = 0; client < 1000; ++client) EXPECT_EQ(readAll(raw()), "");
    const bool oneWindow = std::chrono::steady_clock::now() - started < 300ms;
    const std::string refused = "connection refused: " + ownPeer() + ": user not allowed";
    // Every refusal is told, the last ones by the count that comes by itself once their
    // window is over, with no further client.
    const auto tally = [&](const std::vector<std::string>& lines) {
        std::size_t told = 0, counted = 0;
        for (const auto& line : lines) {
            if (line == refused) ++told;
            else if (line.starts_with("connection refused: ") && line.ends_with(" more not logged"))
                counted += std::stoul(line.substr(std::strlen("connection refused: ")));
            else ADD_FAILURE() << line;
        }
        return told + counted;
    };
    EXPECT_TRUE(waitFor([&] { return tally(loggedLines()) == 1000; })) << tally(loggedLines());
    const auto lines = loggedLines();
    // Five lines a window and one count.
    if (oneWindow) {
        EXPECT_EQ(lines.size(), 6u);
    }
    EXPECT_LE(lines.size(), 6 * (1 + static_cast<std::size_t>((std::chrono::steady_clock::now() - started) / 300ms)));
    EXPECT_EQ(accepted, 0);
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

TEST_F(ListenerTest, ReadsTheNextRequestOnlyWhileFewAwaitTheirReply) {
    start();
    const auto socket = raw();
    std::string batch;
    for (int fan = 0; fan < 10; ++fan) batch += fanLine(fan);
    write(socket, batch + statusLine);
    ASSERT_TRUE(target.waitForHeld(4));
    std::this_thread::sleep_for(100ms);  // time enough to read on, were it allowed to
    EXPECT_EQ(target.heldFans(), (std::vector<int64_t>{0, 1, 2, 3}));
    target.release(2);  // answered, but its reply waits for those of fans 0 and 1
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(target.heldFans(), (std::vector<int64_t>{0, 1, 3}));
    target.release(0);  // its reply leaves: room for one more request
    ASSERT_TRUE(target.waitForHeld(3));
    EXPECT_EQ(target.heldFans(), (std::vector<int64_t>{1, 3, 4}));
    for (int fan : {1, 3, 4, 5, 6, 7, 8, 9}) target.release(fan);
    ::shutdown(socket.get(), SHUT_WR);
    std::string expected;
    for (int fan = 0; fan < 10; ++fan) expected += "{\"reply\":[true,\"fan " + std::to_string(fan) + "\"]}\n";
    EXPECT_EQ(readAll(socket), expected + "{\"reply\":[\"status\"]}\n");
}

TEST_F(ListenerTest, ClientThatNeverReadsIsNoLongerReadPastTheUnsentLimit) {
    constexpr std::size_t limit = 64 * 1024;
    start({.unsentBytes = limit});
    target.statusText = std::string(4000, 's');
    const auto reply = FanHelperWire::replyLine(Json::array({target.statusText}));
    const auto socket = raw();
    ::fcntl(socket.get(), F_SETFL, ::fcntl(socket.get(), F_GETFL) | O_NONBLOCK);
    // Requests until the helper has stopped taking them for a while (bounded in count).
    std::size_t sent = 0;
    const std::string line = statusLine;
    for (int idle = 0; idle < 50 && sent < 200'000 * line.size();) {
        const auto count = ::send(socket.get(), line.data(), line.size(), MSG_NOSIGNAL);
        if (count == static_cast<ssize_t>(line.size())) {
            sent += line.size();
            idle = 0;
            continue;
        }
        ASSERT_LT(count, 0) << "a line was cut";
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
        ++idle;
        std::this_thread::sleep_for(10ms);
    }
    const int answered = target.statuses;
    EXPECT_LT(sent, 200'000 * line.size()) << "the helper kept reading";
    // What it answered fits the limit and the two sockets' buffers; it still serves others.
    int sendBuffer = 0, receiveBuffer = 0;
    socklen_t size = sizeof(int);
    ::getsockopt(socket.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, &size);
    ::getsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, &size);
    EXPECT_LE(static_cast<std::size_t>(answered) * reply.size(),
              limit + reply.size() + 2 * static_cast<std::size_t>(sendBuffer + receiveBuffer));
    EXPECT_EQ(statusOnce(), reply);
    EXPECT_EQ(target.statuses, answered + 1);

    // Once it reads, every request it sent is answered, in order and whole.
    ::fcntl(socket.get(), F_SETFL, ::fcntl(socket.get(), F_GETFL) & ~O_NONBLOCK);
    ::shutdown(socket.get(), SHUT_WR);
    const auto all = readAll(socket);
    EXPECT_EQ(all.size(), sent / line.size() * reply.size());
    EXPECT_EQ(all.substr(0, reply.size()), reply);
}

TEST_F(ListenerTest, RequestsOfAClientThatLeftAreMarkedAndItsDepartureRuns) {
    start();
    {
        const auto socket = raw();
        write(socket, fanLine(0));
        ASSERT_TRUE(target.waitForHeld(1));
    }
    EXPECT_TRUE(waitFor([&] { return invalidated == 1; }));
    std::lock_guard guard(target.lock);
    ASSERT_EQ(target.endedFlags.size(), 1u);
    EXPECT_TRUE(CurrentConnection::hasEnded(target.endedFlags[0]));
}

TEST_F(ListenerTest, HalfClosedClientStillGetsItsReplies) {
    start();
    const auto socket = raw();
    write(socket, fanLine(5));
    ::shutdown(socket.get(), SHUT_WR);
    ASSERT_TRUE(target.waitForHeld(1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(invalidated, 0);  // it is still there to hear the answer
    EXPECT_FALSE(CurrentConnection::hasEnded(target.endedFlags[0]));
    target.release(5);
    EXPECT_EQ(readAll(socket), "{\"reply\":[true,\"fan 5\"]}\n");
    EXPECT_TRUE(waitFor([&] { return invalidated == 1; }));
}

TEST_F(ListenerTest, VanishedClientsLeaveNothingBehind) {
    start();
    for (int client = 0; client < 1000; ++client) {
        const auto socket = raw();
        if (client % 2) write(socket, statusLine);
    }
    EXPECT_EQ(statusOnce(), "{\"reply\":[\"status\"]}\n");
    EXPECT_TRUE(waitFor([&] { return listener->connections() == 0 && invalidated == accepted; }))
        << listener->connections() << " " << invalidated << " of " << accepted;
    EXPECT_EQ(accepted, 1001);
}

TEST_F(ListenerTest, ConnectionsBeyondTheLimitAreRefusedUntilOneEnds) {
    start({.connections = 3});
    std::vector<Descriptor> held;
    for (int client = 0; client < 3; ++client) {
        held.push_back(raw());
        write(held.back(), R"({"call":"heartbeat","args":[]})" "\n");
    }
    ASSERT_TRUE(target.waitForHeartbeats(3));
    EXPECT_EQ(statusOnce(), "");
    EXPECT_EQ(accepted, 3);
    held.pop_back();
    EXPECT_TRUE(waitFor([&] { return listener->connections() == 2; }));
    EXPECT_EQ(statusOnce(), "{\"reply\":[\"status\"]}\n");
    std::lock_guard guard(logLock);
    EXPECT_EQ(logged, std::vector<std::string>{"connection refused: " + ownPeer() + ": too many connections (3)"});
}

// The process's own open-file limit lowered for a while: the listener and its clients
// share it here.
class OpenFileLimit {
public:
    explicit OpenFileLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

TEST_F(ListenerTest, OutOfDescriptorsTheWaitingClientIsRefusedAtOnceAndServingGoesOn) {
    start({.connections = 1000});
    EXPECT_EQ(statusOnce(), "{\"reply\":[\"status\"]}\n");  // serving, with its own descriptors made
    Descriptor client;
    std::string refusedAnswer = "not tried";
    {
        // Every number below the highest open one taken, and room for exactly one more
        // descriptor: the client's end takes it, so the helper cannot take the connection.
        int top = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            top = std::max(top, std::stoi(entry.path().filename().string()));
        std::vector<Descriptor> fillers;
        int next = 0;
        while ((next = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && next < top) fillers.emplace_back(next);
        ::close(next);
        OpenFileLimit limit(static_cast<rlim_t>(next) + 1);
        client = raw();
        const timeval patience{5, 0};  // never wait for good with the limit lowered
        ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        write(client, statusLine);
        ::shutdown(client.get(), SHUT_WR);
        refusedAnswer = readAll(client);
    }
    EXPECT_EQ(refusedAnswer, "");  // closed at once rather than left waiting
    EXPECT_EQ(accepted, 1);
    client.reset();
    EXPECT_EQ(statusOnce(), "{\"reply\":[\"status\"]}\n");
    std::lock_guard guard(logLock);
    EXPECT_EQ(logged, std::vector<std::string>{"connection refused: " + ownPeer() + ": Too many open files"});
}

TEST(RefusalLog, AFewLinesAWindowThenOneCountOfTheRest) {
    using Time = RefusalLog::Time;
    const Time start{std::chrono::hours(1)};
    RefusalLog refusals({.lines = 3, .window = std::chrono::seconds(60)});
    EXPECT_EQ(refusals.due(), std::nullopt);
    std::vector<bool> taken;
    for (int i = 0; i < 10; ++i) taken.push_back(refusals.take(start + std::chrono::seconds(i)));
    EXPECT_EQ(taken, (std::vector<bool>{true, true, true, false, false, false, false, false, false, false}));
    EXPECT_EQ(refusals.due(), start + std::chrono::seconds(60));
    EXPECT_EQ(refusals.overdue(start + std::chrono::seconds(59)), std::nullopt);
    EXPECT_EQ(refusals.overdue(start + std::chrono::seconds(60)), 7u);
    EXPECT_EQ(refusals.overdue(start + std::chrono::seconds(61)), std::nullopt);  // told once
    EXPECT_EQ(refusals.due(), std::nullopt);

    // A new window begins with the next refusal; one that rolls over before the count was
    // asked for keeps it for the next ask.
    const Time later = start + std::chrono::minutes(10);
    for (int i = 0; i < 5; ++i) refusals.take(later);
    EXPECT_TRUE(refusals.take(later + std::chrono::seconds(60)));
    EXPECT_EQ(refusals.due(), Time{});
    EXPECT_EQ(refusals.overdue(later + std::chrono::seconds(60)), 2u);
    EXPECT_EQ(refusals.due(), std::nullopt);

    // Serving ends: the count takes the window still open, and a window over but not yet
    // asked about; each refusal is told once.
    const Time last = later + std::chrono::minutes(10);
    for (int i = 0; i < 4; ++i) refusals.take(last);
    for (int i = 0; i < 6; ++i) refusals.take(last + std::chrono::seconds(70));
    EXPECT_EQ(refusals.remaining(), 1u + 3u);  // one of the window that is over, three of the open one
    EXPECT_EQ(refusals.remaining(), std::nullopt);
    EXPECT_EQ(refusals.due(), std::nullopt);
    EXPECT_FALSE(refusals.take(last + std::chrono::seconds(71)));  // the window goes on
    EXPECT_EQ(refusals.remaining(), 1u);
    EXPECT_EQ(refusals.overdue(last + std::chrono::hours(1)), std::nullopt);
}

TEST(PeerCheck, AcceptsByExecutableOrUidAndSaysWhyNot) {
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
        std::optional<std::string> refusal;  // nothing: accepted
    };
    const auto yes = std::nullopt;
    table[10] = {{500}, "/usr/bin/norvo"};
    table[11] = {{500, 501}, "/usr/bin/norvo"};  // the pid changed hands while it was looked at
    table[12] = {{500}, "/usr/bin/other"};
    table[13] = {{500}, std::nullopt};
    const Case cases[] = {
        {{}, {}, false, 10, 1000, yes},    // neither set: the helper's own user (1000) only
        {{}, {}, false, 10, 1001, "not the helper's own user"},
        {{}, {}, true, 10, 1000, "user not allowed"},    // set but empty: nobody, not even the own user
        {app, {}, true, 10, 1001, yes},
        {app, {}, true, 11, 1001, "process changed during the check"},
        {app, {}, true, 12, 1001, "executable not trusted"},
        {app, {}, true, 13, 1001, "executable unreadable"},
        {app, {}, true, 99, 1001, "executable unreadable"},   // gone
        {app, {}, true, 10, 1000, yes},
        {{}, {1001, 0}, true, 12, 1001, yes},
        {{}, {1001, 0}, true, 12, 1002, "user not allowed"},
        {app, {1001}, true, 12, 1001, yes},
        {app, {1001}, true, 12, 1000, "executable not trusted"},
        {app, {}, true, 0, 1001, "process unknown"},
    };
    for (const auto& c : cases) {
        reads.clear();
        const PeerCheck check(c.exes, c.uids, c.configured, 1000, processes);
        EXPECT_EQ(check.refusal({c.pid, c.uid, 0}), c.refusal) << c.pid << " uid " << c.uid;
        reads.clear();
        EXPECT_EQ(check.accepts({c.pid, c.uid, 0}), !c.refusal) << c.pid << " uid " << c.uid;
    }
    reads.clear();
    const PeerCheck check(app, {}, true, 1000, processes);
    EXPECT_EQ(check.describe({12, 1001, 0}), "uid 1001, pid 12, executable /usr/bin/other");
    EXPECT_EQ(check.describe({13, 1001, 0}), "uid 1001, pid 13, executable unknown");
}

// A peer names its own executable: what could forge a log line or disguise the name is
// shown escaped, byte by byte, and the escape itself cannot be forged.
TEST(PeerCheck, DescribesThePeersExecutableWithWhatCouldForgeOrDisguiseTheLineEscaped) {
    struct Case {
        std::string executable;
        std::string shown;
    };
    const Case cases[] = {
        {"/usr/bin/norvo", "/usr/bin/norvo"},
        // Printable UTF-8 of one to four bytes stays, U+00A0 and U+202F beside the ranges too.
        {"/opt/Gr\u00fc\u00dfe/\u65e5\u672c/\U0001F600\u00a0\u202f\u2065\u206a",
         "/opt/Gr\u00fc\u00dfe/\u65e5\u672c/\U0001F600\u00a0\u202f\u2065\u206a"},
        // C0 controls and DEL: a line feed cannot start a line of its own.
        {"/tmp/x\nfans: fan helper started\t\x7f", "/tmp/x\\x0afans: fan helper started\\x09\\x7f"},
        {"/tmp/\x1b[2J", "/tmp/\\x1b[2J"},
        // C1 controls, the CSI (U+009B) among them, each byte of their UTF-8.
        {"/tmp/\xc2\x9b" "31mok\xc2\x80\xc2\x85\xc2\x9f", "/tmp/\\xc2\\x9b31mok\\xc2\\x80\\xc2\\x85\\xc2\\x9f"},
        // The bidirectional overrides and isolates: "/tmp/exe.sh" would read "/tmp/hs.exe".
        {"/tmp/\u202eexe.sh", "/tmp/\\xe2\\x80\\xaeexe.sh"},
        {"\u202a\u202b\u202c\u202d", "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad"},
        {"\u2066\u2067\u2068\u2069", "\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
        // Bytes that are not UTF-8: stray continuation bytes and bytes never used, overlong
        // forms, surrogates, code points past U+10FFFF, a sequence cut short, at the end too.
        {"/tmp/\x80\xbf\xfe\xff", "/tmp/\\x80\\xbf\\xfe\\xff"},
        {"/tmp/\xc0\xaf\xe0\x80\xaf", "/tmp/\\xc0\\xaf\\xe0\\x80\\xaf"},
        {"/tmp/\xed\xa0\x80\xf4\x90\x80\x80", "/tmp/\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
        {"/tmp/\xc3(\xe2\x82", "/tmp/\\xc3(\\xe2\\x82"},
        // A backslash is doubled, so that a name holding "\x0a" is not read as a line feed.
        {"/tmp/a\\x0ab\\", "/tmp/a\\\\x0ab\\\\"},
    };
    for (const auto& c : cases) {
        const PeerCheck check({}, {}, false, 1000, {[](int32_t) { return std::optional<uint64_t>(1); },
                                                     [&](int32_t) { return std::optional(c.executable); }});
        EXPECT_EQ(check.describe({7, 1001, 0}), "uid 1001, pid 7, executable " + c.shown) << c.shown;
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
