#include "NorvoCore/Platform/ProcFS.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Platform/Linux/KernelFiles.hpp"
#include "NorvoCore/Platform/LocalSocket.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sstream>
#include <unistd.h>

namespace norvo::ProcFS {
namespace {

// Listings of a process's threads that may disagree before an identity is given up: each
// disagreement is a thread that started or ended while the others were read.
constexpr int identityRounds = 64;

std::string procPath(std::string_view folder, int32_t pid, std::string_view leaf) {
    std::string path(folder);
    path += '/';
    path += std::to_string(pid);
    path += '/';
    path += leaf;
    return path;
}

// A whole /proc file in as few system calls as the kernel allows: these files are made
// afresh at each read and hand over all they hold to one read that has room for it, so
// a short read is the end (the way ps reads them). Every process's files are read at
// every sample, and a system call is not cheap on every machine.
std::optional<std::string> readProcFile(std::string_view folder, int32_t pid, std::string_view leaf) {
    const int fd = ::open(procPath(folder, pid, leaf).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            ::close(fd);
            return std::nullopt;
        }
        content.append(buffer, static_cast<std::size_t>(count));
        if (static_cast<std::size_t>(count) < sizeof buffer) break;
    }
    ::close(fd);
    return content;
}

template <class Number>
bool parseNumber(std::string_view text, Number& value) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc{};
}

}  // namespace

bool numberedEntries(int folder, std::vector<int32_t>& ids) {
    ids.clear();
    if (::lseek(folder, 0, SEEK_SET) < 0) return false;
    alignas(dirent64) char buffer[32768];
    for (;;) {
        const ssize_t count = ::getdents64(folder, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return false;
        if (count == 0) return true;
        for (ssize_t at = 0; at < count;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            const std::string_view name(entry->d_name);
            int32_t id = 0;
            if (!name.empty() && name[0] >= '1' && name[0] <= '9' && parseNumber(name, id)) ids.push_back(id);
        }
    }
}

std::vector<int32_t> pids(std::string_view folder) {
    std::vector<int32_t> list;
    const int fd = ::open(std::string(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return list;
    list.reserve(1024);
    (void)numberedEntries(fd, list);
    ::close(fd);
    if (!std::is_sorted(list.begin(), list.end())) std::sort(list.begin(), list.end());
    return list;
}

std::optional<Stat> parseStat(int32_t pid, std::string_view text) {
    // "pid (name) state ppid ..." where the name may itself hold spaces and parentheses.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    Stat stat;
    stat.pid = pid;
    stat.name.assign(text.data() + open + 1, close - open - 1);
    // Field 3 of the file (the state) is field 0 here; only the fields up to the
    // resident size (field 24) are looked at.
    std::string_view rest = text.substr(close + 1);
    bool good = true;
    int64_t signedTicks = 0;
    int index = 0;
    // Every process's "stat" is parsed at every read: the fields are found by a plain
    // scan rather than by searches for sets of characters.
    const auto blank = [](char c) { return c == ' ' || c == '\n'; };
    const char* at = rest.data();
    const char* const end = rest.data() + rest.size();
    for (; index <= 21 && good; ++index) {
        while (at != end && blank(*at)) ++at;
        if (at == end) break;
        const char* const start = at;
        while (at != end && !blank(*at)) ++at;
        const std::string_view field(start, static_cast<std::size_t>(at - start));
        switch (index) {
            case 0: stat.state = field[0]; break;
            case 1: good = parseNumber(field, stat.ppid); break;
            case 6: good = parseNumber(field, stat.flags); break;
            case 7: good = parseNumber(field, stat.minorFaults); break;
            case 9: good = parseNumber(field, stat.majorFaults); break;
            case 11: good = parseNumber(field, stat.userTicks); break;
            case 12: good = parseNumber(field, stat.systemTicks); break;
            // Signed in the kernel's record; a negative count is read as none.
            case 13: good = parseNumber(field, signedTicks); stat.childUserTicks = signedTicks > 0 ? uint64_t(signedTicks) : 0; break;
            case 14: good = parseNumber(field, signedTicks); stat.childSystemTicks = signedTicks > 0 ? uint64_t(signedTicks) : 0; break;
            case 17: good = parseNumber(field, stat.threads); break;
            case 19: good = parseNumber(field, stat.startTicks); break;
            case 20: good = parseNumber(field, stat.virtualBytes); break;
            case 21: good = parseNumber(field, stat.residentPages); break;
            default: break;
        }
    }
    if (!good || index <= 21) return std::nullopt;
    return stat;
}

std::optional<Stat> readStat(int32_t pid) {
    const auto text = readProcFile(root, pid, "stat");
    if (!text) return std::nullopt;
    return parseStat(pid, *text);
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

std::optional<uint64_t> startMicroseconds(const Stat& stat) {
    const auto seconds = startSeconds(stat);
    if (!seconds) return std::nullopt;
    const auto perSecond = static_cast<uint64_t>(clockTicksPerSecond());
    return *seconds * 1'000'000ULL + stat.startTicks % perSecond * 1'000'000ULL / perSecond;
}

std::optional<uint64_t> startSeconds(int32_t pid) {
    const auto stat = readStat(pid);
    if (!stat) return std::nullopt;
    return startSeconds(*stat);
}

std::optional<std::string> executablePath(int32_t pid, std::string_view folder) {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(procPath(folder, pid, "exe").c_str(), buffer, sizeof buffer);
    if (length <= 0) return std::nullopt;
    std::string path(buffer, static_cast<std::size_t>(length));
    // A program whose file was replaced while it runs (an update) keeps its path.
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.erase(path.size() - deleted.size());
    return path;
}

std::optional<uint32_t> effectiveUid(int32_t pid) {
    const auto status = readStatus(pid);
    return status ? status->effectiveUid : std::nullopt;
}

namespace {

// Calls `line(key, value)` for every "Key: value" line, the value without leading blanks.
template <class Visit>
void eachField(std::string_view text, Visit&& line) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view current = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const auto colon = current.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = current.substr(colon + 1);
        const auto start = value.find_first_not_of(" \t");
        value.remove_prefix(start == std::string_view::npos ? value.size() : start);
        line(current.substr(0, colon), value);
    }
}

// The leading number of a value ("1234 kB" gives 1234).
template <class Number>
std::optional<Number> leadingNumber(std::string_view value) {
    Number number{};
    const auto result = std::from_chars(value.data(), value.data() + value.size(), number);
    if (result.ec != std::errc{}) return std::nullopt;
    return number;
}

std::optional<uint64_t> kilobytes(std::string_view value) {
    const auto number = leadingNumber<uint64_t>(value);
    if (!number || *number > UINT64_MAX / 1024) return std::nullopt;
    return *number * 1024;
}

}  // namespace

std::optional<Status> parseStatus(std::string_view text) {
    Status status;
    bool any = false;
    eachField(text, [&](std::string_view key, std::string_view value) {
        if (key == "State") {
            if (!value.empty()) status.state = value[0];
            any = true;
        } else if (key == "Uid") {
            // real, effective, saved, file system
            std::array<uint32_t, 4> ids{};
            std::size_t count = 0;
            for (std::string_view rest = value; count < ids.size(); ++count) {
                rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
                const auto id = leadingNumber<uint32_t>(rest);
                if (!id) break;
                ids[count] = *id;
                rest.remove_prefix(std::min(rest.size(), rest.find_first_of(" \t")));
            }
            if (count >= 2) status.effectiveUid = ids[1];
            if (count == ids.size()) status.userIds = ids;
            any = true;
        } else if (key == "Tgid") {
            status.threadGroup = leadingNumber<int32_t>(value);
        } else if (key == "Threads") {
            status.threads = leadingNumber<int64_t>(value);
        } else if (key == "VmRSS") {
            status.residentBytes = kilobytes(value);
        } else if (key == "RssAnon") {
            status.anonymousBytes = kilobytes(value);
        } else if (key == "VmSwap") {
            status.swappedBytes = kilobytes(value);
        }
    });
    if (!any) return std::nullopt;
    return status;
}

std::optional<Status> readStatus(int32_t pid) {
    const auto text = readProcFile(root, pid, "status");
    if (!text) return std::nullopt;
    return parseStatus(*text);
}

std::optional<Identity> readIdentity(int32_t pid) {
    if (pid <= 0) return std::nullopt;
    // The folder stays bound to the process it was opened for: once that one ends, reads
    // through it fail rather than show a later process with the same pid.
    const Descriptor folder(::open(procPath(root, pid, "").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return std::nullopt;
    const auto statText = KernelFiles::readAt(folder.get(), "stat");
    const auto stat = statText ? parseStat(pid, *statText) : std::nullopt;
    const auto start = stat ? startMicroseconds(*stat) : std::nullopt;
    const Descriptor tasks(::openat(folder.get(), "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<int32_t> listed, again;
    if (!start || !tasks.valid() || !numberedEntries(tasks.get(), listed)) return std::nullopt;
    // The threads are listed, read, and listed again, until two listings agree: a thread
    // born while they were read shows in the second, so none that lives through the
    // reading goes unread. A thread that ends meanwhile leaves its listing too. The kernel
    // lists a process's threads one by one and may stop short at one that is ending, so a
    // listing is whole only when it holds as many threads as the process counts.
    for (int round = 0; round < identityRounds; ++round) {
        const auto statusText = KernelFiles::readAt(folder.get(), "status");
        const auto status = statusText ? parseStatus(*statusText) : std::nullopt;
        if (!status || !status->threadGroup || !status->userIds) return std::nullopt;
        Identity identity{*start, *status->threadGroup, {*status->userIds}};
        bool whole = true;
        for (const int32_t thread : listed) {
            if (thread == pid) continue;
            const auto text = KernelFiles::readAt(tasks.get(), std::to_string(thread) + "/status");
            const auto threadStatus = text ? parseStatus(*text) : std::nullopt;
            if (threadStatus && threadStatus->userIds) identity.threadUsers.push_back(*threadStatus->userIds);
            else whole = false;
        }
        if (!numberedEntries(tasks.get(), again)) return std::nullopt;
        const bool counted = status->threads == static_cast<int64_t>(listed.size());
        if (whole && counted && again == listed) return identity;
        listed.swap(again);
    }
    return std::nullopt;  // its threads never held still long enough to be read whole
}

std::optional<IO> parseIO(std::string_view text) {
    std::optional<uint64_t> read, written;
    eachField(text, [&](std::string_view key, std::string_view value) {
        if (key == "read_bytes") read = leadingNumber<uint64_t>(value);
        else if (key == "write_bytes") written = leadingNumber<uint64_t>(value);
    });
    if (!read || !written) return std::nullopt;
    return IO{.readBytes = *read, .writeBytes = *written};
}

std::optional<IO> readIO(int32_t pid) {
    const auto text = readProcFile(root, pid, "io");
    if (!text) return std::nullopt;
    return parseIO(*text);
}

std::optional<std::string> commandLine(int32_t pid, std::string_view folder) {
    return readProcFile(folder, pid, "cmdline");
}

std::optional<std::vector<int32_t>> threadIds(int32_t pid) {
    const int folder = ::open(procPath(root, pid, "task").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return std::nullopt;
    std::vector<int32_t> ids;
    const bool read = numberedEntries(folder, ids);
    ::close(folder);
    if (!read) return std::nullopt;
    return ids;
}

std::optional<Children> readChildren(int32_t pid) {
    if (pid <= 0 || !listsChildren()) return std::nullopt;
    const Descriptor folder(::open(procPath(root, pid, "").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return std::nullopt;
    const auto startAt = [&]() -> std::optional<uint64_t> {
        const auto text = KernelFiles::readAt(folder.get(), "stat");
        const auto stat = text ? parseStat(pid, *text) : std::nullopt;
        return stat ? startMicroseconds(*stat) : std::nullopt;
    };
    const auto start = startAt();
    const Descriptor tasks(::openat(folder.get(), "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<int32_t> threads;
    if (!start || !tasks.valid() || !numberedEntries(tasks.get(), threads)) return std::nullopt;
    Children children{*start, {}};
    for (const int32_t thread : threads) {
        const auto text = KernelFiles::readAt(tasks.get(), std::to_string(thread) + "/children");
        if (!text) continue;  // a thread that ended since the listing (its children pass to another)
        std::string_view rest(*text);
        while (!rest.empty()) {
            const auto end = rest.find_first_of(" \n");
            const std::string_view word = rest.substr(0, end);
            int32_t child = 0;
            if (!word.empty() && parseNumber(word, child) && child > 0 &&
                std::find(children.pids.begin(), children.pids.end(), child) == children.pids.end())
                children.pids.push_back(child);
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    // Read through the same folder: it fails once the process is gone.
    if (startAt() != start) return std::nullopt;
    return children;
}

bool listsChildren() {
    static const bool lists = [] {
        const auto self = std::to_string(::getpid());
        return ::access(("/proc/" + self + "/task/" + self + "/children").c_str(), F_OK) == 0;
    }();
    return lists;
}

bool isRunning(std::string_view stat) {
    const auto close = stat.rfind(')');
    return close != std::string_view::npos && close + 2 < stat.size() && stat[close + 2] == 'R';
}

std::optional<uint64_t> parsePrivateResidentBytes(std::string_view smapsRollup) {
    std::optional<uint64_t> clean, dirty;
    eachField(smapsRollup, [&](std::string_view key, std::string_view value) {
        if (key == "Private_Clean") clean = kilobytes(value);
        else if (key == "Private_Dirty") dirty = kilobytes(value);
    });
    if (!clean || !dirty || *clean > UINT64_MAX - *dirty) return std::nullopt;
    return *clean + *dirty;
}

std::optional<uint64_t> privateResidentBytes(int32_t pid, std::string_view folder) {
    const auto text = readProcFile(folder, pid, "smaps_rollup");
    if (!text) return std::nullopt;
    return parsePrivateResidentBytes(*text);
}

uint64_t cpuNanos(const Stat& stat) {
    const auto hz = static_cast<uint64_t>(clockTicksPerSecond());
    const uint64_t ticks = stat.userTicks + stat.systemTicks;
    constexpr uint64_t second = 1'000'000'000;
    const uint64_t whole = ticks / hz;
    if (whole > UINT64_MAX / second) return UINT64_MAX;
    return whole * second + (ticks % hz) * second / hz;
}

long pageSize() {
    static const long size = [] {
        const long value = ::sysconf(_SC_PAGESIZE);
        return value > 0 ? value : 4096L;
    }();
    return size;
}

std::optional<uint64_t> residentBytes(const Stat& stat) {
    if (stat.virtualBytes == 0) return std::nullopt;
    const auto page = static_cast<uint64_t>(pageSize());
    if (stat.residentPages > UINT64_MAX / page) return std::nullopt;
    return stat.residentPages * page;
}

bool isKernelThread(const Stat& stat) {
    constexpr uint32_t kernelThread = 0x00200000;  // PF_KTHREAD
    return (stat.flags & kernelThread) != 0;
}

std::string processKey(int32_t pid, uint64_t startSeconds) {
    return std::to_string(pid) + ":" + std::to_string(startSeconds);
}

}  // namespace norvo::ProcFS
