// The queue history: "queue-history-week.json", the main history, and "queue-history.json",
// a short recent list. Both are newest first and rewritten whole under the queue lock.
#include "NorvoCore/Workload/JobQueue.hpp"

#include "NorvoCore/Foundation/Files.hpp"

#include <algorithm>
#include <set>

namespace norvo {
namespace {

constexpr double weekSeconds = 604'800;
constexpr double shortSeconds = 172'800;
constexpr std::size_t weekLimit = 1000;
constexpr std::size_t shortLimit = 100;

struct HistoryFile {
    std::vector<QueueRecord> records;
    bool damaged = false;  // a file is there that we could not read or decode
};

// A missing file gives an empty list that is not damaged, so the first write simply creates it. A
// file that is there but cannot be read or decoded gives an empty list marked damaged, which makes
// writeHistory move it aside first.
HistoryFile readHistory(const std::filesystem::path& file) {
    HistoryFile read;
    std::error_code error;
    const bool there = std::filesystem::is_regular_file(std::filesystem::symlink_status(file, error));
    const auto bytes = readFileItself(file);
    if (!bytes) {
        read.damaged = there;
        return read;
    }
    if (auto records = JobQueue::decoder().decode<std::vector<QueueRecord>>(*bytes)) read.records = std::move(*records);
    else read.damaged = true;
    return read;
}

void newestFirst(std::vector<QueueRecord>& records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const QueueRecord& a, const QueueRecord& b) { return a.ended > b.ended; });
}

// For an id found in both files the week file's record wins. A record exactly 604,800 seconds old
// is dropped; one second younger is kept.
std::vector<QueueRecord> merged(HistoryFile week, const HistoryFile& recent, Date now) {
    std::vector<QueueRecord> records = std::move(week.records);
    std::set<std::string> known;
    for (const QueueRecord& record : records) known.insert(record.id);
    for (const QueueRecord& record : recent.records)
        if (!known.contains(record.id)) records.push_back(record);
    std::erase_if(records, [&](const QueueRecord& record) { return !(now.since(record.ended) < weekSeconds); });
    newestFirst(records);
    return records;
}

// Writes the whole list; a file that did not decode is first moved aside, so that one bad
// record never costs the owner the whole history. Failures are swallowed.
void writeHistory(const std::filesystem::path& file, const std::vector<QueueRecord>& records, bool damaged,
                  Date now) {
    // Encoding comes first, so a failure there leaves the old file in place. If a damaged file
    // cannot be moved aside, nothing is written over it.
    const auto bytes = JobQueue::encoder().encode(records);
    if (!bytes) return;
    if (damaged && !setAside(file, now)) return;
    writeFileAtomically(file, *bytes);
}

}  // namespace

std::filesystem::path JobQueue::historyURL(const std::filesystem::path& store) {
    return store / "queue-history.json";
}

std::filesystem::path JobQueue::historyWeekURL(const std::filesystem::path& store) {
    return store / "queue-history-week.json";
}

// Reads and merges without writing, so expired records vanish from the result but stay on disk
// until the next append.
std::vector<QueueRecord> JobQueue::history(Date now, const std::filesystem::path& store) {
    return merged(readHistory(historyWeekURL(store)), readHistory(historyURL(store)), now);
}

void JobQueue::appendHistory(const std::vector<QueueRecord>& records, const std::filesystem::path& store,
                             const Clock& clock) {
    if (records.empty()) return;
    const Date now = clock.now();
    // Both files are read before either is written, because the merged list feeds both.
    const HistoryFile week = readHistory(historyWeekURL(store));
    const HistoryFile recent = readHistory(historyURL(store));

    std::vector<QueueRecord> list = records;
    newestFirst(list);
    const std::vector<QueueRecord> stored = merged(week, recent, now);
    // New records go in front without another sort, so the order holds as long as they ended no
    // earlier than the stored ones.
    list.insert(list.end(), stored.begin(), stored.end());
    // Cuts from the old end: 3 new and 999 stored records make 1002, and the last 2 go.
    if (list.size() > weekLimit) list.resize(weekLimit);
    writeHistory(historyWeekURL(store), list, week.damaged, now);

    // The short list is taken from the trimmed week list: at most 100 records that ended less than
    // two days ago.
    std::vector<QueueRecord> shortList;
    for (const QueueRecord& record : list) {
        if (shortList.size() == shortLimit) break;
        if (now.since(record.ended) < shortSeconds) shortList.push_back(record);
    }
    writeHistory(historyURL(store), shortList, recent.damaged, now);
}

// Splits the tickets into those that still count and those that become history: a running one is
// recorded as done, any other as given up. Only the passed vector changes; saving it is left to
// the caller.
void JobQueue::dropStale(std::vector<QueueTicket>& tickets, Date now, const std::filesystem::path& store,
                         const Clock& clock) {
    std::vector<QueueTicket> kept;
    std::vector<QueueRecord> records;
    for (QueueTicket& ticket : tickets) {
        const bool running = ticket.state == QueueTicket::State::running;
        if (!stillCounts(ticket, now, &processAlive))
            records.emplace_back(ticket, now, running ? QueueRecord::Result::done : QueueRecord::Result::gaveUp);
        else
            kept.push_back(std::move(ticket));
    }
    // The tickets are replaced before the history is written, so a failed history write does not
    // bring a stale ticket back. With nothing stale, appendHistory returns without touching the
    // files.
    tickets = std::move(kept);
    appendHistory(records, store, clock);
}

}  // namespace norvo
