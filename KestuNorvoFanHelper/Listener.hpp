// The helper's side of its socket: accepts connections, refuses peers that fail the
// check before anything runs, reads request lines and writes replies in request order.
//
// One thread serves every connection with non-blocking reads and writes, so a client
// that does not read its replies holds up neither the service's queue nor other clients,
// and a connection costs its socket and nothing more: no thread, no other descriptor.
// Clients cannot make the helper queue or buffer without bound: a connection's next
// request is read only while few of its requests await their reply and its unsent
// replies stay under a limit; beyond that the client's own socket fills up. Connections
// beyond what the open-file limit allows are refused (closed at once). Each refusal is
// logged with the peer and the reason, a few a minute at most; the count of the others
// follows once their minute is over, or when serving ends.
#pragma once
#include "KestuNorvoFanHelper/PeerCheck.hpp"
#include "KestuNorvoFanHelper/RefusalLog.hpp"
#include "NorvoCore/Fans/FanHelperProtocol.hpp"
#include "NorvoCore/Platform/LocalSocket.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace norvo {

// What the delegate hands back for a peer that passed the check.
struct AcceptedConnection {
    FanHelperProtocol* exported = nullptr;  // receives the connection's requests
    std::function<void()> invalidated;      // called once when the connection ends
};

// How much one connection may hold of the helper, and how many it serves.
struct ListenerLimits {
    // Requests of one connection awaiting their reply before its next one is read.
    std::size_t requestsInFlight = 4;
    // Replies of one connection waiting to be sent before its next request is read.
    std::size_t unsentBytes = 1024 * 1024;
    // Connections served at once; 0: the open-file limit less a reserve for the
    // helper's own files (the controller, /proc, cgroup files, the log).
    std::size_t connections = 0;
    // How many refusals get a line of their own.
    RefusalLog::Limits refusalLog = {};
};

class Listener final {
public:
    using Accept = std::function<AcceptedConnection()>;
    using Limits = ListenerLimits;

    Listener(Descriptor socket, PeerCheck check, Accept accept, Limits limits = {});
    ~Listener();  // stops, and waits for `run` to return
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Connections refused, and why.
    std::function<void(const std::string& line)> log = [](const std::string&) {};

    // Serves on the calling thread until `stop`, then logs the count of the refusals not
    // yet told and ends every connection. What kept it from serving at all, if anything.
    std::optional<std::string> run();
    // Ends serving and every connection; callable from any thread.
    void stop();

    // The connections being served; from the serving thread's last look.
    std::size_t connections() const;

    struct Shared;

private:
    Descriptor socket_;
    PeerCheck check_;
    Accept accept_;
    Limits limits_;
    std::shared_ptr<Shared> shared_;
    std::mutex running_;  // held by `run`
};

}  // namespace norvo
