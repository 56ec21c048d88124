#include "KestuNorvoFanHelper/Listener.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace norvo {

struct Listener::Shared {
    Descriptor stop{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::mutex lock;
    std::condition_variable ended;
    int active = 0;  // connection threads still running
};

namespace {

void signal(int eventDescriptor) {
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(eventDescriptor, &one, sizeof one);
}

// One accepted connection. Replies fill numbered slots, so they leave in request order
// whatever order the service answers in; each slot takes one reply only.
class Connection final : public std::enable_shared_from_this<Connection> {
public:
    Connection(Descriptor socket, uint32_t uid, AcceptedConnection accepted)
        : socket_(std::move(socket)), uid_(uid), accepted_(std::move(accepted)) {}

    void serve(int stop);

    uint64_t reserve() {
        std::lock_guard guard(lock_);
        slots_.emplace_back();
        return firstSlot_ + slots_.size() - 1;
    }

    void fill(uint64_t slot, std::string line) {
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
        }
        signal(wake_.get());
    }

private:
    void handle(const std::string& line);
    void invalidate() {
        if (invalidated_) return;
        invalidated_ = true;
        if (accepted_.invalidated) accepted_.invalidated();
    }
    bool finished() {
        std::lock_guard guard(lock_);
        return !reading_ && slots_.empty() && outgoing_.empty();
    }
    bool writeSome();  // false when the peer can no longer be written to

    Descriptor socket_;
    Descriptor wake_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    uint32_t uid_;
    AcceptedConnection accepted_;
    FanHelperWire::LineBuffer input_;
    bool reading_ = true;      // connection thread only
    bool invalidated_ = false;  // connection thread only

    std::mutex lock_;
    std::deque<std::optional<std::string>> slots_;
    uint64_t firstSlot_ = 0;
    std::string outgoing_;
};

void Connection::handle(const std::string& line) {
    auto request = FanHelperWire::parseRequest(line);
    if (!request) {
        fill(reserve(), FanHelperWire::errorLine(request.error()));
        return;
    }
    std::optional<uint64_t> slot;
    if (request->call != FanHelperWire::heartbeatCall) slot = reserve();
    CurrentConnection::Scope caller(uid_);
    FanHelperWire::deliver(*accepted_.exported, *request, [self = shared_from_this(), slot](std::string reply) {
        if (slot) self->fill(*slot, std::move(reply));
    });
}

bool Connection::writeSome() {
    std::lock_guard guard(lock_);
    while (!outgoing_.empty()) {
        const ssize_t sent = ::send(socket_.get(), outgoing_.data(), outgoing_.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (sent <= 0) return false;
        outgoing_.erase(0, static_cast<std::size_t>(sent));
    }
    return true;
}

void Connection::serve(int stop) {
    while (!finished()) {
        bool wantWrite = false;
        {
            std::lock_guard guard(lock_);
            wantWrite = !outgoing_.empty();
        }
        const short interest = static_cast<short>((reading_ ? POLLIN : 0) | (wantWrite ? POLLOUT : 0));
        std::array<pollfd, 3> wait{{{socket_.get(), interest, 0}, {wake_.get(), POLLIN, 0}, {stop, POLLIN, 0}}};
        if (::poll(wait.data(), wait.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (wait[2].revents != 0) break;
        if (wait[1].revents != 0) {
            uint64_t count = 0;
            [[maybe_unused]] const auto read = ::read(wake_.get(), &count, sizeof count);
        }
        const short events = wait[0].revents;
        if (events & (POLLERR | POLLNVAL)) break;
        if (reading_ && (events & (POLLIN | POLLHUP))) {
            char buffer[16384];
            const ssize_t count = ::recv(socket_.get(), buffer, sizeof buffer, 0);
            if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
            if (count == 0) {
                // The peer is done sending; replies still owed go out if it still reads.
                reading_ = false;
                invalidate();
            } else if (count > 0) {
                input_.append(std::string_view(buffer, static_cast<std::size_t>(count)));
                while (reading_) {
                    const auto line = input_.next();
                    if (!line && !input_.overlong()) break;
                    if (line && line->size() <= FanHelperWire::maxLine) {
                        handle(*line);
                        continue;
                    }
                    // Too long to be a request: say so and end the connection.
                    fill(reserve(), FanHelperWire::errorLine("line longer than " +
                                                             std::to_string(FanHelperWire::maxLine) + " bytes"));
                    reading_ = false;
                    invalidate();
                }
            }
        }
        if (!writeSome()) break;
        // Gone altogether: what is still owed can no longer be delivered.
        if (!reading_ && (events & POLLHUP)) break;
    }
    invalidate();
    ::shutdown(socket_.get(), SHUT_RDWR);
}

}  // namespace

Listener::Listener(Descriptor socket, PeerCheck check, Accept accept)
    : socket_(std::move(socket)),
      check_(std::move(check)),
      accept_(std::move(accept)),
      shared_(std::make_shared<Shared>()) {
    if (socket_.valid()) ::fcntl(socket_.get(), F_SETFL, ::fcntl(socket_.get(), F_GETFL) | O_NONBLOCK);
}

Listener::~Listener() {
    stop();
    std::unique_lock guard(shared_->lock);
    shared_->ended.wait(guard, [&] { return shared_->active == 0; });
}

void Listener::stop() { signal(shared_->stop.get()); }

void Listener::run() {
    for (;;) {
        std::array<pollfd, 2> wait{{{socket_.get(), POLLIN, 0}, {shared_->stop.get(), POLLIN, 0}}};
        if (::poll(wait.data(), wait.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (wait[1].revents != 0) break;
        auto accepted = LocalSocket::accept(socket_.get());
        if (!accepted) {
            const int error = accepted.error();
            // Out of descriptors or memory: wait a little rather than spin on the backlog.
            if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR && error != ECONNABORTED)
                ::poll(wait.data() + 1, 1, 100);
            continue;
        }
        const auto peer = LocalSocket::peerCredentials(accepted->get());
        if (!peer || !check_.accepts(*peer)) continue;  // closed before any request runs
        auto connection = std::make_shared<Connection>(std::move(*accepted), peer->uid, accept_());
        {
            std::lock_guard guard(shared_->lock);
            ++shared_->active;
        }
        std::thread([connection, shared = shared_] {
            connection->serve(shared->stop.get());
            std::lock_guard guard(shared->lock);
            if (--shared->active == 0) shared->ended.notify_all();
        }).detach();
    }
    std::unique_lock guard(shared_->lock);
    shared_->ended.wait(guard, [&] { return shared_->active == 0; });
}

}  // namespace norvo
