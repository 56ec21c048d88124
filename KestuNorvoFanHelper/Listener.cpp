#include "KestuNorvoFanHelper/Listener.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <limits>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unordered_map>
#include <unistd.h>
#include <vector>

namespace norvo {
namespace {
class Connection;
}  // namespace

struct Listener::Shared {
    Descriptor stop{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    int stopError = stop.valid() ? 0 : errno;
    Descriptor wake;  // made by `run`: some connection has new replies to send
    std::mutex lock;
    std::vector<std::shared_ptr<Connection>> ready;
    std::atomic<std::size_t> connections{0};
};

namespace {

std::string systemWords(int error) {
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);
}

void signal(int eventDescriptor) {
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(eventDescriptor, &one, sizeof one);
}

void drain(int eventDescriptor) {
    uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(eventDescriptor, &count, sizeof count);
}

// Descriptors kept for the helper's own files when the open-file limit sets the number
// of connections.
constexpr std::size_t reservedDescriptors = 32;
constexpr std::size_t readChunk = 16384;
constexpr int acceptsPerTurn = 64;   // a burst of connections takes turns with the others
constexpr auto listeningPause = std::chrono::milliseconds(100);  // out of descriptors, no spare

std::size_t connectionsAllowed(std::size_t asked) {
    if (asked != 0) return asked;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::size_t>::max();
    const auto open = static_cast<std::size_t>(limit.rlim_cur);
    return open > 2 * reservedDescriptors ? open - reservedDescriptors : std::max<std::size_t>(open / 2, 1);
}

// One accepted connection. Replies fill numbered slots, so they leave in request order
// whatever order the service answers in; each slot takes one reply only. Replies come
// from any thread; everything else runs on the serving thread.
class Connection final : public std::enable_shared_from_this<Connection> {
public:
    Connection(Descriptor socket, uint32_t uid, uint64_t id, std::shared_ptr<Listener::Shared> shared)
        : socket(std::move(socket)), id(id), uid_(uid), shared_(std::move(shared)) {}

    Descriptor socket;
    const uint64_t id;
    AcceptedConnection accepted;
    uint32_t registered = 0;  // the events asked of epoll

    // Serving thread: reads, runs and writes what it can. False when the connection is over.
    bool progress(uint32_t events, const Listener::Limits& limits);
    // The events to wait for next.
    uint32_t interest(const Listener::Limits& limits);
    // Serving thread: marks the connection ended (its waiting requests are dropped) and
    // tells the delegate, once.
    void end();

    // Any thread.
    void fill(uint64_t slot, std::string line);
    bool ended() const { return *ended_; }

private:
    uint64_t reserve() {
        std::lock_guard guard(lock_);
        slots_.emplace_back();
        return firstSlot_ + slots_.size() - 1;
    }
    void handle(const std::string& line);
    // Too long to be a request: say so, read nothing more, end once the rest is sent.
    void refuseOverlong() {
        input_ = {};
        fill(reserve(), FanHelperWire::errorLine("line longer than " + std::to_string(FanHelperWire::maxLine) +
                                                 " bytes"));
        reading_ = false;
    }
    bool mayRead(const Listener::Limits& limits);
    void runWaiting(const Listener::Limits& limits);
    bool writeSome();  // false when the peer can no longer be written to
    bool finished();

    uint32_t uid_;
    std::shared_ptr<Listener::Shared> shared_;
    std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
    FanHelperWire::LineBuffer input_;
    std::optional<std::string> waiting_;  // the next request, read but not yet run
    bool reading_ = true;                 // the peer may still send requests we take
    bool invalidated_ = false;

    std::mutex lock_;
    std::deque<std::optional<std::string>> slots_;
    uint64_t firstSlot_ = 0;
    std::string outgoing_;
    bool markedReady_ = false;
};

void Connection::fill(uint64_t slot, std::string line) {
    if (ended()) return;
    {
        std::lock_guard guard(lock_);
        if (slot < firstSlot_ || slot - firstSlot_ >= slots_.size()) return;
        auto& place = slots_[slot - firstSlot_];
        if (place) return;
        place = std::move(line);
        while (!slots_.empty() && slots_.front()) {
            outgoing_ += *slots_.front();
            slots_.pop_front();
            ++firstSlot_;
        }
        if (markedReady_) return;
        markedReady_ = true;
    }
    {
        std::lock_guard guard(shared_->lock);
        shared_->ready.push_back(shared_from_this());
    }
    signal(shared_->wake.get());
}

void Connection::handle(const std::string& line) {
    auto request = FanHelperWire::parseRequest(line);
    if (!request) {
        fill(reserve(), FanHelperWire::errorLine(request.error()));
        return;
    }
    std::optional<uint64_t> slot;
    if (request->call != FanHelperWire::heartbeatCall) slot = reserve();
    CurrentConnection::Scope caller(uid_, ended_);
    FanHelperWire::deliver(*accepted.exported, *request, [self = shared_from_this(), slot](std::string reply) {
        if (slot) self->fill(*slot, std::move(reply));
    });
}

bool Connection::mayRead(const Listener::Limits& limits) {
    std::lock_guard guard(lock_);
    return slots_.size() < limits.requestsInFlight && outgoing_.size() < limits.unsentBytes;
}

bool Connection::writeSome() {
    std::lock_guard guard(lock_);
    markedReady_ = false;
    std::size_t sent = 0;
    while (sent < outgoing_.size()) {
        const ssize_t count = ::send(socket.get(), outgoing_.data() + sent, outgoing_.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (count <= 0) return false;
        sent += static_cast<std::size_t>(count);
    }
    outgoing_.erase(0, sent);
    return true;
}

bool Connection::finished() {
    if (reading_ || waiting_) return false;
    std::lock_guard guard(lock_);
    return slots_.empty() && outgoing_.empty();
}

bool Connection::progress(uint32_t events, const Listener::Limits& limits) {
    // Gone altogether, or broken: what is still owed can no longer be delivered.
    if (events & (EPOLLERR | EPOLLHUP)) return false;
    if ((events & EPOLLIN) && reading_ && !waiting_ && mayRead(limits)) {
        char buffer[readChunk];
        const ssize_t count = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (count == 0) reading_ = false;  // the peer is done sending; replies owed still go out
        else if (count > 0) input_.append(std::string_view(buffer, static_cast<std::size_t>(count)));
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    }
    // Requests already read run even after the peer stopped sending, as far as the limits
    // let them; what was sent may make room for the next one.
    for (;;) {
        runWaiting(limits);
        if (!writeSome()) return false;
        if (!waiting_ || !mayRead(limits)) break;
    }
    return !finished();
}

void Connection::runWaiting(const Listener::Limits& limits) {
    for (;;) {
        if (!waiting_) waiting_ = input_.next();
        if (!waiting_) {
            if (reading_ && input_.overlong()) refuseOverlong();
            break;
        }
        if (!mayRead(limits)) break;
        const std::string line = std::move(*waiting_);
        waiting_.reset();
        if (line.size() > FanHelperWire::maxLine) {
            refuseOverlong();
            break;
        }
        handle(line);
    }
}

uint32_t Connection::interest(const Listener::Limits& limits) {
    uint32_t events = 0;
    if (reading_ && !waiting_ && mayRead(limits)) events |= EPOLLIN;
    std::lock_guard guard(lock_);
    if (!outgoing_.empty()) events |= EPOLLOUT;
    return events;
}

void Connection::end() {
    *ended_ = true;
    socket.reset();
    if (invalidated_) return;
    invalidated_ = true;
    if (accepted.invalidated) accepted.invalidated();
}

// ---- Serving ------------------------------------------------------------------------------

constexpr uint64_t listeningTag = 0;
constexpr uint64_t stopTag = 1;
constexpr uint64_t wakeTag = 2;
constexpr uint64_t firstConnectionTag = 3;

class Loop final {
public:
    Loop(int listening, const PeerCheck& check, const Listener::Accept& accept, const Listener::Limits& limits,
         const std::shared_ptr<Listener::Shared>& shared, const std::function<void(const std::string&)>& log)
        : listening_(listening),
          check_(check),
          accept_(accept),
          limits_(limits),
          shared_(shared),
          log_(log),
          refusals_(limits.refusalLog) {
        limits_.connections = connectionsAllowed(limits_.connections);
    }

    ~Loop() {
        for (auto& [id, connection] : connections_) connection->end();
        shared_->connections = 0;
        std::lock_guard guard(shared_->lock);
        shared_->ready.clear();
    }

    std::optional<std::string> start() {
        poller_ = Descriptor(::epoll_create1(EPOLL_CLOEXEC));
        if (!poller_.valid()) return "epoll_create1: " + systemWords(errno);
        if (!shared_->stop.valid()) return "eventfd: " + systemWords(shared_->stopError);
        shared_->wake = Descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!shared_->wake.valid()) return "eventfd: " + systemWords(errno);
        spare_ = Descriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        for (const auto& [fd, tag] : {std::pair{listening_, listeningTag}, std::pair{shared_->stop.get(), stopTag},
                                      std::pair{shared_->wake.get(), wakeTag}})
            if (!watch(EPOLL_CTL_ADD, fd, EPOLLIN, tag)) return "epoll_ctl: " + systemWords(errno);
        return std::nullopt;
    }

    // Serves until stopped; the refusals not yet told are told before it returns, their
    // window over or not.
    void serve() {
        waitAndServe();
        if (const auto count = refusals_.remaining()) tellCount(*count);
    }

private:
    void waitAndServe() {
        std::array<epoll_event, 64> events{};
        for (;;) {
            const int count = ::epoll_wait(poller_.get(), events.data(), static_cast<int>(events.size()), timeout());
            if (count < 0 && errno != EINTR) return;
            const auto now = std::chrono::steady_clock::now();
            if (pausedUntil_ && now >= *pausedUntil_) {
                pausedUntil_.reset();
                watch(EPOLL_CTL_MOD, listening_, EPOLLIN, listeningTag);
            }
            tellUnlogged(now);
            for (int i = 0; i < count; ++i) {
                const uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
                const uint32_t happened = events[static_cast<std::size_t>(i)].events;
                if (tag == stopTag) return;
                if (tag == listeningTag) acceptSome();
                else if (tag == wakeTag) sendReplies();
                else if (const auto found = connections_.find(tag); found != connections_.end())
                    progress(found->second, happened);
            }
        }
    }

    // Milliseconds until listening resumes or unlogged refusals are to be told; -1: no end.
    int timeout() const {
        std::optional<std::chrono::steady_clock::time_point> until = pausedUntil_;
        if (const auto due = refusals_.due(); due && (!until || *due < *until)) until = due;
        if (!until) return -1;
        const auto left = *until - std::chrono::steady_clock::now();
        return static_cast<int>(
            std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
    }

    bool watch(int operation, int fd, uint32_t events, uint64_t tag) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = tag;
        return ::epoll_ctl(poller_.get(), operation, fd, &event) == 0;
    }

    void progress(std::shared_ptr<Connection> connection, uint32_t events) {
        if (!connection->progress(events, limits_)) return close(*connection);
        const uint32_t wanted = connection->interest(limits_);
        if (wanted == connection->registered) return;
        if (!watch(EPOLL_CTL_MOD, connection->socket.get(), wanted, connection->id)) return close(*connection);
        connection->registered = wanted;
    }

    void close(Connection& connection) {
        ::epoll_ctl(poller_.get(), EPOLL_CTL_DEL, connection.socket.get(), nullptr);
        const auto kept = connections_.extract(connection.id);  // alive until the end of this call
        shared_->connections = connections_.size();
        connection.end();
    }

    void sendReplies() {
        drain(shared_->wake.get());
        std::vector<std::shared_ptr<Connection>> ready;
        {
            std::lock_guard guard(shared_->lock);
            ready.swap(shared_->ready);
        }
        for (auto& connection : ready)
            if (connection->socket.valid() && !connection->ended()) progress(connection, 0);
    }

    void acceptSome() {
        for (int turn = 0; turn < acceptsPerTurn; ++turn) {
            auto accepted = LocalSocket::accept(listening_);
            if (!accepted) {
                const int error = accepted.error();
                if (error == EAGAIN || error == EWOULDBLOCK) return;
                if (error == EINTR || error == ECONNABORTED) continue;
                refuseWaiting(error);
                return;
            }
            const auto peer = LocalSocket::peerCredentials(accepted->get());
            if (connections_.size() >= limits_.connections) {
                refused("too many connections (" + std::to_string(connections_.size()) + ")", peer);
                continue;  // closed as it leaves scope
            }
            // Closed before any request runs.
            if (!peer) {
                refused("peer credentials unreadable: " + systemWords(errno));
                continue;
            }
            if (const auto why = check_.refusal(*peer)) {
                refused(*why, peer);
                continue;
            }
            auto connection = std::make_shared<Connection>(std::move(*accepted), peer->uid, nextTag_, shared_);
            if (!watch(EPOLL_CTL_ADD, connection->socket.get(), EPOLLIN, nextTag_)) {
                refused("epoll_ctl: " + systemWords(errno), peer);
                continue;
            }
            connection->registered = EPOLLIN;
            connection->accepted = accept_();
            connections_.emplace(nextTag_++, std::move(connection));
            shared_->connections = connections_.size();
        }
    }

    // Out of descriptors (or kernel memory): the waiting connection cannot be taken. The
    // spare descriptor makes room to take it and close it at once, so that the client
    // learns at once instead of waiting in the backlog; without one, listening pauses.
    void refuseWaiting(int error) {
        if (spare_.valid() && (error == EMFILE || error == ENFILE)) {
            spare_.reset();
            if (auto taken = LocalSocket::accept(listening_))
                refused(systemWords(error), LocalSocket::peerCredentials(taken->get()));
            spare_ = Descriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            return;
        }
        refused(systemWords(error));
        pausedUntil_ = std::chrono::steady_clock::now() + listeningPause;
        watch(EPOLL_CTL_MOD, listening_, 0, listeningTag);
    }

    // A line for each refusal, with the peer when it is known, as far as the refusals' budget
    // goes (see RefusalLog).
    void refused(const std::string& reason, const std::optional<LocalSocket::PeerCredentials>& peer = std::nullopt) {
        const auto now = std::chrono::steady_clock::now();
        tellUnlogged(now);
        if (!refusals_.take(now)) return;
        log_("connection refused: " + (peer ? check_.describe(*peer) + ": " : std::string()) + reason);
    }

    void tellUnlogged(std::chrono::steady_clock::time_point now) {
        if (const auto count = refusals_.overdue(now)) tellCount(*count);
    }

    void tellCount(std::size_t count) { log_("connection refused: " + std::to_string(count) + " more not logged"); }

    int listening_;
    const PeerCheck& check_;
    const Listener::Accept& accept_;
    Listener::Limits limits_;
    std::shared_ptr<Listener::Shared> shared_;
    const std::function<void(const std::string&)>& log_;
    Descriptor poller_, spare_;
    std::unordered_map<uint64_t, std::shared_ptr<Connection>> connections_;
    uint64_t nextTag_ = firstConnectionTag;
    std::optional<std::chrono::steady_clock::time_point> pausedUntil_;
    RefusalLog refusals_;
};

}  // namespace

Listener::Listener(Descriptor socket, PeerCheck check, Accept accept, Limits limits)
    : socket_(std::move(socket)),
      check_(std::move(check)),
      accept_(std::move(accept)),
      limits_(limits),
      shared_(std::make_shared<Shared>()) {
    if (socket_.valid()) ::fcntl(socket_.get(), F_SETFL, ::fcntl(socket_.get(), F_GETFL) | O_NONBLOCK);
}

Listener::~Listener() {
    stop();
    std::lock_guard guard(running_);
}

void Listener::stop() {
    if (shared_->stop.valid()) signal(shared_->stop.get());
}

std::size_t Listener::connections() const { return shared_->connections; }

std::optional<std::string> Listener::run() {
    std::lock_guard guard(running_);
    Loop loop(socket_.get(), check_, accept_, limits_, shared_, log);
    if (auto failure = loop.start()) return failure;
    loop.serve();
    return std::nullopt;
}

}  // namespace norvo
