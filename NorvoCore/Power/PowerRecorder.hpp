// The front end's one entry to power recording: it decides once whether this process
// records at all, makes sure only one process writes the power folder (an exclusive lock
// on its "writer.lock", held from the first sample until the recorder ends; the folder is
// walked to as `PowerHistory::openFolder` does, and the lock opened in it, never through a
// link), and turns
// each sensor report into a sample for its power history.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/LockedFile.hpp"
#include "NorvoCore/Measure/Sensors.hpp"
#include "NorvoCore/Measure/UPSMeter.hpp"
#include "NorvoCore/Power/PowerHistory.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace norvo {

// Used by one thread at a time.
class PowerRecorder final {
public:
    // The outside world the recorder reads; each empty one takes the real source.
    struct Seams {
        std::function<std::string()> bundlePath;  // the running program's bundle
        std::function<std::string()> home;        // the user's home folder
        std::function<std::optional<std::string>(const char* name)> environment;
        std::function<std::optional<double>()> chargerWatts;  // power in through the adapter
        UPSMeter::Poller::Read upsRead;                       // one read of the UPS meter
        const Clock* clock = nullptr;                         // `now` of `save`, the poller's uptime
    };

    // A program records when `wanted` says so; without it, when it runs from
    // "/Applications/" or "~/Applications/", else when KESTU_POWER_RECORD is "1".
    // Nothing is opened or created here.
    explicit PowerRecorder(std::filesystem::path directory = PowerHistory::defaultDirectory(),
                           std::optional<bool> wanted = std::nullopt);
    PowerRecorder(std::filesystem::path directory, std::optional<bool> wanted, Seams seams);
    ~PowerRecorder();  // releases the writer lock
    PowerRecorder(const PowerRecorder&) = delete;
    PowerRecorder& operator=(const PowerRecorder&) = delete;

    // The history being fed; none while this process does not record.
    const PowerHistory* history() const { return history_.get(); }
    const std::filesystem::path& directory() const { return directory_; }
    bool wanted() const { return wanted_; }

    // One sensor report (none when there was none) with its wall-clock time and its
    // seconds since boot. Nothing happens until this recorder holds the writer lock. True when
    // the reading went into the history and what was due was saved; false when this process
    // does not record (yet), or the power folder, its writer lock or a file of it is refused,
    // or a change could not be written: the reading is not dropped without a word.
    bool record(const std::optional<SensorReport>& report, Date wall, double uptime);
    // Brings the day files up to date (at most every 300 s unless forced); false when a change
    // could not be written.
    bool save(bool force);

private:
    PowerHistory* openHistory();

    std::filesystem::path directory_;
    bool wanted_ = false;
    const Clock* clock_;
    std::function<std::optional<double>()> chargerWatts_;
    std::unique_ptr<FileLock> lock_;  // "writer.lock", held from the first sample on
    std::unique_ptr<PowerHistory> history_;
    UPSMeter::Poller meter_;
};

}  // namespace norvo
