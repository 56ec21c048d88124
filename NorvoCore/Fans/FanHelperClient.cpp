/*
 * Turns each request into one line on a connected socket and the reply line back into a typed
 * value. The request methods go through call, which has exchange send the line and wait, then
 * checks the reply's shape before a caller indexes into it. Replies carry no request number, so
 * callLock_ is held from sending to receiving to pair them by order. Heartbeats take only
 * writeLock_ and can go out while another thread waits for its reply.
 */
#include "NorvoCore/Fans/FanHelperClient.hpp"

#include "NorvoCore/Fans/FanHelperProtocol.hpp"
#include "NorvoCore/Foundation/Text.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace norvo {
namespace {

// Indexes without checks, so it relies on call having been asked for two values and having
// verified a boolean followed by a string.
std::expected<FanHelperClient::Answer, std::string> answer(const std::expected<Json, std::string>& values) {
    if (!values) return std::unexpected(values.error());
    return FanHelperClient::Answer{(*values)[0].get<bool>(), (*values)[1].get<std::string>()};
}

}  // namespace

std::expected<std::unique_ptr<FanHelperClient>, std::string> FanHelperClient::connect(const std::string& path,
                                                                                        double timeout) {
    auto socket = LocalSocket::connect(path);
    if (!socket) return std::unexpected(socket.error());
    // The constructor is private, which std::make_unique cannot reach.
    return std::unique_ptr<FanHelperClient>(new FanHelperClient(std::move(*socket), timeout));
}

FanHelperClient::FanHelperClient(Descriptor socket, double timeout) : socket_(std::move(socket)), timeout_(timeout) {}

// The timer has to go before the socket and write lock that its callback uses.
FanHelperClient::~FanHelperClient() { stopHeartbeats(); }

bool FanHelperClient::send(const std::string& line) {
    // Held for the whole loop: a long line may take several sends, and a heartbeat slipping in
    // between would split it.
    std::lock_guard guard(writeLock_);
    std::size_t sent = 0;
    while (sent < line.size()) {
        // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE, which by
        // default ends the process.
        const ssize_t count = ::send(socket_.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

std::expected<std::string, std::string> FanHelperClient::receive() {
    using clock = std::chrono::steady_clock;
    // Fixed once, so a reply trickling in cannot extend the wait. An infinite or NaN timeout
    // becomes 1e9 seconds, about 31 years, since neither converts to clock ticks.
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(std::isfinite(timeout_) ? timeout_ : 1e9));
    for (;;) {
        // Buffered bytes come first: a line that is already complete is returned without reading
        // the socket, even past the deadline.
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        // Reached only while no line feed has arrived: 65536 unfinished bytes still pass, 65537
        // fail.
        if (pending_.size() > FanHelperWire::maxLine) return std::unexpected("reply longer than 65536 bytes");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return std::unexpected("no reply from the helper in time");
        pollfd wait{socket_.get(), POLLIN, 0};
        // poll takes an int, so one wait is capped at 2^30 ms, about 12 days; the loop then works
        // out what is left and waits again.
        const int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return std::unexpected("poll: " + systemErrorText(errno));
        if (ready == 0) continue;
        char buffer[16384];
        const ssize_t count = ::recv(socket_.get(), buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR) continue;
        // A peer that closes with our request unread resets the connection.
        if (count == 0 || (count < 0 && errno == ECONNRESET)) return std::unexpected("the helper closed the connection");
        if (count < 0) return std::unexpected("receive: " + systemErrorText(errno));
        pending_.append(buffer, static_cast<std::size_t>(count));
    }
}

std::expected<std::string, std::string> FanHelperClient::exchange(std::string line) {
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::lock_guard guard(callLock_);
    if (!send(line)) return std::unexpected("the helper closed the connection");
    return receive();
}

std::expected<Json, std::string> FanHelperClient::call(std::string_view selector, Json args, std::size_t replyCount) {
    auto line = exchange(FanHelperWire::requestLine(selector, std::move(args)));
    if (!line) return std::unexpected(line.error());
    auto values = FanHelperWire::parseReply(*line);
    if (!values) return values;
    // The size is tested first to keep the indexes valid. A single value may be text or boolean,
    // since status expects one and resetAll the other; each then checks for its own.
    const bool shaped = values->size() == replyCount &&
                        (replyCount == 1 ? ((*values)[0].is_string() || (*values)[0].is_boolean())
                                         : (*values)[0].is_boolean() && (*values)[1].is_string());
    if (!shaped) return std::unexpected("malformed reply from the helper");
    return values;
}

std::expected<std::string, std::string> FanHelperClient::status() {
    const auto values = call(FanHelperWire::statusCall, Json::array(), 1);
    if (!values) return std::unexpected(values.error());
    if (!(*values)[0].is_string()) return std::unexpected("malformed reply from the helper");
    return (*values)[0].get<std::string>();
}

std::expected<FanHelperClient::Answer, std::string> FanHelperClient::setFan(int64_t fan, const std::string& mode,
                                                                            double rpm) {
    // JSON cannot express NaN or infinity, so such a speed is refused before anything is sent.
    if (!std::isfinite(rpm)) return std::unexpected("rpm must be a finite number");
    return answer(call(FanHelperWire::setFanCall, Json::array({fan, mode, rpm}), 2));
}

std::expected<bool, std::string> FanHelperClient::resetAll() {
    const auto values = call(FanHelperWire::resetAllCall, Json::array(), 1);
    if (!values) return std::unexpected(values.error());
    if (!(*values)[0].is_boolean()) return std::unexpected("malformed reply from the helper");
    return (*values)[0].get<bool>();
}

bool FanHelperClient::heartbeat() { return send(FanHelperWire::requestLine(FanHelperWire::heartbeatCall, Json::array())); }

std::expected<FanHelperClient::Answer, std::string> FanHelperClient::setMemoryLimit(int32_t pid, int64_t megabytes) {
    return answer(call(FanHelperWire::setMemoryLimitCall, Json::array({pid, megabytes}), 2));
}

void FanHelperClient::startHeartbeats(double interval) {
    stopHeartbeats();
    heartbeats_ = std::make_unique<RepeatingTimer>(interval, interval, [this] { heartbeat(); });
}

void FanHelperClient::stopHeartbeats() { heartbeats_.reset(); }

}  // namespace norvo
