// The power history of one power folder: samples integrated into five-minute energy
// buckets per UTC day, a log of the times the UPS ran on its battery, and their files:
//
//   days/<yyyy-MM-dd>.json   the buckets of one UTC day, oldest first
//   outages.json             every outage, oldest first
//
// One process writes a folder (the recorder's lock); any process may read it at any time,
// since every file is replaced atomically. Times always come in as arguments.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Measure/PowerReading.hpp"
#include "NorvoCore/Power/PowerBucket.hpp"
#include "NorvoCore/Store/StoreFolder.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvo {

// Used by one thread at a time.
class PowerHistory final {
public:
    static constexpr int64_t bucket = 300;          // seconds of a recorded bucket
    static constexpr double maxStep = 30;           // longest sample interval that is integrated
    static constexpr double offAfter = 120;         // a longer gap before mains fills `offFrom`
    static constexpr double staleAfter = 600;       // an open outage not seen this long counts as over
    static constexpr double longest = 157'680'000;  // 1825 days: how far back anything is kept or read
    static constexpr int64_t keepOutageDays = 1825;
    static constexpr int64_t fineDays = 31;         // days kept in five-minute buckets
    static constexpr int64_t keepDays = 730;        // older day files are deleted

    // The folder that takes the place of the default one; none at start.
    static std::optional<std::filesystem::path> directoryOverride();
    static void setDirectoryOverride(std::optional<std::filesystem::path> folder);
    // The override, else "power" in the store folder.
    static std::filesystem::path defaultDirectory();
    // The history's folder `directory`, or the folder `below` it, walked to from the folder that
    // holds it (opened as given: the store folder, or the folder holding an override) through
    // descriptors: a link or a mount point in the place of the history's folder or any below
    // it is refused (ELOOP, ENOTDIR, EXDEV). With `make`, missing folders are made (0700).
    static std::expected<StoreFolder, int> openFolder(const std::filesystem::path& directory,
                                                      std::string_view below = {}, bool make = false);

    // The UTC calendar date "yyyy-MM-dd" that names a day file.
    static std::string dayKey(Date date);
    // 00:00 UTC of a day key; nothing for any other text (strictly four, two and two
    // digits of a real date).
    static std::optional<Date> dayStart(std::string_view key);

    // A file holding a JSON array of records: the records; an empty list when the file is
    // missing, or when it did not decode and was set aside as "<name>.damaged-<seconds>";
    // none when it is there but must not be touched (unreadable, a link, or not set aside).
    // The file's folder is reached as `openFolder` reaches a history's folder; a history reaches
    // its own folder and its "days" folder that way, and lists, reads, replaces and deletes its
    // files there.
    template <class Record>
    static std::optional<std::vector<Record>> load(const std::filesystem::path& file, Date now);
    // Creates the folder, encodes with the store's encoder and replaces the file
    // atomically; false on any failure, with errno telling why (EFBIG for a list longer than
    // its reader takes).
    template <class Record>
    static bool write(const std::vector<Record>& records, const std::filesystem::path& file);

    // Loads "outages.json"; `clock` gives the date of every load that may set a file aside.
    explicit PowerHistory(std::filesystem::path directory, const Clock& clock = SystemClock::shared());
    PowerHistory(const PowerHistory&) = delete;
    PowerHistory& operator=(const PowerHistory&) = delete;

    const std::filesystem::path& directory() const { return directory_; }
    // The whole outage log in memory, with changes not yet written.
    const std::vector<PowerOutage>& outages() const { return outages_; }

    // Integrates one sample; `ups` is the UPS's reading of the same moment, `uptime` the
    // seconds since boot on a clock the caller keeps monotonic. False when the sample could not
    // be kept: its day file, or the folders on the way to it, cannot be read or must not be
    // written over (a link, a mount point, an unreadable file).
    bool record(const PowerSample& sample, const std::optional<PowerReading>& ups, Date wall, double uptime);

    // Writes a changed outage log; the changed day files at most once per `every` seconds
    // (or now with `force`, which also writes a pending `lastSeen`); trims memory to today
    // and yesterday plus unsaved days; compacts at most every six hours. False, with errno
    // telling why, when a change could not be written (it stays in memory for the next save).
    bool save(Date now, double every, bool force);
    // Deletes day files older than `keepDays` and turns those older than `fineDays` + 1
    // into hourly buckets.
    void compact(Date now);

    // The buckets merged into groups of `length` seconds, oldest first.
    static std::vector<PowerBucket> coarse(const std::vector<PowerBucket>& buckets, int64_t length);
    // The buckets of a period (bounded to `longest` before `to`), oldest first, from the
    // folder's day files, or from `unsaved` for the days it holds. Never changes the folder.
    static std::vector<PowerBucket> buckets(Date from, Date to, const std::filesystem::path& directory,
                                            const std::map<std::string, std::vector<PowerBucket>>& unsaved = {});
    // The same over this history's folder, with the days in memory.
    std::vector<PowerBucket> buckets(Date from, Date to) const;
    // The outages of the file that overlap the period, in file order; an open outage not
    // seen for `staleAfter` counts as over at its `lastSeen`.
    static std::vector<PowerOutage> outages(Date from, Date to, Date now, const std::filesystem::path& directory);
    // Whether the outage touches the period: it starts before `to` and ends after `from`,
    // an open one at its `lastSeen` once that is `staleAfter` old, else never.
    static bool overlaps(const PowerOutage& outage, Date from, Date to, Date now);

    // Fills a folder with about 35 invented days of history, in the local hours of
    // `timeZone` (none: the machine's zone), for demonstrations.
    static void writeDemo(const std::filesystem::path& to, Date now, bool ups,
                          std::optional<std::string_view> timeZone = std::nullopt);

private:
    void trackOutage(const std::optional<PowerReading>& reading, Date wall);
    bool saveOutages(Date now);

    std::filesystem::path directory_;
    const Clock* clock_;
    std::optional<std::pair<Date, double>> last_;  // wall and uptime of the previous sample
    std::map<std::string, std::vector<PowerBucket>> days_;
    std::set<std::string> dirty_;                  // days changed and not yet written
    std::vector<PowerOutage> outages_;
    bool outagesDirty_ = false;
    bool seenDirty_ = false;                       // only `lastSeen` of the open outage changed
    Date seenSaved_ = Date::distantPast();
    bool outagesBlocked_ = false;                  // the file is there but unreadable: never overwrite it
    std::set<std::string> compacted_;              // day files compaction has dealt with
    Date lastSave_ = Date::distantPast();
    Date lastCompaction_ = Date::distantPast();
};

}  // namespace norvo
