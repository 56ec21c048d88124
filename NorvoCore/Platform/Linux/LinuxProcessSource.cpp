#include "NorvoCore/Platform/Linux/LinuxProcessSource.hpp"

#include "NorvoCore/Platform/ProcFS.hpp"

namespace norvo {

std::shared_ptr<ProcessSource> ProcessSource::system() {
    static const auto source = std::make_shared<LinuxProcessSource>();
    return source;
}

std::vector<int32_t> LinuxProcessSource::allPids() { return ProcFS::pids(); }

std::optional<ProcessSource::Basic> LinuxProcessSource::basic(int32_t pid) {
    const auto stat = ProcFS::readStat(pid);
    if (!stat) return std::nullopt;
    const auto uid = ProcFS::effectiveUid(pid);
    if (!uid) return std::nullopt;
    return Basic{
        .ppid = stat->ppid,
        .uid = *uid,
        .name = stat->name,
        .startTime = ProcFS::startSeconds(*stat).value_or(0),
        .state = stat->state,
    };
}

std::optional<std::string> LinuxProcessSource::executablePath(int32_t pid) { return ProcFS::executablePath(pid); }

std::optional<std::string> LinuxProcessSource::commandLine(int32_t pid) { return ProcFS::commandLine(pid); }

ProcessSource::Usage LinuxProcessSource::usage(int32_t pid) {
    Usage usage;
    if (const auto stat = ProcFS::readStat(pid)) usage.cpuNanos = ProcFS::cpuNanos(*stat);
    if (const auto status = ProcFS::readStatus(pid)) {
        usage.resident = status->residentBytes;
        if (status->anonymousBytes) usage.footprint = *status->anonymousBytes + status->swappedBytes.value_or(0);
        usage.runningThreads = ProcFS::runningThreads(pid, *status);
    }
    if (const auto io = ProcFS::readIO(pid)) {
        usage.diskRead = io->readBytes;
        usage.diskWrite = io->writeBytes;
    }
    return usage;
}

std::optional<uint64_t> LinuxProcessSource::privateBytes(int32_t pid) { return ProcFS::privateResidentBytes(pid); }

std::optional<int32_t> LinuxProcessSource::responsiblePid(int32_t) { return std::nullopt; }

}  // namespace norvo
