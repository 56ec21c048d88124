// The store folder that every front end shares, its JSON coders and its atomic writer,
// and the files kept in it: the action log, the request inboxes, the lineage map and
// the flags.
//
// Every operation on the folder takes the folder last, defaulting to `root()`, so that
// tests and tools can work on a folder of their own.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Measure/ProcessSample.hpp"
#include "NorvoCore/Snapshot/MetricHistory.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

struct QuitSuggestion;
struct CleanupSuggestion;
struct UninstallSuggestion;
struct NorvoSnapshot;

struct NorvoStore {
    // KSTNORVO_STORE_DIR when set and not empty (a relative path against the current
    // folder of that moment, no tilde expansion), else "KestuNorvo" under the user's
    // data folder ($XDG_DATA_HOME, else ~/.local/share). Fixed at first use.
    static const std::filesystem::path& root();

    // Compact UTF-8, keys sorted, ISO 8601 dates with whole seconds, "\/" for a solidus.
    static const Coder& encoder();
    // ISO 8601 dates.
    static const Coder& decoder();

    // Creates the parent folder (mode 0700), encodes with the encoder and replaces the
    // whole file atomically; true when it was written. A value that cannot be encoded, or a
    // failed write, leaves the old file as it was.
    template <class T>
    static bool writeJSON(const T& value, const std::filesystem::path& file) {
        return writeEncoded(encoder().encode(value), file);
    }

    // Reads and decodes a whole store file; missing, unreadable or undecodable is absent.
    template <class T>
    static std::optional<T> readJSON(const std::filesystem::path& file) {
        const auto bytes = readFile(file);
        if (!bytes) return std::nullopt;
        return decoder().decode<T>(*bytes);
    }

    // ---- Action log: "actions.jsonl", one entry per line, appended by any process ------

    struct Action {
        Date date;
        std::string actor;   // who caused it
        std::string kind;    // what was done
        int32_t pid = 0;     // the process concerned; 0 when none
        std::string name;    // the thing acted on
        std::string detail;  // free text for people

        // Seconds since 1970 (shortest form, at least one decimal), pid, kind and name,
        // joined by "-". Never stored.
        std::string id() const;

        NORVO_CODING(Action, date, actor, kind, pid, name, detail)
    };

    // Appends one line with a single write on an append-only descriptor, under an exclusive
    // lock on the log, so that lines from many processes never mix and a line torn by a
    // killed writer costs only its own entry. Every failure is silent.
    static void appendAction(const Action& action, const std::filesystem::path& store = root());
    // The entries within the last `bytes` bytes of the log, newest first.
    static std::vector<Action> recentActions(uint64_t bytes, const std::filesystem::path& store = root());
    // The entries among the last `limit` lines of the log, newest first. Read from the end,
    // at most its last `maxFileBytes`, so that a log of any length gives its newest entries.
    static std::vector<Action> allActions(int64_t limit, const std::filesystem::path& store = root());

    // ---- Request inboxes: "<inbox>/pending" and "<inbox>/done", one "<id>.json" each ----

    struct ScanRequest {
        std::string id;
        Date created;
        std::optional<std::string> volumePath;
        std::optional<std::string> path;

        ScanRequest() = default;
        // A new request: a fresh UUID text and the clock's time.
        ScanRequest(std::optional<std::string> volumePath, std::optional<std::string> path,
                    const Clock& clock = SystemClock::shared());

        NORVO_CODING(ScanRequest, id, created, volumePath, path)
    };

    // Posting writes the pending file (true when written), listing gives the pending requests oldest first,
    // answering writes the done file and then removes the pending one (true when the done
    // file was written; otherwise the request stays pending), finding prefers the done file. A request whose id is not a plain file name is neither written nor
    // found.
    static bool postSuggestion(const QuitSuggestion& suggestion, const std::filesystem::path& store = root());
    static std::vector<QuitSuggestion> pendingSuggestions(const std::filesystem::path& store = root());
    static bool answerSuggestion(const QuitSuggestion& suggestion, const std::filesystem::path& store = root());
    static std::optional<QuitSuggestion> findSuggestion(std::string_view id, const std::filesystem::path& store = root());

    static bool postCleanup(const CleanupSuggestion& suggestion, const std::filesystem::path& store = root());
    static std::vector<CleanupSuggestion> pendingCleanups(const std::filesystem::path& store = root());
    static bool answerCleanup(const CleanupSuggestion& suggestion, const std::filesystem::path& store = root());
    static std::optional<CleanupSuggestion> findCleanup(std::string_view id, const std::filesystem::path& store = root());

    static bool postUninstall(const UninstallSuggestion& suggestion, const std::filesystem::path& store = root());
    static std::vector<UninstallSuggestion> pendingUninstalls(const std::filesystem::path& store = root());
    static bool answerUninstall(const UninstallSuggestion& suggestion, const std::filesystem::path& store = root());
    static std::optional<UninstallSuggestion> findUninstall(std::string_view id,
                                                            const std::filesystem::path& store = root());

    static bool postScan(const ScanRequest& request, const std::filesystem::path& store = root());
    static std::vector<ScanRequest> pendingScans(const std::filesystem::path& store = root());
    // Stores the result text unchanged as the done file and removes the pending one; when the
    // result could not be stored the request stays pending and the answer is false.
    static bool completeScan(std::string_view id, std::string_view result, const std::filesystem::path& store = root());
    // The completed result as text (invalid UTF-8 replaced), or nothing.
    static std::optional<std::string> scanResult(std::string_view id, const std::filesystem::path& store = root());

    // Where the suggestions inbox lives; creates nothing.
    static std::filesystem::path suggestionsPendingFolder(const std::filesystem::path& store = root());
    static std::filesystem::path suggestionsDoneFolder(const std::filesystem::path& store = root());

    // ---- Status and chart history ---------------------------------------------------

    // Writes the snapshot as "status.json"; failures are swallowed.
    static void saveStatus(const NorvoSnapshot& snapshot, const std::filesystem::path& store = root());
    // The snapshot of "status.json" when it was measured at most `maxAge` seconds ago (a
    // stamp in the future counts as fresh); nothing when the file is missing,
    // undecodable or older.
    static std::optional<NorvoSnapshot> loadStatus(double maxAge, const Clock& clock = SystemClock::shared(),
                                                   const std::filesystem::path& store = root());
    // Writes the points as "history.json", in the order given; failures are swallowed.
    static void saveHistory(const std::vector<MetricHistory::Point>& points,
                            const std::filesystem::path& store = root());
    // The history rebuilt from "history.json"; empty on any failure.
    static MetricHistory loadHistory(const std::filesystem::path& store = root());

    // ---- Lineage, flags and the monitor's liveness ----------------------------------

    // The value of "hung-v2.json": a process whose details could not be read in time.
    struct HungMark {
        std::string name;
        Date since;

        NORVO_CODING(HungMark, name, since)
    };

    // Writes "lineage.json" (process key to agent pid). An empty map empties an existing
    // file but never creates one.
    static void saveLineage(const std::map<std::string, int32_t>& map, const std::filesystem::path& store = root());

    // The flag "cleanup-user-folders": set while anything exists at that path.
    static bool cleanupUserFolders(const std::filesystem::path& store = root());
    // True writes the clock's date as the file; false removes it.
    static void setCleanupUserFolders(bool on, const Clock& clock = SystemClock::shared(),
                                      const std::filesystem::path& store = root());

    // Where `monitorAlive` looks for a running monitor: every pid, and each one's basic
    // record (its name and owner). `system()` reads the kernel's process files.
    struct ProcessList {
        std::function<std::vector<int32_t>()> allPids;
        std::function<std::optional<ProcessReading>(int32_t)> basic;
        static ProcessList system();
    };

    // True when the status file was measured at most 20 seconds ago, or else when a
    // process of the current user named "Kestu Norvo" or "Kestu Velsar" runs.
    static bool monitorAlive(const Clock& clock = SystemClock::shared(), const std::filesystem::path& store = root(),
                             const ProcessList& processes = ProcessList::system());

private:
    static bool writeEncoded(const std::optional<std::string>& bytes, const std::filesystem::path& file);
};

}  // namespace norvo
