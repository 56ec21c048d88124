// The action log: who changed what on the machine, one JSON object per line.
#include "NorvoCore/Store/NorvoStore.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Foundation/Text.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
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

// Non-empty lines; a last line without its line feed counts too.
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
    // A writer killed in the middle of its line left it without its line feed: start on a
    // fresh line, so that only the torn entry is lost, not ours with it.
    struct stat info {};
    char last = '\n';
    if (::fstat(fd, &info) == 0 && info.st_size > 0 && ::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n')
        line->insert(line->begin(), '\n');
    // One write on an append-only descriptor lands whole at the end, whoever else appends.
    while (::write(fd, line->data(), line->size()) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

std::vector<NorvoStore::Action> NorvoStore::recentActions(uint64_t bytes, const std::filesystem::path& store) {
    const int fd = ::open((store / logName).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    off_t length = ::lseek(fd, 0, SEEK_END);
    if (length < 0) length = 0;
    const auto size = static_cast<uint64_t>(length);
    const uint64_t start = size > bytes ? size - bytes : 0;
    ::lseek(fd, static_cast<off_t>(start), SEEK_SET);
    std::string tail;
    tail.reserve(static_cast<std::size_t>(size - start));
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            tail.clear();
            break;
        }
        if (count == 0) break;
        tail.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    if (tail.empty()) return {};
    // The first line is usually cut by the window; it fails to decode like any damaged line.
    const std::string text = decodingUTF8(tail);
    return decodeLines(splitDroppingEmpty(text, '\n'));
}

std::vector<NorvoStore::Action> NorvoStore::allActions(int64_t limit, const std::filesystem::path& store) {
    const auto bytes = readFile(store / logName);
    if (!bytes || limit <= 0) return {};
    // Decoded line by line: a damaged byte costs its own line, not the whole history.
    const std::string text = decodingUTF8(*bytes);
    auto lines = splitDroppingEmpty(text, '\n');
    if (lines.size() > static_cast<uint64_t>(limit)) lines.erase(lines.begin(), lines.end() - limit);
    return decodeLines(lines);
}

}  // namespace norvo
