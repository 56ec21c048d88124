// Keeps the simulator ledger in line with each sample of the processes, and shuts down
// the devices AI agents booted and then left unnamed for 15 minutes. One keeper lives as
// long as its front end; what it must remember between samples (the device names and when
// each device was last picked for shutdown) is held here, in memory only.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Dispatch.hpp"
#include "NorvoCore/Foundation/Paths.hpp"
#include "NorvoCore/Simulators/SimHealth.hpp"
#include "NorvoCore/Simulators/SimLedger.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace norvo {

struct QueueTicket;

class SimKeeper final {
public:
    static constexpr double namesAge = 60;     // the name cache is read again after this
    static constexpr double retryAfter = 600;  // no second pick of a device within this
    static constexpr double claimGuard = 900;  // a newer claim this young protects a picked device

    // `clock` stamps the action-log lines of the shutdowns.
    explicit SimKeeper(Clock& clock = SystemClock::shared());
    // Waits for the shutdowns scheduled so far.
    ~SimKeeper();
    SimKeeper(const SimKeeper&) = delete;
    SimKeeper& operator=(const SimKeeper&) = delete;

    // Reconciles the ledger file with one sample of the processes and the queue's tickets
    // (the running ones of this Mac count as jobs), reading the device names under
    // `<home>/Library/Developer/CoreSimulator/Devices` when a simulator runs and the cache is
    // old or misses a running device. The ledger as stored; nothing when it could not be
    // stored. Call it on one keeper from one thread at a time.
    std::optional<SimLedger> look(const std::vector<ProcessSample>& all, const std::vector<QueueTicket>& tickets,
                                  Date now, const std::string& home = norvo::home(),
                                  const std::filesystem::path& store = NorvoStore::root());

    using LatestLedger = std::function<std::optional<SimLedger>()>;
    using ShutDevice = std::function<bool(const std::string& udid)>;

    // Picks the idle devices of `ledger` not picked in the last 600 seconds (unless disabled,
    // or the simulator service is believed down) and hands them to one background task that,
    // device by device, checks that the newest ledger (`latest`) still shows it idle and
    // untouched since the pick, shuts it down with `shut`, and logs each shutdown that
    // worked. Returns at once; `latest` and `shut` run on the background thread.
    void shutDownIdle(const SimLedger& ledger, bool enabled, Date now, const std::optional<SimHealth>& health,
                      LatestLedger latest, ShutDevice shut, const std::filesystem::path& store = NorvoStore::root());

    // Returns when every shutdown task scheduled so far has ended.
    void waitForShutdowns() const;

private:
    void readNamesIfNeeded(const std::vector<ProcessSample>& all, Date now, const std::string& home);

    std::map<std::string, std::string> names_;  // UDID as the device folder is named → name
    Date namesRead_ = Date::distantPast();
    std::map<std::string, Date> tried_;  // UDID → when it was last picked; guarded by lock_
    std::mutex lock_;
    Clock& clock_;
    Group shutdowns_;
};

}  // namespace norvo
