// The action log: who changed what on the machine, one JSON object per line.
#include "NorvoCore/Store/NorvoStore.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Platform/LocalSocket.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvo {
namespace {

constexpr const char* logName = "actions.jsonl";

// The entries among `lines` that decode, newest (last) first.
std::vector<NorvoStore::Action> decodeLines(const std::vector<std::string_view>& lines) {
    std::vector<NorvoStore::Action> actions;
    actions.reserve(lines.size());
    for (const auto line : lines) {
        if (auto action = NorvoStore::decoder().decode<NorvoStore::Action>(line)) actions.push_back(std::move(*action));
    }
    std::reverse(actions.begin(), actions.end());
    return actions;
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

// The bytes from `start` to `end`, fewer when the file ends before; nothing when a read fails.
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
    const int fd = ::open((store / logName).c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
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
    const uint64_t start = log->size > bytes ? log->size - bytes : 0;
    const auto tail = readRange(log->fd.get(), start, log->size);
    if (!tail || tail->empty()) return {};
    // The first line is usually cut by the window; it fails to decode like any damaged line.
    const std::string text = decodingUTF8(*tail);
    return decodeLines(splitDroppingEmpty(text, '\n'));
}

std::vector<NorvoStore::Action> NorvoStore::allActions(int64_t limit, const std::filesystem::path& store) {
    if (limit <= 0) return {};
    const auto log = openLog(store);
    if (!log) return {};
    // Read from the end in growing windows until one holds `limit` whole lines, so that a
    // long log costs what is asked of it and one past the whole-file cap still answers.
    const uint64_t wanted = static_cast<uint64_t>(limit);
    uint64_t window = 64 * 1024;
    std::optional<std::string> tail;
    for (;;) {
        window = std::min<uint64_t>({window, log->size, maxFileBytes});
        const uint64_t start = log->size - window;
        tail = readRange(log->fd.get(), start, log->size);
        if (!tail) return {};
        if (start == 0 || window == maxFileBytes || wholeLines(*tail) >= wanted) break;
        window *= 4;
    }
    // Decoded line by line: a damaged byte costs its own line, not the whole history.
    const std::string text = decodingUTF8(*tail);
    auto lines = splitDroppingEmpty(text, '\n');
    if (lines.size() > wanted) lines.erase(lines.begin(), lines.end() - limit);
    return decodeLines(lines);
}

}  // namespace norvo
