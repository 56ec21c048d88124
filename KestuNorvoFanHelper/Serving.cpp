#include "KestuNorvoFanHelper/Serving.hpp"

#include "NorvoCore/Foundation/Dispatch.hpp"

#include <optional>

namespace norvo {

Serving::Serving(Descriptor socket, PeerCheck check, Service::Parts service, Settings settings)
    : engine_(service.engine),
      settings_(settings),
      listener_(std::move(socket), std::move(check), [this] { return delegate_.shouldAcceptNewConnection(); },
                settings.limits),
      delegate_(endingOnExit(std::move(service))) {}

// The idle exit ends serving as a signal does, instead of ending the process where it
// stands: what only the end of serving does must not be skipped.
Service::Parts Serving::endingOnExit(Service::Parts parts) {
    if (parts.log) listener_.log = parts.log;
    parts.exit = [this](int status) {
        status_ = status;
        listener_.stop();
    };
    return parts;
}

std::expected<int, std::string> Serving::run() {
    auto& service = delegate_.service();
    std::optional<std::string> failure;
    {
        const double interval = settings_.watchdogInterval;
        RepeatingTimer watchdog(interval, interval, [&service] { service.watchdogTick(); });
        failure = listener_.run();
    }
    // The connections have ended; their departures run first.
    service.queue().sync([this] { engine_->resetAll(); });
    if (failure) return std::unexpected(*failure);
    return status_.load();
}

}  // namespace norvo
