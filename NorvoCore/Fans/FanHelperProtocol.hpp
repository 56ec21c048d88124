// What the fan helper offers its clients, and how requests and replies travel on its
// socket: one JSON object per line in each direction.
//
//   request  {"call":"setFan:mode:rpm:reply:","args":[0,"manual",3000]}
//   reply    {"reply":[true,"fan 0: 3000 rpm"]}   the reply block's arguments, in order
//   error    {"error":"<what is wrong>"}          the line was not a request; nothing ran
//
// "heartbeat" gets no reply; every other request gets exactly one, in request order.
#pragma once
#include "NorvoCore/Foundation/Json.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

class FanHelperProtocol {
public:
    using TextReply = std::function<void(std::string)>;
    using FlagReply = std::function<void(bool)>;
    using FlagTextReply = std::function<void(bool, std::string)>;

    virtual ~FanHelperProtocol() = default;

    // Every reply is called exactly once, unless the request's connection ended before
    // the request ran: then it may be dropped unanswered.
    virtual void statusWithReply(TextReply reply) = 0;
    virtual void setFan(int64_t fan, std::string mode, double rpm, FlagTextReply reply) = 0;
    virtual void resetAllWithReply(FlagReply reply) = 0;
    virtual void heartbeat() = 0;
    virtual void setMemoryLimit(int32_t pid, int64_t megabytes, FlagTextReply reply) = 0;
};

// The connection whose request the calling thread is delivering, as the transport tells
// it; a request reads its caller from here while it is being delivered, never from what
// the caller sent.
class CurrentConnection final {
public:
    // Set by the transport once the connection has ended: its requests still waiting to
    // run can no longer be answered.
    using Ended = std::shared_ptr<const std::atomic<bool>>;

    // The caller's effective user id; absent outside a delivery.
    static std::optional<uint32_t> effectiveUserIdentifier();
    // The ended flag of the connection being delivered; none outside a delivery.
    static Ended ended();
    static bool hasEnded(const Ended& flag) { return flag && flag->load(); }

    // Marks the calling thread as delivering a request of a connection with this user id.
    class Scope final {
    public:
        explicit Scope(uint32_t effectiveUserIdentifier, Ended ended = {});
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::optional<uint32_t> outerUid_;
        Ended outerEnded_;
    };
};

namespace FanHelperWire {

inline constexpr std::string_view statusCall = "statusWithReply:";
inline constexpr std::string_view setFanCall = "setFan:mode:rpm:reply:";
inline constexpr std::string_view resetAllCall = "resetAllWithReply:";
inline constexpr std::string_view heartbeatCall = "heartbeat";
inline constexpr std::string_view setMemoryLimitCall = "setMemoryLimit:megabytes:reply:";

// The longest line either side accepts, without its line feed.
inline constexpr std::size_t maxLine = 64 * 1024;

// A request whose selector is known and whose arguments have the selector's types.
struct Request {
    std::string call;
    Json args = Json::array();
};

// The request a line holds, or what is wrong with it.
std::expected<Request, std::string> parseRequest(std::string_view line);

// Each ends with the line feed.
std::string requestLine(std::string_view call, Json args);
std::string replyLine(Json values);
std::string errorLine(std::string_view text);

// Calls the request's method on `target`. Each reply's line goes to `send`, once, from
// whatever thread the target replies on. False when the call has no reply (heartbeat).
bool deliver(FanHelperProtocol& target, const Request& request, std::function<void(std::string line)> send);

// The reply values of a reply line; the helper's error text or a description of the
// malformed line otherwise.
std::expected<Json, std::string> parseReply(std::string_view line);

// Collects bytes from a stream and hands out complete lines (without the line feed). A
// line that arrived whole may be longer than `maxLine`: readers check what they get.
class LineBuffer final {
public:
    void append(std::string_view bytes) { pending_.append(bytes); }
    // The next complete line, if one has arrived.
    std::optional<std::string> next();
    // True when the unfinished line already exceeds `maxLine`.
    bool overlong() const;
    bool empty() const { return pending_.empty(); }

private:
    std::string pending_;
    std::size_t scanned_ = 0;  // bytes known to hold no line feed
};

}  // namespace FanHelperWire
}  // namespace norvo
