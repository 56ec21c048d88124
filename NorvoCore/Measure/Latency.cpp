/*
 * Times TCP handshakes and folds the results into a bounded history. A probe tries the first
 * address on the calling thread; when that fails, the others run at once on a worker pool and
 * report into a shared record, whose mutex and condition variable hand the first success to the
 * waiting caller. The caller may give up while workers are still connecting, so they own the
 * record jointly. Probing leaves the history alone: a result enters it through add, which takes no
 * lock.
 */
#include "NorvoCore/Measure/Latency.hpp"

#include "NorvoCore/Foundation/Dispatch.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace norvo {
namespace {

using Monotonic = std::chrono::steady_clock;

// A limit that poll's 32-bit millisecond count can hold, and that is never "forever".
bool validLimit(double timeout) { return std::isfinite(timeout) && timeout >= 0 && timeout * 1000 < 2147483648.0; }

// The raced probes run here: a probe stuck in its handshake holds one worker only.
ElasticPool& probePool() {
    static ElasticPool pool("norvo.latency");
    return pool;
}

// Shared by the racing probes; outlives the caller until the last probe ends.
struct Race {
    std::mutex lock;
    std::condition_variable done;
    bool signalled = false;
    std::optional<double> first;
    std::size_t left = 0;
};

// Waits for the socket to become writable within `milliseconds`, through interruptions.
int pollWritable(int fd, int milliseconds) {
    // Fixed before the loop, so interruptions cannot stretch the wait: a 100 ms limit interrupted
    // after 30 ms polls again for about 70.
    const auto deadline = Monotonic::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        pollfd entry{fd, POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Monotonic::now()).count();
        // A negative count would make poll wait forever, hence the floor of 0 once the deadline
        // has passed.
        const int result = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left, 0)));
        if (result < 0 && errno == EINTR) continue;
        return result;
    }
}

}  // namespace

const std::string& Latency::host() {
    static const std::string address = "1.1.1.1";
    return address;
}

const std::vector<std::string>& Latency::fallbacks() {
    static const std::vector<std::string> addresses{"8.8.8.8", "9.9.9.9", "208.67.222.222"};
    return addresses;
}

const std::vector<std::string>& Latency::hosts() {
    static const std::vector<std::string> addresses = [] {
        std::vector<std::string> all{host()};
        all.insert(all.end(), fallbacks().begin(), fallbacks().end());
        return all;
    }();
    return addresses;
}

std::optional<double> Latency::averageMs() const {
    if (samples.empty()) return std::nullopt;
    double sum = 0;
    for (const double sample : samples) sum += sample;
    return sum / static_cast<double>(samples.size());
}

// A failed probe leaves no gap, so the samples around it are compared directly. Samples 10, 14 and
// 11 give (4 + 3) / 2 = 3.5.
std::optional<double> Latency::jitterMs() const {
    if (samples.size() < 2) return std::nullopt;
    double sum = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) sum += std::fabs(samples[i] - samples[i - 1]);
    return sum / static_cast<double>(samples.size() - 1);
}

void Latency::add(std::optional<double> result, Date at) {
    lastMs = result;
    date = at;
    ++attempts;
    if (!result) {
        ++failures;
        return;
    }
    failures = 0;
    samples.push_back(*result);
    // Drops from the front, where the oldest are: the 41st sample pushes out the first.
    if (samples.size() > keep) samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(keep));
}

std::optional<double> Latency::connect(const std::string& host, uint16_t port, double timeout) {
    if (!validLimit(timeout)) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // c_str() ends at the first NUL, so without the search a valid address followed by NUL and
    // other bytes would pass.
    if (host.find('\0') != std::string::npos || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        return std::nullopt;  // numeric IPv4 only: no name is ever resolved

    // Nothing is ever sent, so no write can raise SIGPIPE.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return std::nullopt;
    const auto start = Monotonic::now();
    bool opened = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        opened = true;
    } else if (errno == EINPROGRESS) {
        if (pollWritable(fd, static_cast<int>(timeout * 1000)) == 1) {
            // A refused connection ends the poll too; only a pending error of 0 means the
            // handshake succeeded.
            int pending = 0;
            socklen_t length = sizeof pending;
            opened = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0;
        }
    }
    const auto end = Monotonic::now();
    ::close(fd);
    if (!opened) return std::nullopt;
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e6;
}

std::optional<double> Latency::probe(double timeout) { return race(hosts(), timeout); }

std::optional<double> Latency::race(const std::vector<std::string>& hosts, double timeout, uint16_t port) {
    return race(hosts, timeout, port, connect);
}

// The first address may use the whole limit before the race starts, so with a 2 s limit and a
// connector that keeps to it a call can last about 2 + 2.5 = 4.5 s.
std::optional<double> Latency::race(const std::vector<std::string>& hosts, double timeout, uint16_t port,
                                    const Connector& connector) {
    if (hosts.empty() || !validLimit(timeout)) return std::nullopt;
    if (const auto first = connector(hosts.front(), port, timeout)) return first;
    if (hosts.size() == 1) return std::nullopt;

    auto race = std::make_shared<Race>();
    // Set before a job is queued; counting up as jobs start would let an early failure reach 0 and
    // end the race too soon.
    race->left = hosts.size() - 1;
    for (std::size_t i = 1; i < hosts.size(); ++i) {
        // Everything is captured by value, as the job may outlive this call and the caller's
        // arguments.
        probePool().async([race, connector, host = hosts[i], port, timeout] {
            // Runs without the lock, or the probes would take turns.
            const auto result = connector(host, port, timeout);
            std::unique_lock held(race->lock);
            --race->left;
            // Signalled once: by the first success, or by the last failure.
            const bool wins = result && !race->first;
            if (wins) race->first = result;
            if ((wins || (race->left == 0 && !race->first)) && !race->signalled) {
                race->signalled = true;
                held.unlock();
                race->done.notify_all();
            }
        });
    }
    const auto deadline = Monotonic::now() + std::chrono::duration_cast<Monotonic::duration>(
                                                 std::chrono::duration<double>(timeout + raceGrace));
    std::unique_lock held(race->lock);
    // The predicate covers spurious wakeups and a signal sent before the wait began.
    race->done.wait_until(held, deadline, [&] { return race->signalled; });
    return race->first;
}

}  // namespace norvo
