// The store folder that every front end shares, its JSON coders and its atomic writer,
// and the files kept in it: the action log, the scan inbox, the lineage map and the
// flags. `NorvoStore` is a namespace that the owners of other store files extend beside
// their records: the status and history files (Advice/NorvoSnapshot.hpp,
// Advice/MetricHistory.hpp), the quit suggestions (Advice/QuitSuggestion.hpp), the
// clean-up and uninstall requests (Cleanup/CleanupSuggestion.hpp,
// Cleanup/UninstallSuggestion.hpp).
//
// Every operation on the folder takes the folder last, defaulting to `root()`, so that
// tests and tools can work on a folder of their own.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Foundation/Files.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo::NorvoStore {

    // KSTNORVO_STORE_DIR when set and not empty (a relative path against the current
    // folder of that moment, no tilde expansion), else "KestuNorvo" under the user's
    // data folder ($XDG_DATA_HOME, else ~/.local/share). Fixed at first use.
    const std::filesystem::path& root();

    // Compact UTF-8, keys sorted, ISO 8601 dates with whole seconds, "\/" for a solidus.
    const Coder& encoder();
    // ISO 8601 dates.
    const Coder& decoder();
    // The coders of the files that keep dates as seconds since 1970 (the job queue's and
    // simulator care's): compact text, "\/" for a solidus.
    const Coder& epochEncoder();
    const Coder& epochDecoder();

    // The writer behind `writeJSON`.
    bool writeEncoded(const std::optional<std::string>& bytes, const std::filesystem::path& file);

    // Creates the parent folder (mode 0700), encodes with the encoder and replaces the
    // whole file atomically; true when it was written. A value that cannot be encoded (or whose
    // text its reader would refuse: EFBIG), or a failed write, leaves the old file as it was,
    // with errno telling why.
    template <class T>
    bool writeJSON(const T& value, const std::filesystem::path& file) {
        return writeEncoded(encoder().encode(value), file);
    }

    // Reads and decodes a whole store file, never through a link in its place (its folder is
    // opened as given); missing, unreadable or undecodable is absent.
    template <class T>
    std::optional<T> readJSON(const std::filesystem::path& file) {
        const auto bytes = readFileItself(file);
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
    // killed writer costs only its own entry. Only the store's own regular file is appended
    // to, and its opening never waits: anything else in the log's place (a FIFO, a link)
    // drops the line, as silently as every other failure.
    void appendAction(const Action& action, const std::filesystem::path& store = root());
    // The entries within the last `bytes` bytes of the log, and within its last
    // `maxFileBytes` (64 MiB) whatever `bytes` asks, newest first.
    std::vector<Action> recentActions(uint64_t bytes, const std::filesystem::path& store = root());
    // The entries among the last `limit` lines of the log, newest first. Read from the end,
    // at most its last `maxFileBytes`, so that a log of any length gives its newest entries.
    // Both readers read only a regular file, without waiting to open it; one that cannot
    // get the memory for its window reads a smaller one, and gives the newest entries it
    // could hold.
    std::vector<Action> allActions(int64_t limit, const std::filesystem::path& store = root());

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
    bool postScan(const ScanRequest& request, const std::filesystem::path& store = root());
    std::vector<ScanRequest> pendingScans(const std::filesystem::path& store = root());
    // Stores the result text unchanged as the done file and removes the pending one; when the
    // result could not be stored the request stays pending and the answer is false.
    bool completeScan(std::string_view id, std::string_view result, const std::filesystem::path& store = root());
    // The completed result as text (invalid UTF-8 replaced), or nothing.
    std::optional<std::string> scanResult(std::string_view id, const std::filesystem::path& store = root());

    // ---- Lineage and flags -----------------------------------------------------------

    // The value of "hung-v2.json": a process whose details could not be read in time.
    struct HungMark {
        std::string name;
        Date since;

        NORVO_CODING(HungMark, name, since)
    };

    // Writes "lineage.json" (process key to agent pid). An empty map empties an existing
    // file but never creates one.
    void saveLineage(const std::map<std::string, int32_t>& map, const std::filesystem::path& store = root());

    // The flag "cleanup-user-folders": set while anything exists at that path.
    bool cleanupUserFolders(const std::filesystem::path& store = root());
    // True writes the clock's date as the file; false removes it.
    void setCleanupUserFolders(bool on, const Clock& clock = SystemClock::shared(),
                               const std::filesystem::path& store = root());

}  // namespace norvo::NorvoStore
