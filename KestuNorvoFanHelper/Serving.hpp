// The helper from its socket to its exit: the service and its watchdog, and the listener
// on the socket, until told to stop (a signal) or the service finds itself idle. Both end
// alike: the listener stops (the count of the refusals not yet told is logged, the
// connections end and their departures run), then every fan goes back to automatic.
#pragma once
#include "KestuNorvoFanHelper/Delegate.hpp"
#include "KestuNorvoFanHelper/Listener.hpp"
#include "KestuNorvoFanHelper/PeerCheck.hpp"
#include "KestuNorvoFanHelper/Service.hpp"
#include "NorvoCore/Platform/LocalSocket.hpp"

#include <atomic>
#include <expected>
#include <memory>
#include <string>

namespace norvo {

struct ServingSettings {
    double watchdogInterval = 5;  // seconds before each tick, the first one too
    Listener::Limits limits = {};
};

class Serving final {
public:
    using Settings = ServingSettings;

    // The service's log serves the listener too; its exit is replaced by the end of serving.
    Serving(Descriptor socket, PeerCheck check, Service::Parts service, Settings settings = {});
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

    Service& service() { return delegate_.service(); }

    // Serves on the calling thread until `stop` or the idle exit; the status to exit with,
    // or what kept it from serving at all. The fans are automatic when it returns.
    std::expected<int, std::string> run();
    // Ends serving; callable from any thread, also before `run`.
    void stop() { listener_.stop(); }

private:
    Service::Parts endingOnExit(Service::Parts parts);

    std::shared_ptr<FanEngine> engine_;
    Settings settings_;
    std::atomic<int> status_{0};
    // Before the delegate, which goes first: work still on the service's queue may end
    // serving.
    Listener listener_;
    Delegate delegate_;
};

}  // namespace norvo
