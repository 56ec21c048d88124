#include "NorvoCore/Platform/MemoryStatus.hpp"

#include "NorvoCore/Foundation/Files.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace norvo {
namespace {

constexpr int64_t bytesPerLimitMegabyte = 1048576;
constexpr uint32_t fatalLimitBit = 1;

int32_t loadInt32(const std::array<uint8_t, 16>& record, std::size_t at) {
    int32_t value = 0;
    std::memcpy(&value, record.data() + at, sizeof value);
    return value;
}

uint32_t loadUInt32(const std::array<uint8_t, 16>& record, std::size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, record.data() + at, sizeof value);
    return value;
}

void storeLimit(std::array<uint8_t, 16>& record, int32_t limit, uint32_t attributes) {
    for (const std::size_t at : {std::size_t{0}, std::size_t{8}}) {
        std::memcpy(record.data() + at, &limit, sizeof limit);
        std::memcpy(record.data() + at + 4, &attributes, sizeof attributes);
    }
}

// Writes the whole text in one call, as the cgroup files want it; the error number or 0.
int writeText(const std::filesystem::path& file, const std::string& text) {
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) return errno;
    ssize_t written = 0;
    do written = ::write(descriptor, text.data(), text.size());
    while (written < 0 && errno == EINTR);
    const int error = written < 0 ? errno : written == static_cast<ssize_t>(text.size()) ? 0 : EIO;
    ::close(descriptor);
    return error;
}

bool listsWord(const std::optional<std::string>& text, const std::string& word) {
    if (!text) return false;
    std::istringstream words(*text);
    for (std::string item; words >> item;)
        if (item == word) return true;
    return false;
}

// A mount point as mountinfo escapes it ("\040" for a blank).
std::string unescaped(const std::string& field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            int value = 0;
            const auto result = std::from_chars(field.data() + i + 1, field.data() + i + 4, value, 8);
            if (result.ec == std::errc{} && result.ptr == field.data() + i + 4) {
                text.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        text.push_back(field[i]);
    }
    return text;
}

}  // namespace

MemoryStatusKernel& MemoryStatusKernel::system() {
    static CgroupMemoryStatus kernel;
    return kernel;
}

std::string CgroupMemoryStatus::leafName(int32_t pid) { return "norvo-ceiling-" + std::to_string(pid); }

std::optional<std::filesystem::path> CgroupMemoryStatus::mountPoint(const std::filesystem::path& proc) {
    const auto mountinfo = readFile(proc / "self" / "mountinfo");
    if (!mountinfo) return std::nullopt;
    std::istringstream lines(*mountinfo);
    for (std::string line; std::getline(lines, line);) {
        const auto separator = line.find(" - ");
        if (separator == std::string::npos) continue;
        std::istringstream after(line.substr(separator + 3));
        std::string type;
        after >> type;
        if (type != "cgroup2") continue;
        std::istringstream before(line.substr(0, separator));
        std::string field;
        for (int i = 0; i < 5 && before >> field; ++i) {
        }
        return unescaped(field);
    }
    return std::nullopt;
}

std::optional<std::string> CgroupMemoryStatus::cgroupOf(const std::filesystem::path& proc, const std::string& process) {
    const auto text = readFile(proc / process / "cgroup");
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("0::")) return line.substr(3);
    return std::nullopt;
}

CgroupMemoryStatus::CgroupMemoryStatus(std::filesystem::path proc, std::optional<std::filesystem::path> hierarchy)
    : proc_(std::move(proc)), hierarchy_(std::move(hierarchy)) {}

int CgroupMemoryStatus::findHierarchy(std::filesystem::path& folder) const {
    if (hierarchy_) {
        folder = *hierarchy_;
    } else {
        const auto mount = mountPoint(proc_);
        const auto own = cgroupOf(proc_, "self");
        if (!mount || !own) return ENOTSUP;
        folder = *mount / std::filesystem::path(*own).relative_path();
    }
    if (!listsWord(readFile(folder / "cgroup.controllers"), "memory")) return ENOTSUP;
    if (listsWord(readFile(folder / "cgroup.subtree_control"), "memory")) return 0;
    int error = writeText(folder / "cgroup.subtree_control", "+memory");
    if (error == EBUSY) {
        // A cgroup that holds processes cannot hand controllers to children: this process
        // moves into a leaf of its own first, as a delegated service does.
        const auto own = folder / "norvo-helper";
        if (::mkdir(own.c_str(), 0755) != 0 && errno != EEXIST) return errno;
        if ((error = writeText(own / "cgroup.procs", std::to_string(::getpid()))) != 0) return error;
        error = writeText(folder / "cgroup.subtree_control", "+memory");
    }
    return error;
}

int CgroupMemoryStatus::control(uint32_t command, int32_t pid, uint32_t, std::array<uint8_t, 16>& record) {
    if (command != setMemoryLimitProperties && command != getMemoryLimitProperties) return EINVAL;
    std::error_code ignored;
    if (pid <= 0 || !std::filesystem::exists(proc_ / std::to_string(pid), ignored)) return ESRCH;
    std::filesystem::path hierarchy;
    if (const int error = findHierarchy(hierarchy)) return error;
    const auto leaf = hierarchy / leafName(pid);

    if (command == getMemoryLimitProperties) {
        storeLimit(record, -1, 0);
        if (!listsWord(readFile(leaf / "cgroup.procs"), std::to_string(pid))) return 0;
        const auto max = readFile(leaf / "memory.max");
        if (!max) return EIO;
        int64_t bytes = 0;
        const auto result = std::from_chars(max->data(), max->data() + max->size(), bytes);
        if (result.ec != std::errc{}) return 0;  // "max": no ceiling
        const int64_t megabytes = std::min<int64_t>(bytes / bytesPerLimitMegabyte, std::numeric_limits<int32_t>::max());
        storeLimit(record, static_cast<int32_t>(megabytes), fatalLimitBit);
        return 0;
    }

    const int32_t limit = loadInt32(record, 0);
    const bool fatal = (loadUInt32(record, 4) & fatalLimitBit) != 0;
    const bool swapAccounted = std::filesystem::exists(leaf / "memory.swap.max", ignored);
    if (limit < 0) {
        if (!std::filesystem::exists(leaf, ignored)) return 0;
        if (swapAccounted)
            if (const int error = writeText(leaf / "memory.swap.max", "max")) return error;
        return writeText(leaf / "memory.max", "max");
    }
    if (!fatal) return EINVAL;  // a ceiling here is always enforced by ending the process
    if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    // The ceiling is in place before the process moves in, so it never runs inside without it.
    if (std::filesystem::exists(leaf / "memory.swap.max", ignored))
        if (const int error = writeText(leaf / "memory.swap.max", "0")) return error;
    if (const int error = writeText(leaf / "memory.max", std::to_string(int64_t{limit} * bytesPerLimitMegabyte)))
        return error;
    return writeText(leaf / "cgroup.procs", std::to_string(pid));
}

}  // namespace norvo
