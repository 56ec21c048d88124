#include "NorvoCore/Platform/ProcFS.hpp"

#include "NorvoCore/Foundation/Files.hpp"

#include <charconv>
#include <cstdlib>
#include <dirent.h>
#include <limits.h>
#include <sstream>
#include <unistd.h>

namespace norvo::ProcFS {
namespace {

std::string procPath(int32_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

template <class Number>
bool parseNumber(std::string_view text, Number& value) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc{};
}

}  // namespace

std::vector<int32_t> pids() {
    std::vector<int32_t> list;
    DIR* folder = ::opendir("/proc");
    if (!folder) return list;
    while (const dirent* entry = ::readdir(folder)) {
        int32_t pid = 0;
        const std::string_view name(entry->d_name);
        if (!name.empty() && name[0] >= '1' && name[0] <= '9' && parseNumber(name, pid)) list.push_back(pid);
    }
    ::closedir(folder);
    return list;
}

std::optional<Stat> readStat(int32_t pid) {
    const auto text = readFile(procPath(pid, "stat"));
    if (!text) return std::nullopt;
    // "pid (name) state ppid ..." where the name may itself hold spaces and parentheses.
    const auto open = text->find('(');
    const auto close = text->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    Stat stat;
    stat.pid = pid;
    stat.name = text->substr(open + 1, close - open - 1);
    std::vector<std::string_view> fields;  // fields[0] is the state (field 3 of the file)
    std::string_view rest = std::string_view(*text).substr(close + 1);
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    if (fields.size() < 22) return std::nullopt;
    stat.state = fields[0].empty() ? '?' : fields[0][0];
    if (!parseNumber(fields[1], stat.ppid) || !parseNumber(fields[11], stat.userTicks) ||
        !parseNumber(fields[12], stat.systemTicks) || !parseNumber(fields[17], stat.threads) ||
        !parseNumber(fields[19], stat.startTicks) || !parseNumber(fields[21], stat.residentPages))
        return std::nullopt;
    return stat;
}

double bootTime() {
    static const double boot = [] {
        const auto text = readFile("/proc/stat");
        if (!text) return 0.0;
        std::istringstream lines(*text);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("btime ", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
        }
        return 0.0;
    }();
    return boot;
}

long clockTicksPerSecond() {
    static const long ticks = [] {
        const long value = ::sysconf(_SC_CLK_TCK);
        return value > 0 ? value : 100L;
    }();
    return ticks;
}

std::optional<uint64_t> startSeconds(const Stat& stat) {
    const double boot = bootTime();
    if (boot <= 0) return std::nullopt;
    return static_cast<uint64_t>(boot) + stat.startTicks / static_cast<uint64_t>(clockTicksPerSecond());
}

std::optional<uint64_t> startSeconds(int32_t pid) {
    const auto stat = readStat(pid);
    if (!stat) return std::nullopt;
    return startSeconds(*stat);
}

std::optional<std::string> executablePath(int32_t pid) {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(procPath(pid, "exe").c_str(), buffer, sizeof buffer);
    if (length <= 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::optional<uint32_t> effectiveUid(int32_t pid) {
    const auto text = readFile(procPath(pid, "status"));
    if (!text) return std::nullopt;
    const auto at = text->find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    std::istringstream fields(text->substr(at + 5, 80));
    uint32_t real = 0, effective = 0;
    if (!(fields >> real >> effective)) return std::nullopt;
    return effective;
}

std::string processKey(int32_t pid, uint64_t startSeconds) {
    return std::to_string(pid) + ":" + std::to_string(startSeconds);
}

}  // namespace norvo::ProcFS
