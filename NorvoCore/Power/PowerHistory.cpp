/*
 * Integrates power samples into buckets kept in one JSON file per UTC day, and follows UPS outages
 * in a file beside them. Samples change only memory and mark what changed; save writes the marked
 * parts, unloads older days and from time to time compacts or deletes old files. Recording loads a
 * file before changing its contents, and a file that can neither be read nor moved aside is not
 * overwritten by later saves. The static queries read without changing any file, and the member
 * query for buckets prefers the days held in memory.
 */
#include "NorvoCore/Power/PowerHistory.hpp"

#include "NorvoCore/Foundation/Paths.hpp"
#include "NorvoCore/Power/LocalCalendar.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "NorvoCore/Store/StoreFolder.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

namespace norvo {
namespace fs = std::filesystem;

namespace {

constexpr double compactEvery = 21600;  // seconds between compactions
constexpr int64_t hourly = 3600;
constexpr double giveUpOutageAfter = 86400;  // an open outage without news this long is abandoned
constexpr double outageWriteEvery = 30;      // `lastSeen` alone is written at most this often

std::mutex overrideLock;
// The slot is built on first use, and callers hold overrideLock while they touch it.
std::optional<fs::path>& overrideSlot() {
    static std::optional<fs::path> folder;
    return folder;
}

// The date at a whole multiple of `length` seconds at or before `date`.
Date floored(Date date, double length) { return Date::since1970(std::floor(date.secondsSince1970 / length) * length); }

constexpr std::string_view daysFolder = "days";
const std::string outagesName = "outages.json";

std::string dayName(const std::string& key) { return key + ".json"; }


// `load` of the file `name` in an open folder of the history.
template <class Record>
std::optional<std::vector<Record>> loadIn(const StoreFolder& folder, const std::string& name, Date now) {
    const auto bytes = folder.read(name);
    if (!bytes) {
        // Only a file that is not there at all is a fresh start; anything else there (a link
        // too) is kept.
        if (bytes.error() == ENOENT) return std::vector<Record>{};
        return std::nullopt;
    }
    if (auto records = NorvoStore::decoder().decode<std::vector<Record>>(*bytes)) return records;
    // A file that does not decode counts as empty only once it has been moved aside. If that
    // fails, the caller gets nothing and must not write, or the old contents would be lost.
    if (!folder.setAside(name, now)) return std::nullopt;
    return std::vector<Record>{};
}

// `load` of the file `name` in the folder `below` the history's folder `directory`: a folder
// that is not there holds no file; one that cannot be reached (a link or a mount point in its
// place) must not be touched.
template <class Record>
std::optional<std::vector<Record>> loadAt(const fs::path& directory, std::string_view below, const std::string& name,
                                          Date now) {
    const auto folder = PowerHistory::openFolder(directory, below);
    if (!folder) {
        if (folder.error() == ENOENT) return std::vector<Record>{};
        return std::nullopt;
    }
    return loadIn<Record>(*folder, name, now);
}

template <class Record>
bool writeIn(const StoreFolder& folder, const std::string& name, const std::vector<Record>& records) {
    // Records that cannot be encoded leave the existing file as it was.
    const auto bytes = NorvoStore::encoder().encode(records);
    return bytes && folder.replace(name, *bytes);
}

// A whole file of the folder decoded as a list; none when it cannot be read or decoded.
template <class Record>
std::optional<std::vector<Record>> readIn(const StoreFolder& folder, const std::string& name) {
    // Unlike loadIn, this never moves a bad file aside, so a query cannot change the folder.
    const auto bytes = folder.read(name);
    if (!bytes) return std::nullopt;
    return NorvoStore::decoder().decode<std::vector<Record>>(*bytes);
}

}  // namespace

std::optional<fs::path> PowerHistory::directoryOverride() {
    std::lock_guard guard(overrideLock);
    return overrideSlot();
}

void PowerHistory::setDirectoryOverride(std::optional<fs::path> folder) {
    std::lock_guard guard(overrideLock);
    overrideSlot() = std::move(folder);
}

std::expected<StoreFolder, int> PowerHistory::openFolder(const fs::path& directory, std::string_view below,
                                                        bool make) {
    const std::string name = directory.filename().string();
    if (!isPlainName(name)) return StoreFolder::open(directory, below, make);  // a root named as such ("/", ".")
    // The history folder's own name becomes part of the relative path, so the walk starts at its
    // parent. For "/a/power" with "days" below it, "power/days" is opened from "/a".
    const std::string relative = below.empty() ? name : name + "/" + std::string(below);
    return StoreFolder::open(directory.parent_path(), relative, make);
}

fs::path PowerHistory::defaultDirectory() {
    if (auto folder = directoryOverride()) return *folder;
    return NorvoStore::root() / "power";
}

std::string PowerHistory::dayKey(Date date) {
    using namespace std::chrono;
    // Held to the years the calendar can name, so that no date (however odd) overflows.
    const double days = std::clamp(std::floor(date.secondsSince1970 / Date::secondsPerDay), -4'000'000.0, 4'000'000.0);
    // Days are UTC days, rounded down, so one second before 1970 belongs to 1969-12-31. A NaN
    // passes through the clamp and is taken as day 0.
    const year_month_day civil{sys_days{std::chrono::days{static_cast<int64_t>(std::isnan(days) ? 0 : days)}}};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(civil.year()),
                  static_cast<unsigned>(civil.month()), static_cast<unsigned>(civil.day()));
    return text;
}

// The inverse of dayKey for four-digit years: "1970-01-02" gives 86400 seconds. It is strict
// because compact uses it to tell day files from other files in the folder.
std::optional<Date> PowerHistory::dayStart(std::string_view key) {
    using namespace std::chrono;
    if (key.size() != 10 || key[4] != '-' || key[7] != '-') return std::nullopt;
    auto number = [&](std::size_t from, std::size_t count) -> std::optional<int> {
        int value = 0;
        for (std::size_t at = from; at < from + count; ++at) {
            if (key[at] < '0' || key[at] > '9') return std::nullopt;
            value = value * 10 + (key[at] - '0');
        }
        return value;
    };
    const auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
    if (!y || !m || !d) return std::nullopt;
    const year_month_day civil{year{*y}, month{static_cast<unsigned>(*m)}, std::chrono::day{static_cast<unsigned>(*d)}};
    // Digits in the right places can still name no day, such as 2023-02-30.
    if (!civil.ok()) return std::nullopt;
    return Date::since1970(static_cast<double>(sys_days{civil}.time_since_epoch().count()) * Date::secondsPerDay);
}

template <class Record>
std::optional<std::vector<Record>> PowerHistory::load(const fs::path& file, Date now) {
    return loadAt<Record>(file.parent_path(), {}, file.filename().string(), now);
}

// Makes the folder when it is not there. When the folder cannot be opened, errno carries the
// reason, since the result is only a Boolean.
template <class Record>
bool PowerHistory::write(const std::vector<Record>& records, const fs::path& file) {
    const auto folder = openFolder(file.parent_path(), {}, true);
    if (!folder) errno = folder.error();
    return folder && writeIn(*folder, file.filename().string(), records);
}

// The template bodies are in this source file, so other files can use load and write only with the
// record types instantiated here.
template std::optional<std::vector<PowerBucket>> PowerHistory::load(const fs::path&, Date);
template std::optional<std::vector<PowerOutage>> PowerHistory::load(const fs::path&, Date);
template bool PowerHistory::write(const std::vector<PowerBucket>&, const fs::path&);
template bool PowerHistory::write(const std::vector<PowerOutage>&, const fs::path&);

// Outages are loaded at once, while days are loaded when a sample first falls into them. A failed
// load does not stop the recording of outages: they gather in memory, and saveOutages tries the
// file again.
PowerHistory::PowerHistory(fs::path directory, const Clock& clock) : directory_(std::move(directory)), clock_(&clock) {
    if (auto loaded = loadAt<PowerOutage>(directory_, {}, outagesName, clock_->now())) {
        outages_ = std::move(*loaded);
    } else {
        outagesBlocked_ = true;
    }
}

// ---- Recording ---------------------------------------------------------------------------

bool PowerHistory::record(const PowerSample& given, const std::optional<PowerReading>& ups, Date wall, double uptime) {
    // Outages are followed before any of the returns below, so the first sample, or one without
    // watts, can still open or close one.
    trackOutage(ups, wall);

    // A watt value that is not finite would make the whole day unencodable, so the day
    // could never be written: such a value counts as absent.
    PowerSample sample = given;
    for (auto* watts : {&sample.ups, &sample.mac, &sample.charger})
        if (*watts && !std::isfinite(**watts)) watts->reset();

    const auto previous = last_;
    // The sample becomes the start of the next interval even when this one is rejected below, so a
    // gap is judged once and then left behind.
    last_ = std::pair{wall, uptime};
    if (!previous) return true;
    // Without watts there is nothing to integrate, but time on the battery still counts as
    // covered.
    if (sample.isEmpty() && !sample.onUPSBattery) return true;

    // Only an interval in which the wall clock and the time since boot advanced together
    // (no clock change, sleep or restart) counts.
    const auto& [lastWall, lastUptime] = *previous;
    const double dt = wall.since(lastWall);
    // If the wall clock goes from 100 to 130 and uptime from 50 to 80, the difference is 50 - 80 +
    // 30 = 0 and the interval counts. Had the clock also been set 10 seconds ahead, it would be 10
    // and the interval would be dropped.
    if (!(dt > 0 && dt <= maxStep && std::abs(lastUptime - uptime + dt) < 5)) return true;

    // The whole interval goes to the bucket of its midpoint.
    const Date start = floored(lastWall.adding(dt / 2), static_cast<double>(bucket));
    const std::string key = dayKey(start);
    auto found = days_.find(key);
    if (found == days_.end()) {
        // The day's saved buckets are loaded before anything is added, because save replaces the
        // whole file with the list in memory.
        auto loaded = loadAt<PowerBucket>(directory_, daysFolder, dayName(key), clock_->now());
        if (!loaded) return false;  // the file or its folder is there but must not be written over
        found = days_.emplace(key, std::move(*loaded)).first;
    }
    auto& list = found->second;
    auto target = std::find_if(list.begin(), list.end(), [&](const PowerBucket& b) { return b.start == start; });
    const bool fresh = target == list.end();
    PowerBucket added(start, bucket);
    // A new bucket is filled outside the list and appended at the end; the reference to an
    // existing one stays valid because the list does not change in between.
    PowerBucket& into = fresh ? added : *target;

    into.covered += dt;
    for (const auto measure : allPowerMeasures) {
        const auto& watts = measure == PowerMeasure::ups ? sample.ups
                            : measure == PowerMeasure::mac ? sample.mac
                                                          : sample.charger;
        // A source without a value adds neither energy nor seconds, so its average covers only the
        // time it was measured.
        if (!watts) continue;
        auto& meter = into.meter(measure);
        if (!meter) meter = PowerBucket::Meter{};
        // The newest reading stands for the whole interval: 60 W over 30 seconds adds 0.5 Wh.
        meter->wh += *watts * dt / 3600;
        meter->seconds += dt;
        meter->maxW = std::max(meter->maxW, *watts);
    }
    if (sample.ups && sample.upsEstimated) into.upsEstimated = true;
    if (sample.onUPSBattery) into.onBattery = into.onBattery.value_or(0) + dt;

    if (fresh) {
        list.push_back(std::move(added));
        // After the clock was set back, a new bucket can belong before ones already in the list.
        std::stable_sort(list.begin(), list.end(),
                         [](const PowerBucket& a, const PowerBucket& b) { return a.start < b.start; });
    }
    dirty_.insert(key);
    return true;
}

void PowerHistory::trackOutage(const std::optional<PowerReading>& reading, Date wall) {
    // Without a UPS reading nothing is known about mains power, so an open outage stays open.
    if (!reading || reading->kind != PowerReading::Kind::ups) return;
    // Searched from the back, so the outage added last is found first.
    auto open = std::find_if(outages_.rbegin(), outages_.rend(), [](const PowerOutage& o) { return !o.end; });
    const bool isOpen = open != outages_.rend();

    if (reading->onBattery) {
        if (isOpen) {
            if (wall.since(open->lastSeen) > giveUpOutageAfter) {
                // There is no return here: the old outage ends where it was last seen, and the
                // current reading opens a new one below.
                open->end = open->lastSeen;  // abandoned after a day without news
                outagesDirty_ = true;
            } else {
                if (reading->percent < open->lowest) {
                    open->lowest = reading->percent;
                    outagesDirty_ = true;
                }
                open->lastSeen = wall;
                seenDirty_ = true;
                // A later lastSeen alone asks for a write only after the interval has passed since
                // the last one. The absolute value keeps this working when the clock was set back.
                if (std::abs(wall.since(seenSaved_)) >= outageWriteEvery) outagesDirty_ = true;
                return;
            }
        }
        outages_.push_back(PowerOutage{.start = wall,
                                       .end = std::nullopt,
                                       .ups = reading->name,
                                       .startPercent = reading->percent,
                                       .lowest = reading->percent,
                                       .endPercent = std::nullopt,
                                       .lastSeen = wall,
                                       .offFrom = std::nullopt});
        outagesDirty_ = true;
        return;
    }
    if (!isOpen) return;
    open->end = wall;
    open->endPercent = reading->percent;
    // A long gap between the last sample on battery and the first on mains means that nothing was
    // recorded in between, so the gap's start is kept.
    if (wall.since(open->lastSeen) > offAfter) open->offFrom = open->lastSeen;
    outagesDirty_ = true;
}

// ---- Saving and compaction ---------------------------------------------------------------

bool PowerHistory::saveOutages(Date now) {
    if (outagesBlocked_) {
        // The file may have become readable, or can now be moved aside, since the last attempt.
        if (auto file = loadAt<PowerOutage>(directory_, {}, outagesName, now)) {
            // What the file holds that memory does not know goes first; memory wins by start.
            std::vector<PowerOutage> merged;
            for (auto& outage : *file) {
                const bool known = std::any_of(outages_.begin(), outages_.end(),
                                               [&](const PowerOutage& o) { return o.start == outage.start; });
                if (!known) merged.push_back(std::move(outage));
            }
            merged.insert(merged.end(), outages_.begin(), outages_.end());
            std::stable_sort(merged.begin(), merged.end(),
                             [](const PowerOutage& a, const PowerOutage& b) { return a.start < b.start; });
            outages_ = std::move(merged);
            outagesBlocked_ = false;
        }
    }
    const Date horizon = now.adding(-longest);
    // An open outage is aged by when it was last seen. This runs even while the file is blocked,
    // so the list in memory does not grow without limit.
    std::erase_if(outages_, [&](const PowerOutage& o) { return o.end.value_or(o.lastSeen) < horizon; });
    if (outagesBlocked_) {
        errno = EEXIST;  // the unreadable file (or what stands in its place) is never overwritten
        return false;
    }
    const auto folder = openFolder(directory_, {}, true);
    if (!folder) {
        errno = folder.error();
        return false;
    }
    // The flags stay set when the write fails, so the next save tries again.
    if (!writeIn(*folder, outagesName, outages_)) return false;
    outagesDirty_ = false;
    seenDirty_ = false;
    seenSaved_ = now;
    return true;
}

bool PowerHistory::save(Date now, double every, bool force) {
    bool saved = true;
    int failure = 0;
    const auto failed = [&] {
        saved = false;
        // Later calls may change errno, so the first failure is kept here and put back before
        // returning.
        if (failure == 0) failure = errno;
    };
    // Outages do not wait for the interval that holds back the buckets. A change of lastSeen alone
    // is written only when forced or when trackOutage found it due.
    if ((outagesDirty_ || (force && seenDirty_)) && !saveOutages(now)) failed();

    // A clock set back to before the last save does not hold back writing until it catches up.
    if (!force && !(now < lastSave_) && now.since(lastSave_) < every) {
        errno = failure;
        return saved;
    }
    // Set before the writes, so days that fail are tried again after the interval, not at every
    // call, unless the save is forced.
    lastSave_ = now;

    // A copy, because keys are erased from dirty_ during the loop. A day that fails keeps its key
    // and does not stop the others.
    const auto changed = dirty_;
    if (!changed.empty()) {
        if (const auto days = openFolder(directory_, daysFolder, true)) {
            for (const auto& key : changed) {
                const auto found = days_.find(key);
                const std::vector<PowerBucket> none;
                if (writeIn(*days, dayName(key), found == days_.end() ? none : found->second)) dirty_.erase(key);
                else failed();
            }
        } else {
            errno = days.error();
            failed();
        }
    }

    const std::string today = dayKey(now), yesterday = dayKey(now.adding(-Date::secondsPerDay));
    // Unsaved days stay loaded, since memory holds their only full copy. As this comes before
    // compaction, a day other than these two is still loaded only while unsaved, and compact does
    // not rewrite those.
    std::erase_if(days_, [&](const auto& entry) {
        return entry.first != today && entry.first != yesterday && !dirty_.contains(entry.first);
    });

    if (now < lastCompaction_ || now.since(lastCompaction_) > compactEvery) {
        lastCompaction_ = now;
        compact(now);
    }
    errno = failure;
    return saved;
}

void PowerHistory::compact(Date now) {
    // Listed, read, rewritten and deleted in the "days" folder as walked to from the power
    // folder: a link in its place leads nowhere.
    const auto days = openFolder(directory_, daysFolder);
    if (!days) return;
    const auto entries = days->entries();
    if (!entries) return;
    for (const auto& entry : *entries) {
        const std::string& name = entry.name;
        // The length check keeps the subtraction below from wrapping around.
        if (name.size() < 5 || !name.ends_with(".json")) continue;
        const std::string stem = name.substr(0, name.size() - 5);
        const auto start = dayStart(stem);
        if (!start) continue;
        const double age = now.since(*start) / Date::secondsPerDay;
        if (age > static_cast<double>(keepDays)) {
            (void)days->remove(name);
            continue;
        }
        // Age counts from the start of the day, so the extra day makes even its last bucket older
        // than the limit. Days already dealt with are remembered, which saves reading them again
        // at each compaction.
        if (!(age > static_cast<double>(fineDays + 1)) || compacted_.contains(stem)) continue;
        const auto list = loadIn<PowerBucket>(*days, name, now);
        if (!list) continue;
        if (dirty_.contains(stem)) continue;  // unsaved changes: compacted once written
        const bool fine = std::any_of(list->begin(), list->end(), [](const PowerBucket& b) { return b.length < hourly; });
        // A failed write leaves the day out of compacted_, so a later compaction tries it again.
        if (fine && !writeIn(*days, name, coarse(*list, hourly))) continue;
        compacted_.insert(stem);
    }
}

// With a length of 3600, buckets at 3600 and 3900 merge into one at 3600, and one at 7200 stays by
// itself. Buckets that are already hourly keep their start and values.
std::vector<PowerBucket> PowerHistory::coarse(const std::vector<PowerBucket>& buckets, int64_t length) {
    if (length < 1) return buckets;  // no grouping without a length
    // The groups are found by their start in an ordered index, not searched for each bucket:
    // a file of any length costs n log n. Each group takes its buckets in the file's order.
    std::map<double, PowerBucket> groups;
    for (const auto& item : buckets) {
        const Date start = floored(item.start, static_cast<double>(length));
        // The first bucket of a group creates it empty, and add then sums energy, seconds and
        // coverage and keeps the highest peak.
        groups.try_emplace(start.secondsSince1970, start, length).first->second.add(item);
    }
    std::vector<PowerBucket> result;
    result.reserve(groups.size());
    // The map is ordered by start, so the result is sorted even when the file was not.
    for (auto& [start, group] : groups) result.push_back(std::move(group));
    return result;
}

// ---- Reading -----------------------------------------------------------------------------

std::vector<PowerBucket> PowerHistory::buckets(Date from, Date to, const fs::path& directory,
                                               const std::map<std::string, std::vector<PowerBucket>>& unsaved) {
    // The range is cut to the longest period before its end, which also limits how many day files
    // are opened.
    const Date lower = std::max(from, to.adding(-longest));
    std::vector<PowerBucket> result;
    if (!(lower < to)) return result;
    const auto days = openFolder(directory, daysFolder);
    // Starts at the beginning of the first day, because files hold whole days; the filter below
    // then cuts to the exact range.
    for (Date cursor = floored(lower, Date::secondsPerDay); cursor < to; cursor = cursor.adding(Date::secondsPerDay)) {
        const std::string key = dayKey(cursor);
        std::vector<PowerBucket> read;
        const std::vector<PowerBucket>* list = nullptr;
        // A day in memory replaces its file completely, since it was loaded from that file and may
        // hold newer samples. Adding both would count energy twice.
        if (const auto found = unsaved.find(key); found != unsaved.end()) {
            list = &found->second;
        } else {
            // A missing or unreadable day leaves a gap in the result and does not fail the query.
            if (days) read = readIn<PowerBucket>(*days, dayName(key)).value_or(std::vector<PowerBucket>{});
            list = &read;
        }
        for (const auto& item : *list)
            if (item.start >= lower && item.start < to) result.push_back(item);
    }
    return result;
}

std::vector<PowerBucket> PowerHistory::buckets(Date from, Date to) const { return buckets(from, to, directory_, days_); }

// Answers from the saved file alone, so changes not yet saved do not show.
std::vector<PowerOutage> PowerHistory::outages(Date from, Date to, Date now, const fs::path& directory) {
    const auto folder = openFolder(directory);
    auto all = folder ? readIn<PowerOutage>(*folder, outagesName) : std::nullopt;
    if (!all) return {};
    std::vector<PowerOutage> result;
    for (auto& outage : *all)
        if (overlaps(outage, from, to, now)) result.push_back(std::move(outage));
    return result;
}

bool PowerHistory::overlaps(const PowerOutage& outage, Date from, Date to, Date now) {
    // An open outage reaches past any range while its last sample is recent; once stale, it counts
    // as ended where it was last seen. An outage that ends exactly at the start of the range, or
    // starts exactly at its end, is left out.
    Date end = Date::since1970(std::numeric_limits<double>::infinity());  // still going
    if (outage.end) end = *outage.end;
    else if (now.since(outage.lastSeen) > staleAfter) end = outage.lastSeen;
    return outage.start < to && end > from;
}

// ---- Demonstration -----------------------------------------------------------------------

void PowerHistory::writeDemo(const fs::path& to, Date now, bool ups, std::optional<std::string_view> timeZone) {
    const ManualClock clock(now);
    PowerHistory history(to, clock);
    const LocalCalendar calendar(timeZone);
    const double blockLength = static_cast<double>(bucket);
    const Date longStart = now.adding(-1'666'800), shortStart = now.adding(-183'600);
    constexpr double longLength = 5400, shortLength = 292, longOffAfter = 3000;
    double uptime = 1000;
    for (Date block = floored(now.adding(-3'024'000), blockLength); block <= now; block = block.adding(blockLength)) {
        const auto local = calendar.fields(block);
        // With a UPS, recording pauses from 20 to 22 o'clock on days 3, 10, 17, 24 and 31; without
        // one, it pauses each night from 23 to 7.
        bool on = ups ? !(local.day % 7 == 3 && local.hour >= 20 && local.hour < 22)
                      : !(local.hour >= 23 || local.hour < 7);
        const double intoLong = block.since(longStart);
        // Samples stop about 50 minutes into the long outage and resume on mains, so trackOutage
        // meets a gap of some 40 minutes.
        if (ups && intoLong >= longOffAfter && intoLong < longLength) on = false;
        if (!on) continue;
        // Ten samples 30 seconds apart fill a block of 300 seconds.
        for (int index = 0; index < 10; ++index) {
            const Date wall = block.adding(30.0 * index);
            if (now < wall) break;
            const double seconds = wall.secondsSince1970;
            const bool working = local.hour >= 9 && local.hour < 19;
            // The sine is scaled to between 0 and 1, which gives 9 to 23 W in working hours and 9
            // to 13.2 W otherwise.
            const double base = (std::sin(seconds / 1700) * 0.5 + 0.5) * (working ? 14.0 : 4.2) + 9.0;
            PowerSample sample(std::nullopt, false, base, std::nullopt, false);
            std::optional<PowerReading> reading;
            if (ups) {
                std::optional<Date> outageStart;
                if (wall >= longStart && wall.since(longStart) < longLength) outageStart = longStart;
                if (wall >= shortStart && wall.since(shortStart) < shortLength) outageStart = shortStart;
                const bool onBattery = outageStart.has_value();
                // The charge falls by one percent every 40 seconds, so 1200 seconds into an outage
                // it is 70, and it never goes below 21.
                const int64_t percent =
                    onBattery ? std::max<int64_t>(21, 100 - static_cast<int64_t>(std::floor(wall.since(*outageStart) / 40)))
                              : 100;
                sample.ups = base * 1.2 + 6.0;
                sample.onUPSBattery = onBattery;
                reading = PowerReading{PowerReading::Kind::ups, "Eaton 5E", percent, onBattery, !onBattery,
                                       std::nullopt, std::nullopt};
            } else {
                sample.charger = base + (local.hour < 10 ? 18.0 : 2.0);
            }
            history.record(sample, reading, wall, uptime);
            // Uptime advances only with recorded samples. After a pause the wall clock has moved
            // much further, so record drops that interval and does not fill the gap with energy.
            uptime += 30;
        }
    }
    // Nothing was saved during the loop, so this one forced save writes all the days and the
    // outages.
    history.save(now, 300, true);
}

}  // namespace norvo
