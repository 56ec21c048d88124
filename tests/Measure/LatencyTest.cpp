#include "NorvoCore/Measure/Latency.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <map>
#include <set>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace norvo {
namespace {

using Monotonic = std::chrono::steady_clock;
const Date when = Date::since1970(1'740'823'200);

double secondsSince(Monotonic::time_point start) {
    return std::chrono::duration<double>(Monotonic::now() - start).count();
}

// A TCP socket on a loopback address; listening or, once closed, a port nobody serves.
class LoopbackPort {
public:
    explicit LoopbackPort(const char* address = "127.0.0.1", uint16_t port = 0, bool listening = true) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in socketAddress{};
        socketAddress.sin_family = AF_INET;
        socketAddress.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &socketAddress.sin_addr);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress) == 0;
        socklen_t length = sizeof socketAddress;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&socketAddress), &length);
        port_ = ntohs(socketAddress.sin_port);
        if (listening) ::listen(fd_, 16);
    }
    ~LoopbackPort() { ::close(fd_); }
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;

    uint16_t port() const { return port_; }
    bool bound() const { return bound_; }
    // True when a connection is waiting to be accepted.
    bool wasReached() const {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return false;
        ::close(client);
        return true;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    bool bound_ = false;
};

TEST(LatencyTest, AverageAndJitter) {
    Latency latency;
    EXPECT_EQ(latency.averageMs(), std::nullopt);
    EXPECT_EQ(latency.jitterMs(), std::nullopt);
    latency.samples = {10};
    EXPECT_EQ(latency.averageMs(), 10);
    EXPECT_EQ(latency.jitterMs(), std::nullopt);
    latency.samples = {10, 20, 15};
    EXPECT_EQ(latency.averageMs(), 15);
    EXPECT_EQ(latency.jitterMs(), 7.5);
}

TEST(LatencyTest, AddFoldsResultsIn) {
    Latency latency;
    latency.add(10, when);
    latency.add(20, when.adding(1));
    latency.add(std::nullopt, when.adding(2));
    EXPECT_EQ(latency, (Latency{std::nullopt, {10, 20}, 1, 3, when.adding(2)}));
    latency.add(std::nullopt, when.adding(3));
    EXPECT_EQ(latency.failures, 2);
    latency.add(5, when.adding(4));
    EXPECT_EQ(latency, (Latency{5, {10, 20, 5}, 0, 5, when.adding(4)}));

    Latency full;
    for (int i = 1; i <= 41; ++i) full.add(i, when);
    ASSERT_EQ(full.samples.size(), Latency::keep);
    EXPECT_EQ(full.samples.front(), 2);
    EXPECT_EQ(full.samples.back(), 41);
    EXPECT_EQ(full.attempts, 41);
}

TEST(LatencyTest, JSONForm) {
    const Latency failed{std::nullopt, {1.5, 2}, 1, 3, when};
    EXPECT_EQ(NorvoStore::encoder().encode(failed),
              R"({"attempts":3,"date":"2025-03-01T10:00:00Z","failures":1,"samples":[1.5,2]})");
    EXPECT_EQ(NorvoStore::decoder().decode<Latency>(*NorvoStore::encoder().encode(failed)), failed);
    EXPECT_FALSE(NorvoStore::decoder().decode<Latency>(R"({"attempts":3,"date":"2025-03-01T10:00:00Z","failures":1})"));
}

TEST(LatencyTest, SettingsNameFourDistinctNumericAddresses) {
    ASSERT_EQ(Latency::hosts().size(), 4u);
    EXPECT_EQ(Latency::hosts().front(), Latency::host());
    EXPECT_EQ(std::vector<std::string>(Latency::hosts().begin() + 1, Latency::hosts().end()), Latency::fallbacks());
    for (const auto& host : Latency::hosts()) {
        in_addr address{};
        EXPECT_EQ(::inet_pton(AF_INET, host.c_str(), &address), 1) << host;
        EXPECT_EQ(std::count(Latency::hosts().begin(), Latency::hosts().end(), host), 1);
    }
    EXPECT_EQ(Latency::probePort, 443);
}

TEST(LatencyTest, ConnectTimesTheHandshake) {
    LoopbackPort listener;
    const auto ms = Latency::connect("127.0.0.1", listener.port(), 30);
    ASSERT_TRUE(ms);
    EXPECT_GE(*ms, 0);
    EXPECT_LT(*ms, 30000);
    EXPECT_TRUE(listener.wasReached());

    // Bound but never listening: refused, and no one else can take the port meanwhile.
    LoopbackPort closed("127.0.0.1", 0, false);
    const auto started = Monotonic::now();
    EXPECT_FALSE(Latency::connect("127.0.0.1", closed.port(), 30));
    EXPECT_LT(secondsSince(started), 15);  // refused at once, not timed out
}

TEST(LatencyTest, ConnectRefusesWhatItCannotUse) {
    LoopbackPort listener;
    const char* hosts[] = {"localhost", "::1", "", "127.0.0.1 ", "127.1", "1.2.3.4.5"};
    for (const char* host : hosts) EXPECT_FALSE(Latency::connect(host, listener.port(), 1)) << host;
    EXPECT_FALSE(Latency::connect(std::string("127.0.0.1\0x", 11), listener.port(), 1));
    for (const double limit : {-1.0, std::nan(""), double(INFINITY), 2147483.648})
        EXPECT_FALSE(Latency::connect("127.0.0.1", listener.port(), limit)) << limit;
    EXPECT_FALSE(listener.wasReached());  // none of them opened a connection
    EXPECT_TRUE(Latency::connect("127.0.0.1", listener.port(), 2147483.647));
}

TEST(LatencyTest, RaceOnLoopback) {
    LoopbackPort first("127.0.0.1");
    LoopbackPort other("127.0.0.2", first.port());
    if (!other.bound()) GTEST_SKIP() << "127.0.0.2 is not usable here";

    // The first address answers: nobody else is asked.
    EXPECT_TRUE(Latency::race({"127.0.0.1", "127.0.0.2"}, 2, first.port()));
    EXPECT_TRUE(first.wasReached());
    EXPECT_FALSE(other.wasReached());

    // The first refuses: the race finds the one that listens.
    EXPECT_TRUE(Latency::race({"127.0.0.3", "127.0.0.4", "127.0.0.2"}, 2, first.port()));
    EXPECT_TRUE(other.wasReached());

    // Everyone refuses: the race ends with the last refusal, long before the limit.
    const auto started = Monotonic::now();
    EXPECT_FALSE(Latency::race({"127.0.0.3", "127.0.0.4", "127.0.0.5"}, 30, first.port()));
    EXPECT_LT(secondsSince(started), 15);
    EXPECT_FALSE(Latency::race({}, 1, first.port()));
}

// Probes with set answers and delays; held ones answer only once released. Shared with
// the probes, which may run on after the race has given its answer.
struct Script : std::enable_shared_from_this<Script> {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> asked;
    bool released = false;
    int running = 0;

    Latency::Connector connector(std::map<std::string, std::optional<double>> results, double delay,
                                 std::set<std::string> held = {}) {
        return [self = shared_from_this(), results, delay, held](const std::string& host, uint16_t,
                                                                   double) -> std::optional<double> {
            auto& lock = self->lock;
            auto& changed = self->changed;
            {
                std::unique_lock guard(lock);
                auto& asked = self->asked;
                auto& running = self->running;
                asked.push_back(host);
                ++running;
            }
            if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
            std::unique_lock guard(lock);
            if (held.count(host) != 0) changed.wait(guard, [&] { return self->released; });
            --self->running;
            changed.notify_all();
            const auto found = results.find(host);
            return found == results.end() ? std::nullopt : found->second;
        };
    }
    // Lets held probes finish and waits until `calls` probes have ended.
    void finish(std::size_t calls) {
        std::unique_lock guard(lock);
        released = true;
        changed.notify_all();
        changed.wait(guard, [&] { return asked.size() == calls && running == 0; });
    }
};

TEST(LatencyTest, RaceRules) {
    {
        const auto script = std::make_shared<Script>();
        EXPECT_EQ(Latency::race({"a", "b", "c"}, 1, 443, script->connector({{"a", 4.0}, {"b", 1.0}}, 0)), 4.0);
        script->finish(1);
        EXPECT_EQ(script->asked, std::vector<std::string>{"a"});  // no other probe starts
    }
    {
        const auto script = std::make_shared<Script>();
        EXPECT_EQ(Latency::race({"a", "b", "c", "d"}, 1, 443, script->connector({{"c", 9.0}}, 0)), 9.0);
        script->finish(4);
    }
    {
        // A late success does not hold up an early one.
        const auto script = std::make_shared<Script>();
        const auto started = Monotonic::now();
        EXPECT_EQ(Latency::race({"a", "b", "c"}, 30, 443, script->connector({{"b", 3.0}, {"c", 8.0}}, 0, {"c"})), 3.0);
        EXPECT_LT(secondsSince(started), 15);  // not the limit and its grace
        script->finish(3);
    }
    {
        const auto script = std::make_shared<Script>();
        EXPECT_EQ(Latency::race({"a"}, 1, 443, script->connector({}, 0)), std::nullopt);
        script->finish(1);
    }
}

TEST(LatencyTest, RaceTimesOut) {
    {
        // Every probe fails after 0.2 s, well within the limit: about 0.4 s, ended by the
        // last raced failure, not by the limit of 30 s and the extra half second.
        const auto script = std::make_shared<Script>();
        const auto started = Monotonic::now();
        EXPECT_EQ(Latency::race({"a", "b", "c"}, 30, 443, script->connector({}, 0.2)), std::nullopt);
        const double took = secondsSince(started);
        EXPECT_GE(took, 0.39);
        EXPECT_LT(took, 15);
        script->finish(3);
    }
    {
        // Raced probes that never answer: the wait ends at the limit plus half a second.
        const auto script = std::make_shared<Script>();
        const auto started = Monotonic::now();
        EXPECT_EQ(Latency::race({"a", "b", "c"}, 0.2, 443, script->connector({{"b", 1.0}}, 0, {"b", "c"})),
                  std::nullopt);
        const double took = secondsSince(started);
        EXPECT_GE(took, 0.69);
        EXPECT_LT(took, 5 * (0.2 + Latency::raceGrace));  // not the held probes' release
        script->finish(3);  // the late success changes nothing any more
    }
    EXPECT_FALSE(Latency::race({"a"}, std::nan(""), 443, [](const std::string&, uint16_t, double) { return 1.0; }));
}

}  // namespace
}  // namespace norvo
