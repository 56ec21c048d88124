// The action log: who changed what on the machine, one JSON object per line.
#include "NorvoCore/Store/NorvoStore.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Platform/LocalSocket.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvo {
namespace {

constexpr const char* logName = "actions.jsonl";
// A reader that cannot get the memory for its window tries again with half of it, down to this.
constexpr uint64_t smallestWindow = 4096;

// The entries among the lines of `text` (UTF-8) that decode, newest (last) first; only the
// newest `limit` lines when given. Newest first also as it goes: when memory runs out
// midway, `actions` keeps the newest ones.
void decodeLines(std::string_view text, std::optional<uint64_t> limit, std::vector<NorvoStore::Action>& actions) {
    const auto lines = splitDroppingEmpty(text, '\n');
    const std::size_t count = limit ? static_cast<std::size_t>(std::min<uint64_t>(*limit, lines.size())) : lines.size();
    actions.reserve(count);
    for (auto line = lines.rbegin(); line != lines.rbegin() + static_cast<std::ptrdiff_t>(count); ++line) {
        if (auto action = NorvoStore::decoder().decode<NorvoStore::Action>(*line))
            actions.push_back(std::move(*action));
    }
}

struct OpenLog {
    Descriptor fd;
    uint64_t size = 0;
};

// The log for reading, when it is a regular file (never waits on a FIFO in its place).
std::optional<OpenLog> openLog(const std::filesystem::path& store) {
    Descriptor fd(::open((store / logName).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return OpenLog{std::move(fd), static_cast<uint64_t>(info.st_size)};
}

// The bytes from `start` to `end`, fewer when the file ends before; nothing when a read
// fails. Throws std::bad_alloc when their room cannot be had.
std::optional<std::string> readRange(int fd, uint64_t start, uint64_t end) {
    std::string bytes(static_cast<std::size_t>(end - start), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(start + done));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        done += static_cast<std::size_t>(count);
    }
    bytes.resize(done);
    return bytes;
}

// The non-empty lines that begin after a line feed in `text`: those it holds whole,
// whatever came before it.
uint64_t wholeLines(std::string_view text) {
    uint64_t count = 0;
    for (std::size_t at = text.find('\n'); at != std::string_view::npos && at + 1 < text.size();
         at = text.find('\n', at + 1))
        if (text[at + 1] != '\n') ++count;
    return count;
}

// Runs `read(window)` with the window, then with half of it, ... while it runs out of memory
// (down to `smallestWindow`), and answers what the last try read: no allocation failure
// leaves a reader, which then gives the newest entries it could hold.
template <class Read>
std::vector<NorvoStore::Action> withinMemory(uint64_t window, const Read& read) {
    for (;;) {
        std::vector<NorvoStore::Action> actions;
        try {
            read(window, actions);
            return actions;
        } catch (const std::bad_alloc&) {
            if (!actions.empty() || window <= smallestWindow) return actions;
            window /= 2;
        }
    }
}

}  // namespace

std::string NorvoStore::Action::id() const {
    std::string seconds = shortestText(date.secondsSince1970);
    if (seconds.find_first_of(".eEn") == std::string::npos) seconds += ".0";  // 1 is written 1.0
    return seconds + "-" + std::to_string(pid) + "-" + kind + "-" + name;
}

void NorvoStore::appendAction(const Action& action, const std::filesystem::path& store) {
    makeFolders(store);
    auto line = encoder().encode(action);
    if (!line) return;
    *line += '\n';
    // Never waits on what opens like a FIFO, and appends only to a regular file: a FIFO in
    // the log's place would hold this writer, and every other behind the lock, forever. The
    // entry is the store's own: a link in its place is never followed (nor a file made where
    // a dangling one points), and the line is dropped as for a FIFO.
    const Descriptor folder(::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return;
    const int fd =
        ::openat(folder.get(), logName, O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (struct stat kind {}; ::fstat(fd, &kind) != 0 || !S_ISREG(kind.st_mode)) {
        ::close(fd);
        return;
    }
    // Held from the look at the end to the end of the write, so that no other writer's line
    // lands in between; a writer killed while holding it lets go as it dies. Without the
    // lock (a file system that has none) the line still goes out.
    while (::flock(fd, LOCK_EX) < 0 && errno == EINTR) {
    }
    // A writer killed in the middle of its line left it without its line feed: start on a
    // fresh line, so that only the torn entry is lost, not ours with it.
    struct stat info {};
    char last = '\n';
    if (::fstat(fd, &info) == 0 && info.st_size > 0 && ::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n')
        line->insert(line->begin(), '\n');
    // One write on an append-only descriptor lands whole at the end, whoever else appends.
    while (::write(fd, line->data(), line->size()) < 0 && errno == EINTR) {
    }
    ::close(fd);  // and with it the lock
}

std::vector<NorvoStore::Action> NorvoStore::recentActions(uint64_t bytes, const std::filesystem::path& store) {
    const auto log = openLog(store);
    if (!log) return {};
    const uint64_t asked = std::min<uint64_t>({bytes, log->size, maxFileBytes});
    return withinMemory(asked, [&](uint64_t window, std::vector<Action>& actions) {
        const auto tail = readRange(log->fd.get(), log->size - window, log->size);
        if (!tail || tail->empty()) return;
        // The first line is usually cut by the window; it fails to decode like any damaged line.
        decodeLines(decodingUTF8(*tail), std::nullopt, actions);
    });
}

std::vector<NorvoStore::Action> NorvoStore::allActions(int64_t limit, const std::filesystem::path& store) {
    if (limit <= 0) return {};
    const auto log = openLog(store);
    if (!log) return {};
    // Read from the end in growing windows until one holds `limit` whole lines, so that a
    // long log costs what is asked of it and one past the whole-file cap still answers.
    const uint64_t wanted = static_cast<uint64_t>(limit);
    return withinMemory(maxFileBytes, [&](uint64_t most, std::vector<Action>& actions) {
        uint64_t window = 64 * 1024;
        std::optional<std::string> tail;
        for (;;) {
            window = std::min<uint64_t>({window, log->size, most});
            const uint64_t start = log->size - window;
            tail = readRange(log->fd.get(), start, log->size);
            if (!tail) return;
            if (start == 0 || window == most || wholeLines(*tail) >= wanted) break;
            window *= 4;
        }
        // Decoded line by line: a damaged byte costs its own line, not the whole history.
        decodeLines(decodingUTF8(*tail), wanted, actions);
    });
}

}  // namespace norvo
